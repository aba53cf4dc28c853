// The wire format between a remote user-mode client and the server that runs its calls in the
// executive. Every field is little-endian at a fixed offset; records are built and read byte by
// byte, never by copying structures, so the format does not depend on the host's layout.
//
// A connection starts with a hello in each direction, then carries one request and one reply
// at a time: the reply echoes the request's id and op. Every length is explicit and bounded
// before anything is allocated for it. docs/client-protocol.md describes the same format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/little_endian.h"

namespace remote {

constexpr uint32_t kHelloMagic = 0x4F4C4556;    // "VELO"
constexpr uint32_t kRequestMagic = 0x51524C56;  // "VLRQ"
constexpr uint32_t kReplyMagic = 0x50524C56;    // "VLRP"
constexpr uint16_t kVersion = 1;

// Hard limits: a message that exceeds one is refused and ends the connection.
constexpr uint32_t kMaxBuffer = 64u << 20;       // one input, output, read or write buffer
constexpr uint32_t kMaxDeviceNameBytes = 65534;  // UTF-16LE device name of an open
constexpr uint32_t kMaxApplicationName = 64;     // bytes of the application name in the hello

// Client -> server hello: magic, version, application name length; the name follows.
constexpr size_t kHelloSize = 16;
// Server -> client hello: magic, version, status, the buffer limit and the identity assigned.
constexpr size_t kHelloReplySize = 24;
constexpr size_t kRequestSize = 48;
constexpr size_t kReplySize = 32;

enum Op : uint16_t {
    kOpOpen = 1,
    kOpDeviceIoControl = 2,
    kOpRead = 3,
    kOpWrite = 4,
    kOpClose = 5,
    kOpDisconnect = 6,
    kOpFlush = 7,
    // Only in replies: the server refused the message and closes the connection.
    kOpRefused = 0xFFFF,
};

// Request flags: which of the caller's pointers were non-null (a zero-length buffer may still
// be present, and drivers of METHOD_NEITHER requests see the difference).
constexpr uint16_t kFlagInputPresent = 1;
constexpr uint16_t kFlagOutputPresent = 2;
constexpr uint16_t kKnownFlags = kFlagInputPresent | kFlagOutputPresent;

struct Hello {
    uint32_t magic;
    uint16_t version;
    uint32_t nameLength;
};

struct HelloReply {
    uint32_t magic;
    uint16_t version;
    int32_t status;
    uint32_t maxBuffer;
    uint32_t uid;
    uint32_t gid;
};

// inLength bytes of input follow the header (the device name of an open, the input of a
// device-control request, the data of a write), then outSent bytes of the caller's output
// buffer (device-control requests other than METHOD_BUFFERED send it whole).
struct Request {
    uint32_t id;
    uint16_t op;
    uint16_t flags;
    uint32_t handle;
    uint32_t code;   // device-control code; desired access of an open
    uint32_t share;  // share access of an open
    uint32_t inLength;
    uint32_t outLength;  // output length of a device-control request, length of a read
    uint32_t outSent;
    int64_t offset;  // byte offset of a read or write
};

// dataLength bytes follow: the output of a device-control request or the bytes read.
struct Reply {
    uint32_t id;
    uint16_t op;
    int32_t status;
    uint32_t information;  // returned / transferred
    uint32_t handle;       // the new handle of an open
    uint32_t dataLength;
};

using little_endian::Get16;
using little_endian::Get32;
using little_endian::Get64;
using little_endian::Put16;
using little_endian::Put32;
using little_endian::Put64;

inline void EncodeHello(const Hello& h, uint8_t* p)
{
    Put32(p, h.magic);
    Put16(p + 4, h.version);
    Put16(p + 6, 0);
    Put32(p + 8, h.nameLength);
    Put32(p + 12, 0);
}
// False when a reserved field is not zero.
inline bool DecodeHello(const uint8_t* p, Hello* h)
{
    h->magic = Get32(p);
    h->version = Get16(p + 4);
    h->nameLength = Get32(p + 8);
    return Get16(p + 6) == 0 && Get32(p + 12) == 0;
}

inline void EncodeHelloReply(const HelloReply& h, uint8_t* p)
{
    Put32(p, h.magic);
    Put16(p + 4, h.version);
    Put16(p + 6, 0);
    Put32(p + 8, static_cast<uint32_t>(h.status));
    Put32(p + 12, h.maxBuffer);
    Put32(p + 16, h.uid);
    Put32(p + 20, h.gid);
}
inline void DecodeHelloReply(const uint8_t* p, HelloReply* h)
{
    h->magic = Get32(p);
    h->version = Get16(p + 4);
    h->status = static_cast<int32_t>(Get32(p + 8));
    h->maxBuffer = Get32(p + 12);
    h->uid = Get32(p + 16);
    h->gid = Get32(p + 20);
}

inline void EncodeRequest(const Request& r, uint8_t* p)
{
    Put32(p, kRequestMagic);
    Put32(p + 4, r.id);
    Put16(p + 8, r.op);
    Put16(p + 10, r.flags);
    Put32(p + 12, r.handle);
    Put32(p + 16, r.code);
    Put32(p + 20, r.share);
    Put32(p + 24, r.inLength);
    Put32(p + 28, r.outLength);
    Put32(p + 32, r.outSent);
    Put32(p + 36, 0);
    Put64(p + 40, static_cast<uint64_t>(r.offset));
}
// False when the magic or a reserved field is wrong.
inline bool DecodeRequest(const uint8_t* p, Request* r)
{
    r->id = Get32(p + 4);
    r->op = Get16(p + 8);
    r->flags = Get16(p + 10);
    r->handle = Get32(p + 12);
    r->code = Get32(p + 16);
    r->share = Get32(p + 20);
    r->inLength = Get32(p + 24);
    r->outLength = Get32(p + 28);
    r->outSent = Get32(p + 32);
    r->offset = static_cast<int64_t>(Get64(p + 40));
    return Get32(p) == kRequestMagic && Get32(p + 36) == 0;
}

inline void EncodeReply(const Reply& r, uint8_t* p)
{
    Put32(p, kReplyMagic);
    Put32(p + 4, r.id);
    Put16(p + 8, r.op);
    Put16(p + 10, 0);
    Put32(p + 12, static_cast<uint32_t>(r.status));
    Put32(p + 16, r.information);
    Put32(p + 20, r.handle);
    Put32(p + 24, r.dataLength);
    Put32(p + 28, 0);
}
// False when the magic or a reserved field is wrong.
inline bool DecodeReply(const uint8_t* p, Reply* r)
{
    r->id = Get32(p + 4);
    r->op = Get16(p + 8);
    r->status = static_cast<int32_t>(Get32(p + 12));
    r->information = Get32(p + 16);
    r->handle = Get32(p + 20);
    r->dataLength = Get32(p + 24);
    return Get32(p) == kReplyMagic && Get16(p + 10) == 0 && Get32(p + 28) == 0;
}

// The transfer method of a device-control code, from its two low bits.
constexpr uint32_t kMethodBuffered = 0;
inline uint32_t MethodOf(uint32_t code) { return code & 3; }

}  // namespace remote

namespace remote {
// Hello status for a client that speaks another version of the format.
constexpr int32_t kStatusRevisionMismatch = static_cast<int32_t>(0xC0000059u);
}  // namespace remote
