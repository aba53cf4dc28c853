// One connection's life: the hello, an executive process with the peer's identity, requests
// until the peer leaves, breaks the format or the server stops; then the process ends, which
// closes every handle it held.
//
// A client may send several requests before the first reply (replies carry the request's id).
// One thread at a time reads the socket. Reads and writes run at once: the reader hands the
// reading on to a helper thread when more is already waiting on the socket and the connection's
// requests have lately taken long to serve, or when what it read is large, and serves its own
// request meanwhile. A read or write waits for every earlier one
// of the connection that it overlaps (unless both only read), so overlapping requests take
// effect in the order they came. Every other request (open, close, device control, flush,
// disconnect) runs alone in the reader: after everything before it, before anything after it.
// A client that sends one request at a time is served by the connection's own thread alone.
#include <ctime>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_protocol.h"
#include "server_state.h"
#include "socket_io.h"

namespace remote {
namespace {

void AnswerHello(Connection* c, NTSTATUS status)
{
    uint8_t answer[kHelloReplySize];
    EncodeHelloReply({kHelloMagic, kVersion, status, kMaxBuffer, c->identity.uid, c->identity.gid}, answer);
    WriteAll(c->fd, answer, sizeof answer, static_cast<int>(c->server->options.messageTimeoutMs), c->server->wakeRead);
}

bool PrintableName(const char* name, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        if (name[i] < 0x20 || name[i] > 0x7E)
            return false;
    return true;
}

// Reads the hello and makes the client; false (after answering) when the peer is turned away.
bool Greet(Connection* c, UserClient* client)
{
    VrServer* server = c->server;
    int timeout = static_cast<int>(server->options.messageTimeoutMs);
    uint8_t head[kHelloSize];
    if (ReadExact(c->fd, head, sizeof head, timeout, timeout, server->wakeRead) != kIoOk) {
        server->refused++;
        return false;
    }
    Hello hello;
    bool clean = DecodeHello(head, &hello);
    NTSTATUS status = STATUS_SUCCESS;
    if (!clean || hello.magic != kHelloMagic)
        status = STATUS_INVALID_PARAMETER;
    else if (hello.version != kVersion)
        status = kStatusRevisionMismatch;
    else if (hello.nameLength == 0 || hello.nameLength > kMaxApplicationName)
        status = STATUS_INVALID_PARAMETER;
    char name[kMaxApplicationName + 1] = {};
    if (NT_SUCCESS(status) && ReadExact(c->fd, name, hello.nameLength, timeout, timeout, server->wakeRead) != kIoOk) {
        server->refused++;
        return false;
    }
    if (NT_SUCCESS(status) && !PrintableName(name, hello.nameLength))
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = UcConnectLocal(name, &c->identity, client);
    // Counted before the answer, so that a peer that has its answer sees the count.
    if (NT_SUCCESS(status)) {
        server->accepted++;
        server->active++;
    } else {
        server->refused++;
    }
    AnswerHello(c, status);
    return NT_SUCCESS(status);
}

}  // namespace

void SendRefusal(Connection* c, uint32_t id, NTSTATUS status)
{
    Reply reply{};
    reply.id = id;
    reply.op = kOpRefused;
    reply.status = status;
    uint8_t head[kReplySize];
    EncodeReply(reply, head);
    c->server->protocolErrors++;
    std::lock_guard<std::mutex> guard(c->sendLock);
    WriteAll(c->fd, head, sizeof head, static_cast<int>(c->server->options.messageTimeoutMs), c->server->wakeRead);
}

namespace {

// Threads that serve one connection's requests at most, its own included.
constexpr size_t kThreadsPerConnection = 32;
// A request that moves this much hands the reading on even when nothing else is waiting yet.
constexpr uint32_t kLongTransfer = 1u << 20;
// Reads and writes that take less than this on average are served one after the other by the
// reader even when more are waiting: handing the reading on wakes a thread, which costs more
// than such a request (a small transfer in the page cache). Slower ones (a device's latency)
// are served in parallel.
constexpr int64_t kQuickServiceNs = 25000;

// Waits for the next request and reads it whole. False ends the connection; *work stays empty
// for a request that was answered already.
bool ReadNext(Connection* c, ReceivedPtr* work)
{
    VrServer* server = c->server;
    int timeout = static_cast<int>(server->options.messageTimeoutMs);
    for (;;) {
        // A connection that holds no handle may rest between messages up to the idle
        // time-out; one that holds a handle, or has requests under way, is in use (an NBD client
        // between requests, a tool with a disk open), and closing it would close its handles
        // under it. A message once begun must complete within the message time-out.
        IoResult got = WaitReadable(c->fd, static_cast<int>(server->options.idleTimeoutMs), server->wakeRead);
        if (got == kIoTimeout) {
            bool busy;
            {
                std::lock_guard<std::mutex> guard(c->lock);
                busy = !c->flights.empty();
            }
            if (busy || c->openHandles.load())
                continue;
            server->idleClosed++;
            return false;
        }
        uint8_t head[kRequestSize];
        if (got == kIoOk)
            got = ReadExact(c->fd, head, sizeof head, timeout, timeout, server->wakeRead);
        if (got == kIoTimeout)
            SendRefusal(c, 0, STATUS_TIMEOUT);
        else if (got == kIoShort)
            server->protocolErrors++;
        if (got != kIoOk)
            return false;
        Request request;
        if (!DecodeRequest(head, &request)) {
            SendRefusal(c, request.id, STATUS_INVALID_PARAMETER);
            return false;
        }
        return ReceiveRequest(c, request, work);
    }
}

// Under c->lock: every thread of the connection stops once its request is done. The socket is
// shut so that a reader waiting on it gives up at once.
void End(Connection* c)
{
    if (!c->ending) {
        c->ending = true;
        shutdown(c->fd, SHUT_RDWR);
    }
    c->turn.notify_all();
    c->settled.notify_all();
}

// Under c->lock: whether an earlier request still under way overlaps f.
bool MustWait(const Connection* c, const Flight& f) { return VrMustWait(c->flights, f); }

void HelperMain(Connection* c, const UserClient* client);

// Under c->lock: gives the reading to an idle helper, or to a new one while there is room.
// False when it stays with the caller.
bool HandOn(Connection* c, const UserClient* client)
{
    if (c->idleHelpers) {
        c->readerTaken = false;
        c->turn.notify_one();
        return true;
    }
    if (c->helpers.size() + 1 >= kThreadsPerConnection)
        return false;
    try {
        c->helpers.emplace_back(HelperMain, c, client);
    } catch (...) {
        return false;
    }
    c->readerTaken = false;
    return true;
}

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether the peer has sent more than what was read so far.
bool MoreWaiting(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

// Takes turns at reading the socket until the connection ends.
void ServeTurns(Connection* c, const UserClient* client)
{
    std::unique_lock<std::mutex> guard(c->lock);
    for (;;) {
        while (c->readerTaken && !c->ending) {
            c->idleHelpers++;
            c->turn.wait(guard);
            c->idleHelpers--;
        }
        if (c->ending)
            return;
        c->readerTaken = true;
        for (bool reading = true; reading;) {
            guard.unlock();
            ReceivedPtr work;
            bool alive = ReadNext(c, &work);
            guard.lock();
            if (!alive || c->ending) {
                End(c);
                return;
            }
            if (!work)
                continue;
            const Request& r = RequestOf(work.get());
            if (r.op != kOpRead && r.op != kOpWrite) {
                // Alone: once all before it are done, and before the next is read.
                c->settleWaiters++;
                c->settled.wait(guard, [c] { return c->flights.empty(); });
                c->settleWaiters--;
                guard.unlock();
                bool disconnected = false;
                bool ok = RunRequest(c, *client, work.get(), &disconnected);
                work.reset();
                guard.lock();
                c->disconnected = c->disconnected || disconnected;
                if (!ok || disconnected) {
                    End(c);
                    return;
                }
                continue;
            }
            uint32_t length = r.op == kOpRead ? r.outLength : r.inLength;
            auto start = static_cast<uint64_t>(r.offset);
            c->flights.push_back({c->nextSequence++, start, start + length, r.op == kOpWrite});
            auto self = std::prev(c->flights.end());
            if (length >= kLongTransfer || (c->serviceNs >= kQuickServiceNs && MoreWaiting(c->fd)))
                reading = !HandOn(c, client);
            if (MustWait(c, *self)) {
                c->settleWaiters++;
                c->settled.wait(guard, [c, self] { return !MustWait(c, *self); });
                c->settleWaiters--;
            }
            guard.unlock();
            int64_t began = NowNs();
            bool ignored = false;
            bool ok = RunRequest(c, *client, work.get(), &ignored);
            work.reset();
            int64_t took = NowNs() - began;
            guard.lock();
            c->serviceNs = (7 * c->serviceNs + took) / 8;
            c->flights.erase(self);
            if (c->settleWaiters)
                c->settled.notify_all();
            if (!ok) {
                End(c);
                return;
            }
        }
    }
}

void HelperMain(Connection* c, const UserClient* client) { ServeTurns(c, client); }

}  // namespace

void ServeConnection(Connection* c)
{
    VrServer* server = c->server;
    UserClient client{};
    bool greeted = Greet(c, &client);
    if (greeted) {
        ServeTurns(c, &client);
        // Every helper ends once its request is done; only then may the process end.
        std::list<std::thread> helpers;
        bool disconnected;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            End(c);
            helpers.swap(c->helpers);
        }
        for (std::thread& helper : helpers)
            helper.join();
        {
            std::lock_guard<std::mutex> guard(c->lock);
            disconnected = c->disconnected;
        }
        if (!disconnected)
            UcDisconnect(client);
        if (const VrCallObserver* o = server->options.observer; o && o->ended)
            o->ended(o->context, c->number);
    }
    close(c->fd);
    c->fd = -1;
    // Once finished, the accept loop may join this thread and free c at any moment.
    c->finished = true;
    if (greeted)
        server->active--;
}

}  // namespace remote
