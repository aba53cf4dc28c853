// One connection's life: the hello, an executive process with the peer's identity, requests
// one at a time until the peer leaves, breaks the format or the server stops; then the
// process ends, which closes every handle it held.
#include <unistd.h>

#include "remote_protocol.h"
#include "server_state.h"
#include "socket_io.h"

namespace vr {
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
    WriteAll(c->fd, head, sizeof head, static_cast<int>(c->server->options.messageTimeoutMs), c->server->wakeRead);
}

void ServeConnection(Connection* c)
{
    VrServer* server = c->server;
    UserClient client{};
    bool greeted = Greet(c, &client);
    if (greeted) {
        int timeout = static_cast<int>(server->options.messageTimeoutMs);
        bool disconnected = false;
        for (;;) {
            uint8_t head[kRequestSize];
            // A connection that holds no handle may rest between messages up to the idle
            // time-out; one that holds a handle is in use (an NBD client between requests, a
            // tool with a disk open), and closing it would close its handles under it. A
            // message once begun must complete within the message time-out.
            IoResult got = WaitReadable(c->fd, static_cast<int>(server->options.idleTimeoutMs), server->wakeRead);
            if (got == kIoTimeout && c->openHandles)
                continue;
            if (got == kIoTimeout) {
                server->idleClosed++;
                break;
            }
            if (got == kIoOk)
                got = ReadExact(c->fd, head, sizeof head, timeout, timeout, server->wakeRead);
            if (got == kIoTimeout)
                SendRefusal(c, 0, STATUS_TIMEOUT);
            else if (got == kIoShort)
                server->protocolErrors++;
            if (got != kIoOk)
                break;
            Request request;
            if (!DecodeRequest(head, &request)) {
                SendRefusal(c, request.id, STATUS_INVALID_PARAMETER);
                break;
            }
            if (!HandleRequest(c, client, request, &disconnected) || disconnected)
                break;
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

}  // namespace vr
