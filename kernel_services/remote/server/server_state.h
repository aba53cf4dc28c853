// The server's records, shared by its listener, accept loop and connection threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "kernel/executive.h"
#include "kernel/user_client.h"
#include "veldra_remote/overlap_order.h"
#include "veldra_remote/remote_server.h"

namespace remote {

using Flight = VrFlight;

struct Connection {
    VrServer* server = nullptr;
    int fd = -1;
    uint64_t number = 0;  // for the observer
    KsIdentity identity{};
    // Handles its process holds now; such a connection is in use however long it stays silent.
    // Changed only by requests that run alone.
    std::atomic<uint32_t> openHandles{0};
    std::thread thread;
    std::atomic<bool> finished{false};
    std::mutex sendLock;  // one reply's bytes at a time on the socket

    // Several requests run at once: one thread at a time reads the socket, and hands that on to
    // a helper while it serves what it read.
    std::mutex lock;                  // what follows
    std::condition_variable turn;     // idle helpers wait here for the reading
    std::condition_variable settled;  // a request waits here for the earlier ones it overlaps
    bool readerTaken = false;
    bool ending = false;
    bool disconnected = false;  // the client's disconnect ran
    uint32_t idleHelpers = 0;
    uint32_t settleWaiters = 0;
    uint64_t nextSequence = 0;
    int64_t serviceNs = 0;  // recent reads' and writes' time to serve, a moving average
    std::list<Flight> flights;
    std::list<std::thread> helpers;
};

struct Listener {
    int fd = -1;
    std::string path;  // empty for a socket handed over: its file is not removed
    dev_t device = 0;  // the socket file we made, so that stop removes only that one
    ino_t inode = 0;
};

}  // namespace remote

struct VrServer {
    VrServerOptions options{};
    remote::Listener listener;
    // Readable once stop began: every wait of every thread gives up.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread acceptThread;
    std::mutex lock;
    std::list<std::unique_ptr<remote::Connection>> connections;
    std::atomic<uint32_t> active{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> protocolErrors{0};
    std::atomic<uint64_t> idleClosed{0};
    uint64_t nextNumber = 1;  // under lock
    // Payload bytes held by requests now, against options.maxBufferedBytes.
    std::mutex bufferLock;
    std::condition_variable bufferFreed;
    uint64_t buffered = 0;
};

namespace remote {

// Makes the socket's directory if needed, replaces a stale socket, binds, sets the mode and
// listens.
NTSTATUS OpenListener(const char* path, Listener* listener);
// Takes over a listening AF_UNIX stream socket made elsewhere, after VrCheckListeningSocket.
// Sets close-on-exec and non-blocking.
NTSTATUS AdoptListener(int fd, Listener* listener);
// Closes the socket and removes its file if it is still the one we made.
void CloseListener(Listener* listener);

// The life of one connection: hello, requests until it ends, then disconnects its client.
void ServeConnection(Connection* connection);

// A request read whole (its payload in hand, its share of the payload budget held).
struct ReceivedRequest;
struct ReceivedRequestDeleter {
    void operator()(ReceivedRequest* request) const;
};
using ReceivedPtr = std::unique_ptr<ReceivedRequest, ReceivedRequestDeleter>;

// Checks a decoded request whose payload is still on the socket and reads the payload; false
// ends the connection. *out stays empty for a request that was answered already (no room).
bool ReceiveRequest(Connection* connection, const struct Request& request, ReceivedPtr* out);
// Makes the call and sends its reply; false ends the connection.
bool RunRequest(Connection* connection, const UserClient& client, ReceivedRequest* request, bool* disconnected);
// The op, offset and lengths of a received request.
const struct Request& RequestOf(const ReceivedRequest* request);

// Sends a refusal reply for a message that breaks the format; the caller then closes.
void SendRefusal(Connection* connection, uint32_t id, NTSTATUS status);

// Takes bytes of the server's payload budget, waiting up to timeoutMs for other requests to
// give some back; false when it stays short. Release gives them back.
bool ReserveBuffers(VrServer* server, uint64_t bytes, int timeoutMs);
void ReleaseBuffers(VrServer* server, uint64_t bytes);

}  // namespace remote
