/*
 * Moves whole NBD messages over a socket and builds the fixed parts of the handshake. ReadFull and
 * WriteFull loop until every byte is through; Skip and the option replies are built on them, so a
 * false from any of these can leave the stream partway through a message. Nothing is kept between
 * calls.
 */
#include "nbd_wire.h"

#include <cerrno>
#include <sys/socket.h>

namespace hostnbd {

uint32_t WireError(int error)
{
    switch (error) {
    case 0:
        return 0;
    case EPERM:
    case EROFS:  // NBD has no EROFS: a write the storage refuses is not permitted
        return kErrPerm;
    case ENOMEM:
        return kErrNoMem;
    case EINVAL:
        return kErrInval;
    case ENOSPC:
        return kErrNoSpc;
    case EOVERFLOW:
        return kErrOverflow;
    case ENOTSUP:
        return kErrNotSup;
    case ESHUTDOWN:
        return kErrShutdown;
    default:
        return kErrIo;
    }
}

bool ReadFull(int fd, void* buffer, size_t n)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        // MSG_WAITALL can still return short, for instance after a signal, so the loop asks for
        // the rest. With n at 0 the socket is not touched.
        ssize_t got = recv(fd, p, n, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Uses up the caller's array: entries are advanced and shortened as bytes go out, so it must be
// filled again before another send.
bool WriteFull(int fd, iovec* parts, int count)
{
    while (count) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        auto left = static_cast<size_t>(sent);
        // With parts of 20 and 100 bytes and 50 sent, the first is passed over, left becomes 30,
        // and the second resumes at byte 30 with 70 to go.
        while (count && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool Skip(int fd, uint64_t n)
{
    uint8_t sink[4096];
    while (n) {
        size_t piece = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
        if (!ReadFull(fd, sink, piece))
            return false;
        n -= piece;
    }
    return true;
}

void PutGreeting(uint8_t* out)
{
    Put64(out, kNbdMagic);
    Put64(out + 8, kOptionMagic);
    Put16(out + 16, kFlagFixedNewstyle | kFlagNoZeroes);
}

bool KnownClientFlags(uint32_t flags)
{
    // Of the two known bits, 1 and 3 pass; 0 and 2 lack fixed newstyle, and 4 or above carries an
    // unknown bit.
    return (flags & kClientFixedNewstyle) && !(flags & ~(kClientFixedNewstyle | kClientNoZeroes));
}

bool SendOptionReply(int fd, uint32_t option, uint32_t type, const void* data, uint32_t length)
{
    uint8_t head[20];
    Put64(head, kOptionReplyMagic);
    Put32(head + 8, option);
    Put32(head + 12, type);
    Put32(head + 16, length);
    iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(data), length}};
    return WriteFull(fd, parts, length ? 2 : 1);
}

bool SendError(int fd, uint32_t option, uint32_t type, const std::string& message)
{
    return SendOptionReply(fd, option, type, message.data(), static_cast<uint32_t>(message.size()));
}

}  // namespace hostnbd
