// The transmission phase of one connection. One thread reads requests. A read or write that
// finds nothing else of the connection under way and nothing more sent yet, or any read or write
// while the connection's requests are quick (the page cache), is served by that thread itself:
// a client is then answered without waking any other thread. Otherwise the request goes to the
// connection's pool (a few at once, more while they are slow); a read or write waits for every
// earlier one still under way that it overlaps (unless both only read), so overlapping requests
// take effect in the order they came. Flush, trim, zeroing and disconnect run alone in the
// reader, after everything before them and before anything after: a flush therefore covers
// every write acknowledged before it was sent. Replies are written whole under the connection's
// send lock. While the next request is already in the reader's buffer, the replies of the quick
// requests it serves are held back and sent together, before it could wait for anything: one
// send, and one wake-up of the client, for many small replies. The connection ends only once
// every request it read is done.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "nbd_commands.h"
#include "nbd_server_state.h"
#include "nbd_wire.h"
#include "veldra_remote/overlap_order.h"

namespace hostnbd {
namespace {

// Requests of one connection served at once by its pool: a few while requests are quick (the
// page cache), where more threads only contend and wake each other; more when they wait on a
// device, so that it has enough of them at once.
constexpr uint32_t kQuickPoolThreads = 4;
constexpr uint32_t kPoolThreads = 16;
// Requests that take this long on average, or longer, are slow.
constexpr int64_t kSlowServiceNs = 50000;

// Requests of one connection read and not yet answered; the reader waits beyond it.
constexpr uint32_t kMaxInFlight = 256;
// The reader's buffer: headers and small payloads come in with few reads.
constexpr size_t kInputBytes = 64u << 10;
// Replies the reader holds back at most, and their bytes (a reply that does not fit goes out at
// once, with those held before it).
constexpr uint32_t kHeldReplies = 32;
constexpr size_t kHeldReplyBytes = 64u << 10;

struct Job {
    Command command;
    std::list<VrFlight>::iterator flight;
};

struct Session {
    NbdConnection* connection;
    Disk disk;
    std::mutex sendLock;

    std::mutex lock;                  // what follows
    std::condition_variable work;     // idle pool threads wait here
    std::condition_variable settled;  // a request waits here for the earlier ones it overlaps
    std::condition_variable drained;  // the reader waits here for room, or for everything to end
    std::deque<std::unique_ptr<Job>> queue;
    std::list<VrFlight> flights;
    uint64_t nextSequence = 0;
    uint32_t inFlight = 0;  // read and not yet answered, queued or running
    uint32_t idle = 0;
    int64_t serviceNs = 0;  // recent reads' and writes' time to serve, a moving average
    bool ending = false;
    std::vector<std::thread> pool;

    // The reader's input.
    std::unique_ptr<uint8_t[]> input{new uint8_t[kInputBytes]};
    size_t inStart = 0;
    size_t inEnd = 0;

    // Replies the reader holds back, whole, in the order it served their requests.
    std::unique_ptr<uint8_t[]> output{new uint8_t[kHeldReplyBytes]};
    size_t outEnd = 0;
    uint32_t held = 0;
};

void PutReplyHead(uint8_t* head, const Command& command, int error)
{
    Put32(head, kSimpleReplyMagic);
    Put32(head + 4, WireError(error));
    Put64(head + 8, command.cookie);
}

// Writes the held replies, then the given parts, in one call; false when the peer is gone (the
// socket is then shut, so that the reader ends).
bool SendAfterHeld(Session* s, iovec* parts, int count)
{
    iovec all[3];
    int n = 0;
    if (s->outEnd)
        all[n++] = {s->output.get(), s->outEnd};
    for (int i = 0; i < count; i++)
        all[n++] = parts[i];
    s->outEnd = 0;
    s->held = 0;
    if (!n)
        return true;
    bool sent;
    {
        std::lock_guard<std::mutex> guard(s->sendLock);
        sent = WriteFull(s->connection->fd, all, n);
    }
    if (!sent)
        shutdown(s->connection->fd, SHUT_RDWR);
    return sent;
}

// Sends what the reader holds back; called before it could wait.
bool SendHeld(Session* s) { return !s->outEnd || SendAfterHeld(s, nullptr, 0); }

// Sends the reply of a command (and a read's data when it succeeded); false when the peer is
// gone.
bool Reply(Session* s, const Command& command, int error)
{
    uint8_t head[kSimpleReplyBytes];
    PutReplyHead(head, command, error);
    bool data = command.type == kCmdRead && !error && command.length;
    iovec parts[2] = {{head, sizeof head}, {command.data.get(), data ? command.length : 0}};
    std::lock_guard<std::mutex> guard(s->sendLock);
    return WriteFull(s->connection->fd, parts, data ? 2 : 1);
}

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Serves a command and answers it; how long the disk took. A failed reply shuts the socket, so
// that the reader ends.
int64_t Serve(Session* s, Command* command)
{
    int64_t began = NowNs();
    int error = Execute(&s->disk, command);
    int64_t took = NowNs() - began;
    if (!Reply(s, *command, error))
        shutdown(s->connection->fd, SHUT_RDWR);
    command->Release();
    return took;
}

// Serves a command in the reader and answers it; how long the disk took. The reply is held back
// when hold is set, the next request is already in the buffer and there is room; otherwise it goes
// out at once, after those held.
int64_t ServeHere(Session* s, Command* command, bool hold)
{
    int64_t began = NowNs();
    int error = Execute(&s->disk, command);
    int64_t took = NowNs() - began;
    bool data = command->type == kCmdRead && !error && command->length;
    size_t length = data ? command->length : 0;
    if (hold && s->inEnd - s->inStart >= kRequestBytes && s->held < kHeldReplies &&
        s->outEnd + kSimpleReplyBytes + length <= kHeldReplyBytes) {
        PutReplyHead(s->output.get() + s->outEnd, *command, error);
        if (length)
            std::memcpy(s->output.get() + s->outEnd + kSimpleReplyBytes, command->data.get(), length);
        s->outEnd += kSimpleReplyBytes + length;
        s->held++;
    } else {
        uint8_t head[kSimpleReplyBytes];
        PutReplyHead(head, *command, error);
        iovec parts[2] = {{head, sizeof head}, {command->data.get(), length}};
        SendAfterHeld(s, parts, length ? 2 : 1);
    }
    command->Release();
    return took;
}

// Under s->lock: a read or write is done.
void Settle(Session* s, std::list<VrFlight>::iterator flight, int64_t took)
{
    s->serviceNs = (7 * s->serviceNs + took) / 8;
    s->flights.erase(flight);
    s->inFlight--;
    s->settled.notify_all();
    s->drained.notify_all();
}

void PoolMain(Session* s)
{
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        if (s->queue.empty()) {
            if (s->ending)
                return;
            s->idle++;
            s->work.wait(guard);
            s->idle--;
            continue;
        }
        std::unique_ptr<Job> job = std::move(s->queue.front());
        s->queue.pop_front();
        // Jobs are taken in arrival order, so every earlier flight it waits for is running.
        s->settled.wait(guard, [s, &job] { return !VrMustWait(s->flights, *job->flight); });
        guard.unlock();
        int64_t took = Serve(s, &job->command);
        guard.lock();
        Settle(s, job->flight, took);
    }
}

// Bytes of input, from the buffer and then the socket; large payloads go straight to their
// buffer.
bool Take(Session* s, uint8_t* out, size_t n)
{
    int fd = s->connection->fd;
    size_t have = s->inEnd - s->inStart;
    size_t first = have < n ? have : n;
    std::memcpy(out, s->input.get() + s->inStart, first);
    s->inStart += first;
    out += first;
    n -= first;
    if (!n)
        return true;
    if (n >= kInputBytes / 2)
        return SendHeld(s) && ReadFull(fd, out, n);
    s->inStart = s->inEnd = 0;
    while (s->inEnd < n) {
        // With replies held back, only what has already come is taken; they go out before a wait.
        int flags = s->outEnd ? MSG_DONTWAIT : 0;
        ssize_t got = recv(fd, s->input.get() + s->inEnd, kInputBytes - s->inEnd, flags);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && flags && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!SendHeld(s))
                return false;
            continue;
        }
        if (got <= 0)
            return false;
        s->inEnd += static_cast<size_t>(got);
    }
    std::memcpy(out, s->input.get(), n);
    s->inStart = n;
    return true;
}

bool SkipInput(Session* s, uint64_t n)
{
    uint8_t sink[4096];
    while (n) {
        size_t piece = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
        if (!Take(s, sink, piece))
            return false;
        n -= piece;
    }
    return true;
}

// Whether the client has sent more than what was read so far.
bool MoreWaiting(Session* s)
{
    if (s->inEnd > s->inStart)
        return true;
    int queued = 0;
    return ioctl(s->connection->fd, FIONREAD, &queued) == 0 && queued > 0;
}

// Under s->lock: waits until fewer than most requests are under way (the replies held back go
// out first).
void WaitBelow(Session* s, std::unique_lock<std::mutex>& guard, uint32_t most)
{
    if (s->inFlight >= most && s->outEnd) {
        guard.unlock();
        SendHeld(s);
        guard.lock();
    }
    s->drained.wait(guard, [s, most] { return s->inFlight < most; });
}

// Under s->lock: hands a job to the pool, starting a thread while none is idle and there is
// room. False, with the job left to the caller, when no thread could be had at all.
bool Dispatch(Session* s, std::unique_ptr<Job>& job)
{
    uint32_t most = s->serviceNs >= kSlowServiceNs ? kPoolThreads : kQuickPoolThreads;
    if (!s->idle && s->pool.size() < most) {
        try {
            s->pool.emplace_back(PoolMain, s);
        } catch (...) {
            if (s->pool.empty())
                return false;
        }
    }
    s->queue.push_back(std::move(job));
    s->work.notify_one();
    return true;
}

// Reads and serves requests until the connection ends.
void ReadRequests(Session* s)
{
    for (;;) {
        uint8_t head[kRequestBytes];
        if (!Take(s, head, sizeof head) || Get32(head) != kRequestMagic)
            return;
        auto job = std::unique_ptr<Job>(new (std::nothrow) Job);
        if (!job)
            return;
        Command* command = &job->command;
        command->flags = Get16(head + 4);
        command->type = Get16(head + 6);
        command->cookie = Get64(head + 8);
        command->offset = Get64(head + 16);
        command->length = Get32(head + 24);
        command->server = s->connection->server;
        if (command->type == kCmdWrite && command->length > kMaximumBlock)
            return;  // a payload this long is not read: the connection ends
        int refusal = Check(s->disk, *command);
        bool transfer = command->type == kCmdRead || command->type == kCmdWrite;
        if (refusal || !transfer) {
            if (!SendHeld(s))
                return;
            if (command->type == kCmdWrite && !SkipInput(s, command->length))
                return;
            if (!refusal) {
                // Alone: once everything before it is done.
                std::unique_lock<std::mutex> guard(s->lock);
                WaitBelow(s, guard, 1);
            }
            if (command->type == kCmdDisc && !refusal)
                return;
            int error = refusal ? refusal : Execute(&s->disk, command);
            if (!Reply(s, *command, error))
                return;
            continue;
        }
        {
            std::unique_lock<std::mutex> guard(s->lock);
            WaitBelow(s, guard, kMaxInFlight);
        }
        if (!command->Hold()) {
            if (!SendHeld(s))
                return;
            if (command->type == kCmdWrite && !SkipInput(s, command->length))
                return;
            if (!Reply(s, *command, ENOMEM))
                return;
            continue;
        }
        if (command->type == kCmdWrite && !Take(s, command->data.get(), command->length))
            return;
        std::unique_lock<std::mutex> guard(s->lock);
        uint64_t start = command->offset;
        s->flights.push_back({s->nextSequence++, start, start + command->length, command->type == kCmdWrite});
        job->flight = std::prev(s->flights.end());
        s->inFlight++;
        // Quick requests (a small transfer in the page cache) are served here even when more are
        // waiting: handing one to the pool wakes a thread, which costs more than the request.
        bool quick = s->serviceNs < s->connection->server->options.quickServiceNs;
        if (!quick && (s->inFlight > 1 || MoreWaiting(s)) && Dispatch(s, job))
            continue;
        // Quick, or nothing else under way (or no thread to be had): served here, at once.
        auto flight = job->flight;
        if (VrMustWait(s->flights, *flight)) {
            // A failed send shuts the socket: this request is still served, and the next read ends.
            guard.unlock();
            SendHeld(s);
            guard.lock();
            s->settled.wait(guard, [s, flight] { return !VrMustWait(s->flights, *flight); });
        }
        guard.unlock();
        int64_t took = ServeHere(s, command, quick);
        guard.lock();
        Settle(s, flight, took);
    }
}

}  // namespace

void Transmit(NbdConnection* connection, NbdDisk* disk)
{
    auto s = std::make_unique<Session>();
    s->connection = connection;
    s->disk.open = disk;
    ReadRequests(s.get());
    SendHeld(s.get());
    std::vector<std::thread> pool;
    {
        std::unique_lock<std::mutex> guard(s->lock);
        s->ending = true;
        s->work.notify_all();
        pool.swap(s->pool);
    }
    // Every request read is served (its reply may find the peer gone) before the disk closes.
    for (std::thread& thread : pool)
        thread.join();
}

}  // namespace hostnbd
