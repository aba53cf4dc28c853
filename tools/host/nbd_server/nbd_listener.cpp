// The server's socket and its accept loop: each peer is checked as the host's own socket
// checks its peers, counted against the most connections served at once, and given a thread
// that runs its handshake and then its requests in an executive process with its identity; a
// peer beyond the most is given one that tells it why it is refused.
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "nbd_server_state.h"
#include "veldra_remote/remote_server.h"

namespace hostnbd {
namespace {

constexpr char kApplicationName[] = "veldra-nbd";
// The handshake must come within this; a connection in transmission may rest for ever.
constexpr int kHandshakeSeconds = 10;
// Refused connections told why at once; one beyond them is closed without a word.
constexpr uint32_t kMostRefusing = 4;

void SetReceiveTimeout(int fd, int seconds)
{
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void CloseConnectionFd(NbdConnection* c)
{
    std::lock_guard<std::mutex> guard(c->server->lock);
    close(c->fd);
    c->fd = -1;
}

// What a refused connection is told.
std::string RefusalText(uint32_t most)
{
    return std::string("veldra-host: at most ") + std::to_string(most) +
           " NBD connections are served at once; this one was refused";
}

void ServeConnection(NbdConnection* c)
{
    NbdDisk disk;
    if (c->refused) {
        Refuse(c, RefusalText(c->server->options.maxConnections));
    } else if (NT_SUCCESS(UcConnectLocal(kApplicationName, &c->identity, &disk.client))) {
        SetReceiveTimeout(c->fd, kHandshakeSeconds);
        bool noZeroes = false;
        if (Negotiate(c, &disk, &noZeroes)) {
            SetReceiveTimeout(c->fd, 0);
            const NbdServerOptions& o = c->server->options;
            if (o.opened)
                o.opened(c->number, disk.letter);
            Transmit(c, &disk);
            UcClose(disk.client, disk.handle);
            if (o.closed)
                o.closed(c->number);
        }
        // Ends the connection's process, closing whatever it still holds.
        UcDisconnect(disk.client);
    }
    CloseConnectionFd(c);
    c->finished = true;
}

// Joins the threads of connections that have ended.
void Reap(NbdServer* server)
{
    std::list<std::unique_ptr<NbdConnection>> ended;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        for (auto it = server->connections.begin(); it != server->connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished.load())
                ended.splice(ended.end(), server->connections, it);
            it = next;
        }
    }
    for (auto& c : ended)
        c->thread.join();
}

void Admit(NbdServer* server, int fd)
{
    KsIdentity peer{};
    if (!NT_SUCCESS(VrAdmitPeer(fd, &peer))) {
        LogLine(server, "NBD connection refused: the peer is neither the host's user nor root");
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> guard(server->lock);
    uint32_t live = 0, refusing = 0;
    for (const auto& c : server->connections)
        if (!c->finished.load())
            ++(c->refused ? refusing : live);
    bool refused = live >= server->options.maxConnections;
    if (refused) {
        std::string most = std::to_string(server->options.maxConnections);
        if (refusing >= kMostRefusing) {
            LogLine(server, std::string("NBD connection closed unanswered: this server serves at most ") + most +
                                " NBD connections at once, and " + std::to_string(refusing) +
                                " refused ones are still being told so");
            close(fd);
            return;
        }
        LogLine(server,
                std::string("NBD connection refused: this server serves at most ") + most + " NBD connections at once");
    }
    auto* c = new (std::nothrow) NbdConnection;
    if (!c) {
        close(fd);
        return;
    }
    c->server = server;
    c->fd = fd;
    c->identity = peer;
    c->refused = refused;
    c->number = server->nextNumber++;
    try {
        server->connections.emplace_back(c);
    } catch (...) {
        delete c;
        close(fd);
        return;
    }
    try {
        c->thread = std::thread(ServeConnection, c);
    } catch (...) {
        server->connections.pop_back();
        close(fd);
    }
}

void AcceptLoop(NbdServer* server)
{
    VrAcceptUntilWoken(
        server->listenFd, server->wakeRead, 0, [](void* s) { Reap(static_cast<NbdServer*>(s)); },
        [](void* s, int fd) { Admit(static_cast<NbdServer*>(s), fd); }, server);
}

}  // namespace

void LogLine(NbdServer* server, const std::string& line)
{
    if (server->options.log)
        server->options.log(line.c_str());
}

void ReserveBytes(NbdServer* server, uint64_t bytes)
{
    std::unique_lock<std::mutex> guard(server->bytesLock);
    server->bytesFreed.wait(guard, [server, bytes] {
        return server->bytes == 0 || server->bytes + bytes <= server->options.maxBytesInFlight;
    });
    server->bytes += bytes;
}

void ReleaseBytes(NbdServer* server, uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> guard(server->bytesLock);
        server->bytes -= bytes;
    }
    server->bytesFreed.notify_all();
}

NTSTATUS StartNbdServer(const std::string& socketPath, const NbdServerOptions& options, NbdServer** server)
{
    *server = nullptr;
    auto* s = new (std::nothrow) NbdServer;
    if (!s)
        return STATUS_INSUFFICIENT_RESOURCES;
    s->options = options;
    if (!s->options.maxConnections)
        s->options.maxConnections = 1;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete s;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s->wakeRead = wake[0];
    s->wakeWrite = wake[1];
    NTSTATUS status = VrOpenListeningSocket(socketPath.c_str(), &s->socket, &s->listenFd);
    if (NT_SUCCESS(status)) {
        try {
            s->acceptThread = std::thread(AcceptLoop, s);
        } catch (...) {
            VrCloseListeningSocket(s->socket);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        close(s->wakeRead);
        close(s->wakeWrite);
        delete s;
        return status;
    }
    *server = s;
    return STATUS_SUCCESS;
}

void StopNbdServer(NbdServer* server)
{
    if (!server)
        return;
    char byte = 1;
    while (write(server->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    server->acceptThread.join();
    VrCloseListeningSocket(server->socket);
    // Every connection's reads give up; a request under way finishes first.
    {
        std::lock_guard<std::mutex> guard(server->lock);
        server->stopping = true;
        for (auto& c : server->connections)
            if (c->fd >= 0)
                shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : server->connections)
        c->thread.join();
    server->connections.clear();
    close(server->wakeRead);
    close(server->wakeWrite);
    delete server;
}

}  // namespace hostnbd
