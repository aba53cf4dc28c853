// Start, stop and the accept loop: checks each peer's credentials, turns away those it must,
// and gives every other connection a thread of its own.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_protocol.h"
#include "server_state.h"
#include "socket_io.h"

namespace remote {
namespace {

constexpr uint32_t kDefaultMaxConnections = 128;
constexpr uint32_t kDefaultMessageTimeoutMs = 10000;
constexpr uint32_t kDefaultIdleTimeoutMs = 10 * 60 * 1000;
constexpr uint64_t kDefaultMaxBufferedBytes = 256ull << 20;

// Answers the hello that the peer sends (or has sent) with a refusal and closes. The peer
// reads the answer even if its own hello is still unread here when the socket closes.
void Refuse(VrServer* server, int fd, NTSTATUS status)
{
    uint8_t answer[kHelloReplySize];
    EncodeHelloReply({kHelloMagic, kVersion, status, kMaxBuffer, 0, 0}, answer);
    server->refused++;
    WriteAll(fd, answer, sizeof answer, 100, server->wakeRead);
    close(fd);
}

// Joins the threads of connections that have ended.
void Reap(VrServer* server)
{
    std::lock_guard<std::mutex> guard(server->lock);
    for (auto it = server->connections.begin(); it != server->connections.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = server->connections.erase(it);
        } else {
            ++it;
        }
    }
}

void Admit(VrServer* server, int fd)
{
    KsIdentity peer{};
    if (!NT_SUCCESS(VrAdmitPeer(fd, &peer))) {
        Refuse(server, fd, STATUS_ACCESS_DENIED);
        return;
    }
    std::lock_guard<std::mutex> guard(server->lock);
    // Connections still in their hello count too, so threads stay bounded; ended ones whose
    // thread is not joined yet do not.
    uint32_t live = 0, ofThisUid = 0;
    for (const auto& c : server->connections) {
        bool alive = !c->finished.load();
        live += alive ? 1 : 0;
        ofThisUid += alive && c->identity.uid == peer.uid ? 1 : 0;
    }
    // One user keeps no more than its share, so that another (root, or the host's user
    // through another tool) still gets in.
    if (live >= server->options.maxConnections || ofThisUid >= server->options.maxConnectionsPerUid) {
        Refuse(server, fd, STATUS_TOO_MANY_OPENED_FILES);
        return;
    }
    auto* connection = new (std::nothrow) Connection;
    if (!connection) {
        Refuse(server, fd, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    connection->server = server;
    connection->fd = fd;
    connection->number = server->nextNumber++;
    connection->identity = peer;
    try {
        server->connections.emplace_back(connection);
    } catch (...) {
        delete connection;
        Refuse(server, fd, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    try {
        connection->thread = std::thread(ServeConnection, connection);
    } catch (...) {
        server->connections.pop_back();
        Refuse(server, fd, STATUS_INSUFFICIENT_RESOURCES);
    }
}

void AcceptLoop(VrServer* server)
{
    VrAcceptUntilWoken(
        server->listener.fd, server->wakeRead, SOCK_NONBLOCK, [](void* s) { Reap(static_cast<VrServer*>(s)); },
        [](void* s, int fd) { Admit(static_cast<VrServer*>(s), fd); }, server);
}

}  // namespace

bool ReserveBuffers(VrServer* server, uint64_t bytes, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(server->bufferLock);
    bool fits = server->bufferFreed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return server->buffered + bytes <= server->options.maxBufferedBytes;
    });
    if (fits)
        server->buffered += bytes;
    return fits;
}

void ReleaseBuffers(VrServer* server, uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> guard(server->bufferLock);
        server->buffered -= bytes;
    }
    server->bufferFreed.notify_all();
}

}  // namespace remote

namespace remote {
namespace {

// Makes the server record with the options' defaults filled in, gets its listener from open
// and starts the accept loop. On failure nothing is left, except that a socket handed over
// (handedOver) stays open for its owner.
template <typename Open>
NTSTATUS StartWith(const VrServerOptions* options, VrServer** server, bool handedOver, Open open)
{
    if (!server)
        return STATUS_INVALID_PARAMETER;
    *server = nullptr;
    if (!KsExecutiveRunning())
        return STATUS_DEVICE_NOT_READY;
    auto* s = new (std::nothrow) VrServer;
    if (!s)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (options)
        s->options = *options;
    if (!s->options.maxConnections)
        s->options.maxConnections = kDefaultMaxConnections;
    if (!s->options.messageTimeoutMs)
        s->options.messageTimeoutMs = kDefaultMessageTimeoutMs;
    if (!s->options.maxConnectionsPerUid)
        s->options.maxConnectionsPerUid = s->options.maxConnections - s->options.maxConnections / 4;
    if (s->options.maxConnectionsPerUid > s->options.maxConnections)
        s->options.maxConnectionsPerUid = s->options.maxConnections;
    if (!s->options.idleTimeoutMs)
        s->options.idleTimeoutMs = kDefaultIdleTimeoutMs;
    if (!s->options.maxBufferedBytes)
        s->options.maxBufferedBytes = kDefaultMaxBufferedBytes;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete s;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s->wakeRead = wake[0];
    s->wakeWrite = wake[1];
    NTSTATUS status;
    try {
        status = open(&s->listener);
        if (NT_SUCCESS(status))
            s->acceptThread = std::thread(AcceptLoop, s);
    } catch (...) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        if (handedOver)
            s->listener.fd = -1;
        CloseListener(&s->listener);
        close(s->wakeRead);
        close(s->wakeWrite);
        delete s;
        return status;
    }
    *server = s;
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace remote

NTSTATUS VrStartServer(const char* socketPath, const VrServerOptions* options, VrServer** server)
{
    if (!socketPath) {
        if (server)
            *server = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return remote::StartWith(options, server, false, [socketPath](remote::Listener* listener) {
        return remote::OpenListener(socketPath, listener);
    });
}

NTSTATUS VrServeListeningSocket(int fd, const VrServerOptions* options, VrServer** server)
{
    return remote::StartWith(options, server, true,
                             [fd](remote::Listener* listener) { return remote::AdoptListener(fd, listener); });
}

void VrStopServer(VrServer* server)
{
    if (!server)
        return;
    // The pipe stays readable from now on, so every poll of every thread returns.
    char byte = 1;
    while (write(server->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    server->acceptThread.join();
    remote::CloseListener(&server->listener);
    // No new connection can appear now; the connection threads end on the wake.
    for (auto& connection : server->connections)
        connection->thread.join();
    server->connections.clear();
    close(server->wakeRead);
    close(server->wakeWrite);
    delete server;
}

NTSTATUS VrAdmitPeer(int fd, KsIdentity* identity)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return STATUS_ACCESS_DENIED;
    if (peer.uid != geteuid() && peer.uid != 0)
        return STATUS_ACCESS_DENIED;
    *identity = {peer.uid, peer.gid};
    return STATUS_SUCCESS;
}

void VrQueryServer(VrServer* server, VrServerStats* stats)
{
    stats->active = server->active.load();
    stats->accepted = server->accepted.load();
    stats->refused = server->refused.load();
    stats->protocolErrors = server->protocolErrors.load();
    stats->idleClosed = server->idleClosed.load();
    std::lock_guard<std::mutex> guard(server->bufferLock);
    stats->bufferedBytes = server->buffered;
}
