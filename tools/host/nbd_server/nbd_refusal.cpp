// A connection beyond the most served at once hears why before it is closed: it is greeted as
// any other, and each option it sends is answered NBD_REP_ERR_POLICY (the server's configured
// limit forbids it) with the reason as the reply's message, until it aborts, leaves, or picks
// an export with NBD_OPT_EXPORT_NAME, which has no error reply: then it is closed at once.
// What a refused connection may cost is bounded, so that refused connections cannot wear the
// server down: a few seconds in all (options.refusalMs), a few options, little option data,
// no executive process; the listener tells only a few at once.
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "nbd_server_state.h"
#include "nbd_wire.h"

namespace hostnbd {
namespace {

constexpr int kMostOptions = 8;
// An export name is at most 4096 bytes; with the information requests of NBD_OPT_GO beside it,
// this is room enough. Anything longer ends the talk.
constexpr uint32_t kMostOptionBytes = 8192;

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Exactly n bytes before the deadline; false when they did not come, the peer left or the
// server is stopping (it shuts the socket down).
bool ReadBefore(int fd, void* buffer, size_t n, int64_t deadline)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        int64_t left = deadline - NowNs();
        if (left <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>((left + 999999) / 1000000));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool SkipBefore(int fd, uint32_t n, int64_t deadline)
{
    uint8_t sink[1024];
    while (n) {
        uint32_t piece = n < sizeof sink ? n : static_cast<uint32_t>(sizeof sink);
        if (!ReadBefore(fd, sink, piece, deadline))
            return false;
        n -= piece;
    }
    return true;
}

}  // namespace

void Refuse(NbdConnection* c, const std::string& message)
{
    int fd = c->fd;
    int64_t deadline = NowNs() + static_cast<int64_t>(c->server->options.refusalMs) * 1000000;
    // Replies are small and the socket's buffer takes them; a peer that reads nothing cannot
    // hold a send for long either.
    timeval sendLimit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    uint8_t greeting[kGreetingBytes];
    PutGreeting(greeting);
    iovec part{greeting, sizeof greeting};
    uint8_t clientFlags[4];
    if (!WriteFull(fd, &part, 1) || !ReadBefore(fd, clientFlags, sizeof clientFlags, deadline) ||
        !KnownClientFlags(Get32(clientFlags)))
        return;
    for (int options = 0; options < kMostOptions; ++options) {
        uint8_t head[16];
        if (!ReadBefore(fd, head, sizeof head, deadline) || Get64(head) != kOptionMagic)
            return;
        uint32_t option = Get32(head + 8);
        uint32_t length = Get32(head + 12);
        if (option == kOptExportName || length > kMostOptionBytes || !SkipBefore(fd, length, deadline))
            return;
        if (option == kOptAbort) {
            SendOptionReply(fd, option, kRepAck, nullptr, 0);
            return;
        }
        if (!SendError(fd, option, kRepErrPolicy, message))
            return;
    }
}

}  // namespace hostnbd
