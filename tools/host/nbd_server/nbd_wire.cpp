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

}  // namespace hostnbd
