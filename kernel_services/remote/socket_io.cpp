// Whole-message socket reads and writes: poll for readiness, then move what is there.
#include "socket_io.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace remote {
namespace {

// Moves whole messages over a non-blocking socket by trying recv or send first and polling only
// when the call would block. ReadExact and WriteAll turn a relative timeout into a monotonic
// deadline, so partial transfers, signals and clock changes do not stretch it. Both loop around
// WaitFor, which also watches the wake descriptor, and Discard reuses ReadExact on a scratch
// buffer.
int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before deadline (-1: none) for poll.
int Remaining(int64_t deadline)
{
    if (deadline < 0)
        return -1;
    int64_t left = deadline - NowMs();
    // A deadline already past gives 0, so poll still checks readiness once without blocking; the
    // cap keeps the 64-bit difference within poll's int.
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

// Waits until fd has the event; kIoOk, kIoTimeout, kIoStopped or kIoFailed.
IoResult WaitFor(int fd, short event, int64_t deadline, int wakeFd)
{
    for (;;) {
        pollfd fds[2] = {{fd, event, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(fds, wakeFd >= 0 ? 2 : 1, Remaining(deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return kIoFailed;
        }
        if (n == 0)
            return kIoTimeout;
        // The wake descriptor is tested before fd, so a stop wins even when data is ready at the
        // same moment.
        if (wakeFd >= 0 && fds[1].revents)
            return kIoStopped;
        // Errors and hang-ups are reported by the next recv or send.
        return kIoOk;
    }
}

int64_t DeadlineAfter(int ms) { return ms < 0 ? -1 : NowMs() + ms; }

}  // namespace

IoResult WaitReadable(int fd, int timeoutMs, int wakeFd)
{
    return WaitFor(fd, POLLIN, DeadlineAfter(timeoutMs), wakeFd);
}

bool SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

IoResult ReadExact(int fd, void* buffer, size_t length, int firstWaitMs, int restMs, int wakeFd)
{
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    int64_t deadline = DeadlineAfter(firstWaitMs);
    while (done < length) {
        ssize_t n = recv(fd, p + done, length - done, 0);
        if (n > 0) {
            // Only the first byte moves the deadline: with firstWaitMs 30000 and restMs 5000, a
            // first byte at 20000 ms means the message must be complete by 25000 ms.
            if (done == 0)
                deadline = DeadlineAfter(restMs);
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return done ? kIoShort : kIoClosed;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return done ? kIoShort : kIoClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return kIoFailed;
        IoResult wait = WaitFor(fd, POLLIN, deadline, wakeFd);
        if (wait != kIoOk)
            return wait;
    }
    return kIoOk;
}

IoResult WriteAll(int fd, const void* buffer, size_t length, int timeoutMs, int wakeFd)
{
    iovec part{const_cast<void*>(buffer), length};
    return WriteAllParts(fd, &part, 1, timeoutMs, wakeFd);
}

IoResult WriteAllParts(int fd, iovec* parts, int count, int timeoutMs, int wakeFd)
{
    int64_t deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        while (count && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (!count)
            return kIoOk;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            for (auto left = static_cast<size_t>(n); left;) {
                size_t taken = left < parts->iov_len ? left : parts->iov_len;
                parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + taken;
                parts->iov_len -= taken;
                left -= taken;
                if (parts->iov_len == 0) {
                    ++parts;
                    --count;
                }
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET)
            return kIoClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return kIoFailed;
        IoResult wait = WaitFor(fd, POLLOUT, deadline, wakeFd);
        if (wait != kIoOk)
            return wait;
    }
}

IoResult Discard(int fd, size_t length, int timeoutMs, int wakeFd)
{
    uint8_t scratch[4096];
    while (length) {
        size_t part = length < sizeof scratch ? length : sizeof scratch;
        IoResult r = ReadExact(fd, scratch, part, timeoutMs, timeoutMs, wakeFd);
        // For 10000 bytes the parts are 4096, 4096 and 1808. ReadExact counts from zero for each
        // part, so a close between parts comes back as kIoClosed although the message was cut.
        if (r != kIoOk)
            return r == kIoClosed ? kIoShort : r;
        length -= part;
    }
    return kIoOk;
}

}  // namespace remote
