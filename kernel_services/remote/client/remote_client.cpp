// The remote user-mode client: each call becomes one request on the connection and waits for
// its reply. Calls from several threads are in flight at once, matched to their replies by id:
// a caller sends its request whole under the send lock, then one waiting caller at a time reads
// replies off the socket, each into its own caller's buffer, until its own has come; then it
// hands the reading on to another caller still waiting. What the server sends back is checked
// against what was asked before it touches a caller's buffer.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "remote_protocol.h"
#include "socket_io.h"
#include "veldra_remote/client.h"

namespace {

// How long the server may take to answer the hello.
constexpr int kHelloTimeoutMs = 30000;

// Where the reply's data goes and how much of it may come.
struct ReplySink {
    void* buffer;
    uint32_t capacity;
};

// One call waiting for its reply; lives in its caller's frame while it is listed.
struct Pending {
    uint32_t id = 0;
    uint16_t op = 0;
    ReplySink sink{};
    remote::Reply* reply = nullptr;
    bool done = false;
    bool waiting = false;  // asleep on wake, for the reader that hands its role on
    std::condition_variable wake;
    Pending* next = nullptr;
};

struct RemoteClient {
    int fd = -1;
    std::mutex sendLock;  // one request's bytes at a time on the socket
    std::mutex lock;      // what follows
    uint32_t nextId = 1;
    Pending* pending = nullptr;  // calls sent or being sent, not yet answered
    bool reading = false;        // a caller is reading replies for all
    // Once broken, the calls waiting then answer brokenStatus, later ones
    // STATUS_VIRTUAL_CIRCUIT_CLOSED.
    bool broken = false;
    NTSTATUS brokenStatus = STATUS_VIRTUAL_CIRCUIT_CLOSED;
};

// Under c->lock.
void Unlist(RemoteClient* c, Pending* p)
{
    for (Pending** at = &c->pending; *at; at = &(*at)->next)
        if (*at == p) {
            *at = p->next;
            return;
        }
}

// Under c->lock: ends the connection for every call.
void Break(RemoteClient* c, NTSTATUS status)
{
    if (!c->broken) {
        c->broken = true;
        c->brokenStatus = status;
    }
    for (Pending* p = c->pending; p; p = p->next)
        p->wake.notify_one();
}

// Reads one reply off the socket, off the lock, and gives it to the call it answers. False when
// the connection broke (c->broken is then set).
bool ReadOneReply(RemoteClient* c)
{
    uint8_t head[remote::kReplySize];
    remote::IoResult got = remote::ReadExact(c->fd, head, sizeof head, remote::kWaitForever, remote::kWaitForever, -1);
    std::unique_lock<std::mutex> guard(c->lock);
    if (got != remote::kIoOk) {
        Break(c, STATUS_VIRTUAL_CIRCUIT_CLOSED);
        return false;
    }
    remote::Reply reply;
    if (!remote::DecodeReply(head, &reply)) {
        Break(c, STATUS_UNEXPECTED_NETWORK_ERROR);
        return false;
    }
    if (reply.op == remote::kOpRefused) {
        Break(c, NT_SUCCESS(reply.status) ? STATUS_UNEXPECTED_NETWORK_ERROR : reply.status);
        return false;
    }
    Pending* p = c->pending;
    while (p && (p->id != reply.id || p->done))
        p = p->next;
    if (!p || reply.op != p->op || reply.dataLength > p->sink.capacity) {
        Break(c, STATUS_UNEXPECTED_NETWORK_ERROR);
        return false;
    }
    // The owner sleeps until done, so its sink stays valid off the lock.
    guard.unlock();
    if (reply.dataLength && remote::ReadExact(c->fd, p->sink.buffer, reply.dataLength, remote::kWaitForever,
                                              remote::kWaitForever, -1) != remote::kIoOk) {
        guard.lock();
        Break(c, STATUS_VIRTUAL_CIRCUIT_CLOSED);
        return false;
    }
    guard.lock();
    *p->reply = reply;
    p->done = true;
    p->wake.notify_one();
    return true;
}

// Sends one request with its payloads and waits for its reply header and data. A transport
// failure or a reply that does not fit a request breaks the connection for good.
NTSTATUS Call(RemoteClient* c, remote::Request* request, const void* in, const void* outContent, ReplySink sink,
              remote::Reply* reply)
{
    Pending self;
    self.op = request->op;
    self.sink = sink;
    self.reply = reply;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->broken)
            return STATUS_VIRTUAL_CIRCUIT_CLOSED;
        request->id = c->nextId++;
        self.id = request->id;
        self.next = c->pending;
        c->pending = &self;
    }
    uint8_t header[remote::kRequestSize];
    remote::EncodeRequest(*request, header);
    iovec parts[3] = {{header, sizeof header},
                      {const_cast<void*>(in), request->inLength},
                      {const_cast<void*>(outContent), request->outSent}};
    bool sent;
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        sent = remote::WriteAllParts(c->fd, parts, 3, remote::kWaitForever, -1) == remote::kIoOk;
    }
    std::unique_lock<std::mutex> guard(c->lock);
    // Even when sending failed the server may have left a refusal to read; once the socket
    // gives nothing more the connection is broken either way.
    while (!self.done && !c->broken) {
        if (c->reading) {
            self.waiting = true;
            self.wake.wait(guard);
            self.waiting = false;
            continue;
        }
        c->reading = true;
        guard.unlock();
        bool alive = ReadOneReply(c);
        guard.lock();
        c->reading = false;
        if (!alive)
            break;
    }
    Unlist(c, &self);
    // Another caller still waiting takes over the reading.
    if (!c->reading)
        for (Pending* p = c->pending; p; p = p->next)
            if (p->waiting && !p->done) {
                p->wake.notify_one();
                break;
            }
    if (!self.done)
        return c->brokenStatus;
    if (!sent) {
        Break(c, STATUS_VIRTUAL_CIRCUIT_CLOSED);
        return STATUS_VIRTUAL_CIRCUIT_CLOSED;
    }
    return STATUS_SUCCESS;
}

remote::Request NewRequest(uint16_t op, UcHandle handle)
{
    remote::Request r{};
    r.op = op;
    r.handle = handle;
    return r;
}

NTSTATUS Open(void* context, PCWSTR name, ACCESS_MASK access, ULONG shareAccess, UcHandle* handle)
{
    *handle = 0;
    if (!name)
        return STATUS_INVALID_PARAMETER;
    size_t units = 0;
    while (name[units]) {
        if (++units > remote::kMaxDeviceNameBytes / 2)
            return STATUS_NAME_TOO_LONG;
    }
    // UTF-16LE on the wire whatever the host's order.
    uint8_t* bytes = new (std::nothrow) uint8_t[units * 2 + 1];
    if (!bytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (size_t i = 0; i < units; ++i)
        remote::Put16(bytes + 2 * i, static_cast<uint16_t>(name[i]));
    remote::Request request = NewRequest(remote::kOpOpen, 0);
    request.flags = remote::kFlagInputPresent;
    request.code = access;
    request.share = shareAccess;
    request.inLength = static_cast<uint32_t>(units * 2);
    remote::Reply reply;
    NTSTATUS status = Call(static_cast<RemoteClient*>(context), &request, bytes, nullptr, {nullptr, 0}, &reply);
    delete[] bytes;
    if (!NT_SUCCESS(status))
        return status;
    if (NT_SUCCESS(reply.status))
        *handle = reply.handle;
    return reply.status;
}

NTSTATUS DeviceIoControl(void* context, UcHandle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* returned)
{
    if (returned)
        *returned = 0;
    if ((inputLength && !input) || (outputLength && !output))
        return STATUS_INVALID_PARAMETER;
    if (inputLength > remote::kMaxBuffer || outputLength > remote::kMaxBuffer)
        return STATUS_INVALID_PARAMETER;
    remote::Request request = NewRequest(remote::kOpDeviceIoControl, handle);
    request.flags = (input ? remote::kFlagInputPresent : 0) | (output ? remote::kFlagOutputPresent : 0);
    request.code = code;
    request.inLength = inputLength;
    request.outLength = outputLength;
    // Direct and neither methods hand the driver the caller's own buffer, old content and all.
    request.outSent = remote::MethodOf(code) == remote::kMethodBuffered ? 0 : outputLength;
    remote::Reply reply;
    NTSTATUS status =
        Call(static_cast<RemoteClient*>(context), &request, input, output, {output, outputLength}, &reply);
    if (!NT_SUCCESS(status))
        return status;
    if (returned)
        *returned = reply.information;
    return reply.status;
}

NTSTATUS Read(void* context, UcHandle handle, void* buffer, ULONG length, int64_t offset, ULONG* transferred)
{
    if (transferred)
        *transferred = 0;
    if ((length && !buffer) || length > remote::kMaxBuffer)
        return STATUS_INVALID_PARAMETER;
    remote::Request request = NewRequest(remote::kOpRead, handle);
    request.flags = buffer ? remote::kFlagOutputPresent : 0;
    request.outLength = length;
    request.offset = offset;
    remote::Reply reply;
    NTSTATUS status = Call(static_cast<RemoteClient*>(context), &request, nullptr, nullptr, {buffer, length}, &reply);
    if (!NT_SUCCESS(status))
        return status;
    if (transferred)
        *transferred = reply.information;
    return reply.status;
}

NTSTATUS Write(void* context, UcHandle handle, const void* buffer, ULONG length, int64_t offset, ULONG* transferred)
{
    if (transferred)
        *transferred = 0;
    if ((length && !buffer) || length > remote::kMaxBuffer)
        return STATUS_INVALID_PARAMETER;
    remote::Request request = NewRequest(remote::kOpWrite, handle);
    request.flags = buffer ? remote::kFlagInputPresent : 0;
    request.inLength = length;
    request.offset = offset;
    remote::Reply reply;
    NTSTATUS status = Call(static_cast<RemoteClient*>(context), &request, buffer, nullptr, {nullptr, 0}, &reply);
    if (!NT_SUCCESS(status))
        return status;
    if (transferred)
        *transferred = reply.information;
    return reply.status;
}

// A request that carries only the handle; the status of the call or of the transport.
NTSTATUS HandleCall(void* context, uint16_t op, UcHandle handle)
{
    remote::Request request = NewRequest(op, handle);
    remote::Reply reply;
    NTSTATUS status = Call(static_cast<RemoteClient*>(context), &request, nullptr, nullptr, {nullptr, 0}, &reply);
    return NT_SUCCESS(status) ? reply.status : status;
}

// Waits for the server to end the application, so that its handles are closed on return.
void Disconnect(void* context)
{
    auto* c = static_cast<RemoteClient*>(context);
    remote::Request request = NewRequest(remote::kOpDisconnect, 0);
    remote::Reply reply;
    Call(c, &request, nullptr, nullptr, {nullptr, 0}, &reply);
    close(c->fd);
    delete c;
}

NTSTATUS Close(void* context, UcHandle handle) { return HandleCall(context, remote::kOpClose, handle); }

NTSTATUS Flush(void* context, UcHandle handle) { return HandleCall(context, remote::kOpFlush, handle); }

const UserClientOps kRemoteOps = {Open, DeviceIoControl, Read, Write, Close, Disconnect, Flush};

NTSTATUS ConnectError(int error)
{
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

bool ValidName(const char* name)
{
    size_t n = std::strlen(name);
    if (n == 0 || n > remote::kMaxApplicationName)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] < 0x20 || name[i] > 0x7E)
            return false;
    return true;
}

// The program's short name, cut to what a hello carries and with odd bytes replaced.
void ProgramName(char (&name)[remote::kMaxApplicationName + 1])
{
    const char* program = program_invocation_short_name ? program_invocation_short_name : "";
    size_t n = 0;
    for (; program[n] && n < remote::kMaxApplicationName; ++n)
        name[n] = program[n] < 0x20 || program[n] > 0x7E ? '_' : program[n];
    name[n] = 0;
    if (n == 0)
        std::strcpy(name, "app");
}

// A server is trusted only when it runs as this process's user or as root: another user's
// server at the path would receive every request, key records included.
bool TrustedServer(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           (peer.uid == geteuid() || peer.uid == 0);
}

// Someone else who may write the socket's directory may put a socket of theirs there. A
// directory writable by others is accepted only when it is sticky and the socket is ours or
// root's (as in /tmp); the directory itself must be ours or root's.
bool TrustedDirectory(const char* socketPath)
{
    const char* slash = std::strrchr(socketPath, '/');
    std::string dir = !slash ? "." : slash == socketPath ? "/" : std::string(socketPath, slash);
    struct stat d, s;
    if (stat(dir.c_str(), &d) != 0 || lstat(socketPath, &s) != 0)
        return true;  // connect reports what is missing
    uid_t self = geteuid();
    if (d.st_uid != self && d.st_uid != 0)
        return false;
    if (!(d.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    return (d.st_mode & S_ISVTX) && (s.st_uid == self || s.st_uid == 0);
}

NTSTATUS Handshake(int fd, const char* name)
{
    uint32_t length = static_cast<uint32_t>(std::strlen(name));
    uint8_t hello[remote::kHelloSize + remote::kMaxApplicationName];
    remote::EncodeHello({remote::kHelloMagic, remote::kVersion, length}, hello);
    std::memcpy(hello + remote::kHelloSize, name, length);
    // A refusal may already be waiting even when the hello cannot be sent.
    remote::WriteAll(fd, hello, remote::kHelloSize + length, kHelloTimeoutMs, -1);
    uint8_t answer[remote::kHelloReplySize];
    remote::IoResult got = remote::ReadExact(fd, answer, sizeof answer, kHelloTimeoutMs, kHelloTimeoutMs, -1);
    if (got != remote::kIoOk)
        return got == remote::kIoTimeout ? STATUS_TIMEOUT : STATUS_VIRTUAL_CIRCUIT_CLOSED;
    remote::HelloReply reply;
    remote::DecodeHelloReply(answer, &reply);
    if (reply.magic != remote::kHelloMagic)
        return STATUS_UNEXPECTED_NETWORK_ERROR;
    if (!NT_SUCCESS(reply.status))
        return reply.status;
    if (reply.version != remote::kVersion)
        return remote::kStatusRevisionMismatch;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UcConnectRemoteNamed(const char* socketPath, const char* applicationName, UserClient* client)
{
    if (!client)
        return STATUS_INVALID_PARAMETER;
    client->ops = nullptr;
    client->context = nullptr;
    if (!socketPath || !applicationName || !ValidName(applicationName))
        return STATUS_INVALID_PARAMETER;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t pathLength = std::strlen(socketPath);
    if (pathLength == 0)
        return STATUS_INVALID_PARAMETER;
    if (pathLength >= sizeof address.sun_path)
        return STATUS_NAME_TOO_LONG;
    std::memcpy(address.sun_path, socketPath, pathLength);
    if (!TrustedDirectory(socketPath))
        return STATUS_ACCESS_DENIED;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ConnectError(errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        NTSTATUS status = ConnectError(errno);
        close(fd);
        return status;
    }
    if (!TrustedServer(fd)) {
        close(fd);
        return STATUS_ACCESS_DENIED;
    }
    if (!remote::SetNonBlocking(fd)) {
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = Handshake(fd, applicationName);
    auto* remote = NT_SUCCESS(status) ? new (std::nothrow) RemoteClient : nullptr;
    if (NT_SUCCESS(status) && !remote)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        close(fd);
        return status;
    }
    remote->fd = fd;
    client->ops = &kRemoteOps;
    client->context = remote;
    return STATUS_SUCCESS;
}

NTSTATUS UcConnectRemote(const char* socketPath, UserClient* client)
{
    char name[remote::kMaxApplicationName + 1];
    ProgramName(name);
    return UcConnectRemoteNamed(socketPath, name, client);
}
