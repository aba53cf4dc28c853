// One request: its header checked against the rules of its op before anything is allocated,
// its payload read; later the call made through the in-process client, and the reply sent with
// exactly the bytes the caller's buffer gets back.
#include <string.h>

#include <cstring>
#include <new>

#include "kernel/request_trace.h"
#include "remote_protocol.h"
#include "server_state.h"
#include "socket_io.h"

namespace remote {
namespace {

bool Has(const Request& r, uint16_t flag) { return (r.flags & flag) != 0; }

// STATUS_SUCCESS for a well-formed request; otherwise the status of the refusal.
NTSTATUS Check(const Request& r)
{
    if (r.flags & ~kKnownFlags)
        return STATUS_INVALID_PARAMETER;
    bool ok = false;
    switch (r.op) {
    case kOpOpen:
        ok = r.flags == kFlagInputPresent && r.handle == 0 && r.inLength <= kMaxDeviceNameBytes &&
             r.inLength % 2 == 0 && r.outLength == 0 && r.outSent == 0 && r.offset == 0;
        break;
    case kOpDeviceIoControl:
        ok = r.inLength <= kMaxBuffer && r.outLength <= kMaxBuffer && (Has(r, kFlagInputPresent) || !r.inLength) &&
             (Has(r, kFlagOutputPresent) || !r.outLength) &&
             r.outSent == (MethodOf(r.code) == kMethodBuffered ? 0 : r.outLength) && r.share == 0 && r.offset == 0;
        break;
    case kOpRead:
        ok = !Has(r, kFlagInputPresent) && r.inLength == 0 && r.outLength <= kMaxBuffer &&
             (Has(r, kFlagOutputPresent) || !r.outLength) && r.outSent == 0 && r.code == 0 && r.share == 0;
        break;
    case kOpWrite:
        ok = !Has(r, kFlagOutputPresent) && r.inLength <= kMaxBuffer && (Has(r, kFlagInputPresent) || !r.inLength) &&
             r.outLength == 0 && r.outSent == 0 && r.code == 0 && r.share == 0;
        break;
    case kOpClose:
    case kOpFlush:
    case kOpDisconnect:
        ok = r.flags == 0 && r.code == 0 && r.share == 0 && r.inLength == 0 && r.outLength == 0 && r.outSent == 0 &&
             r.offset == 0 && (r.op != kOpDisconnect || r.handle == 0);
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The request's buffers on this side; a present buffer of length zero still has an address.
// Both are wiped before release: a create-key request and its reply carry key material.
struct Buffers {
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    uint8_t emptyIn = 0;
    uint8_t emptyOut = 0;
    ~Buffers()
    {
        // explicit_bzero, as everywhere in the executive: its stores stay although the
        // buffers are released right after.
        if (in)
            explicit_bzero(in, inSize);
        if (out)
            explicit_bzero(out, outSize);
        delete[] in;
        delete[] out;
    }
    void* Input(const Request& r) { return Has(r, kFlagInputPresent) ? (in ? in : &emptyIn) : nullptr; }
    void* Output(const Request& r) { return Has(r, kFlagOutputPresent) ? (out ? out : &emptyOut) : nullptr; }
};

bool SendReply(Connection* c, const Reply& reply, const void* data)
{
    int timeout = static_cast<int>(c->server->options.messageTimeoutMs);
    uint8_t head[kReplySize];
    EncodeReply(reply, head);
    iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(data), reply.dataLength}};
    std::lock_guard<std::mutex> guard(c->sendLock);
    return WriteAllParts(c->fd, parts, reply.dataLength ? 2 : 1, timeout, c->server->wakeRead) == kIoOk;
}

// A payload that stops short ends the connection; one that stalls is refused first.
bool ReadPayload(Connection* c, uint8_t* buffer, uint32_t length, uint32_t id)
{
    if (!length)
        return true;
    int timeout = static_cast<int>(c->server->options.messageTimeoutMs);
    IoResult got = ReadExact(c->fd, buffer, length, timeout, timeout, c->server->wakeRead);
    if (got == kIoTimeout)
        SendRefusal(c, id, STATUS_TIMEOUT);
    else if (got != kIoOk && got != kIoStopped)
        c->server->protocolErrors++;
    return got == kIoOk;
}

const char* OpName(uint16_t op)
{
    switch (op) {
    case kOpOpen:
        return "open";
    case kOpDeviceIoControl:
        return "device-control";
    case kOpRead:
        return "read";
    case kOpWrite:
        return "write";
    case kOpClose:
        return "close";
    case kOpFlush:
        return "flush";
    default:
        return "disconnect";
    }
}

uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Overwrites the stack that a call below the caller's frame used. Device-control requests carry
// key records, and the drivers' copies of them (and the vector registers that the dynamic
// linker saves there) would otherwise stay in this thread's stack after the request.
__attribute__((noinline)) void WipeStackBelow()
{
    unsigned char area[32 * 1024];
    explicit_bzero(area, sizeof area);
}

// Makes the call; fills the reply and says how many bytes of the output go back.
void Execute(const UserClient& client, const Request& r, Buffers* b, Reply* reply, bool* disconnected)
{
    switch (r.op) {
    case kOpOpen: {
        uint32_t units = r.inLength / 2;
        auto* name = new (std::nothrow) char16_t[units + 1];
        if (!name) {
            reply->status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        for (uint32_t i = 0; i < units; ++i)
            name[i] = static_cast<char16_t>(Get16(b->in + 2 * i));
        name[units] = 0;
        UcHandle handle = 0;
        reply->status = UcOpen(client, name, r.code, r.share, &handle);
        reply->handle = handle;
        delete[] name;
        return;
    }
    case kOpDeviceIoControl: {
        ULONG returned = 0;
        reply->status =
            UcDeviceIoControl(client, r.handle, r.code, b->Input(r), r.inLength, b->Output(r), r.outLength, &returned);
        reply->information = returned;
        // Buffered output comes back as the executive copies it: the reported count, at most
        // the buffer, nothing on error. Other methods gave the driver the buffer itself.
        if (MethodOf(r.code) == kMethodBuffered)
            reply->dataLength = NT_ERROR(reply->status) ? 0 : Smaller(returned, r.outLength);
        else
            reply->dataLength = r.outLength;
        return;
    }
    case kOpRead: {
        ULONG transferred = 0;
        reply->status = UcRead(client, r.handle, b->Output(r), r.outLength, r.offset, &transferred);
        reply->information = transferred;
        reply->dataLength = NT_ERROR(reply->status) ? 0 : Smaller(transferred, r.outLength);
        return;
    }
    case kOpWrite: {
        ULONG transferred = 0;
        reply->status = UcWrite(client, r.handle, b->Input(r), r.inLength, r.offset, &transferred);
        reply->information = transferred;
        return;
    }
    case kOpClose:
        reply->status = UcClose(client, r.handle);
        return;
    case kOpFlush:
        reply->status = UcFlush(client, r.handle);
        return;
    case kOpDisconnect:
        UcDisconnect(client);
        *disconnected = true;
        reply->status = STATUS_SUCCESS;
        return;
    }
}

}  // namespace

// A request read whole: its payload in hand and its share of the budget held until it ends.
struct ReceivedRequest {
    Request r{};
    Buffers b;
    VrServer* server = nullptr;
    uint64_t budget = 0;
    ~ReceivedRequest()
    {
        if (budget)
            ReleaseBuffers(server, budget);
    }
};

void ReceivedRequestDeleter::operator()(ReceivedRequest* request) const { delete request; }

const Request& RequestOf(const ReceivedRequest* request) { return request->r; }

bool ReceiveRequest(Connection* c, const Request& r, ReceivedPtr* out)
{
    out->reset();
    NTSTATUS violation = Check(r);
    if (!NT_SUCCESS(violation)) {
        SendRefusal(c, r.id, violation);
        return false;
    }
    int timeout = static_cast<int>(c->server->options.messageTimeoutMs);
    int wake = c->server->wakeRead;
    Reply reply{};
    reply.id = r.id;
    reply.op = r.op;
    // Reads return into a zeroed buffer: the caller's old content is not sent for them.
    uint32_t outSize = (r.op == kOpDeviceIoControl || r.op == kOpRead) ? r.outLength : 0;
    // The payload counts against the server's budget, so that many connections sending
    // large messages at once cannot take all memory: a request that does not fit within half
    // the message time-out (before a stalled sender's own time-out gives its share back) is
    // answered STATUS_INSUFFICIENT_RESOURCES.
    uint64_t budget = static_cast<uint64_t>(r.inLength) + outSize;
    if (budget && !ReserveBuffers(c->server, budget, timeout / 2)) {
        if (Discard(c->fd, static_cast<size_t>(r.inLength) + r.outSent, timeout, wake) != kIoOk)
            return false;
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return SendReply(c, reply, nullptr);
    }
    ReceivedPtr held(new (std::nothrow) ReceivedRequest);
    if (!held) {
        if (budget)
            ReleaseBuffers(c->server, budget);
        if (Discard(c->fd, static_cast<size_t>(r.inLength) + r.outSent, timeout, wake) != kIoOk)
            return false;
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return SendReply(c, reply, nullptr);
    }
    held->r = r;
    held->server = c->server;
    held->budget = budget;
    Buffers& b = held->b;
    b.in = r.inLength ? new (std::nothrow) uint8_t[r.inLength] : nullptr;
    b.out = outSize ? new (std::nothrow) uint8_t[outSize]() : nullptr;
    b.inSize = b.in ? r.inLength : 0;
    b.outSize = b.out ? outSize : 0;
    if ((r.inLength && !b.in) || (outSize && !b.out)) {
        // The payload is read past so that the connection stays in step.
        if (Discard(c->fd, static_cast<size_t>(r.inLength) + r.outSent, timeout, wake) != kIoOk)
            return false;
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return SendReply(c, reply, nullptr);
    }
    if (!ReadPayload(c, b.in, r.inLength, r.id) || !ReadPayload(c, b.out, r.outSent, r.id))
        return false;
    *out = std::move(held);
    return true;
}

bool RunRequest(Connection* c, const UserClient& client, ReceivedRequest* request, bool* disconnected)
{
    const Request& r = request->r;
    Buffers& b = request->b;
    Reply reply{};
    reply.id = r.id;
    reply.op = r.op;
    const VrCallObserver* observer = c->server->options.observer;
    NTSTATUS allowed = STATUS_SUCCESS;
    if (r.op == kOpDeviceIoControl && observer && observer->before)
        allowed = observer->before(observer->context, c->number, c->identity, r.code, b.Input(r), r.inLength);
    if (NT_SUCCESS(allowed)) {
        // The packets the call builds on this thread carry the request's id.
        ULONGLONG traceId = c->number << 32 | r.id;
        ULONGLONG outer = 0;
        if (KsTracingRequests()) [[unlikely]] {
            outer = KsExchangeThreadRequestId(traceId);
            KsTraceRequest(traceId, "remote", "%s handle %u offset %lld length %u", OpName(r.op), r.handle,
                           static_cast<long long>(r.offset), r.op == kOpRead ? r.outLength : r.inLength);
        }
        Execute(client, r, &b, &reply, disconnected);
        if (KsTracingRequests()) [[unlikely]]
            KsExchangeThreadRequestId(outer);
        if (r.op == kOpOpen && NT_SUCCESS(reply.status))
            c->openHandles++;
        else if (r.op == kOpClose && NT_SUCCESS(reply.status) && c->openHandles)
            c->openHandles--;
    } else
        reply.status = allowed;
    if (r.op == kOpDeviceIoControl && NT_SUCCESS(allowed) && observer && observer->after)
        observer->after(observer->context, c->number, c->identity, r.code, b.Input(r), r.inLength, b.Output(r),
                        r.outLength, reply.information, reply.status);
    if (r.op == kOpDeviceIoControl)
        WipeStackBelow();
    return SendReply(c, reply, b.out);
}

}  // namespace remote
