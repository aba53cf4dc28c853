// The NBD protocol's numbers (fixed newstyle handshake, simple replies) and the big-endian
// fields and whole-message socket I/O of the host's NBD server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>

namespace hostnbd {

constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;     // "NBDMAGIC"
constexpr uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
constexpr uint64_t kOptionReplyMagic = 0x3e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;

// Handshake flags (server) and client flags.
constexpr uint16_t kFlagFixedNewstyle = 1 << 0;
constexpr uint16_t kFlagNoZeroes = 1 << 1;
constexpr uint32_t kClientFixedNewstyle = 1 << 0;
constexpr uint32_t kClientNoZeroes = 1 << 1;

// Options.
constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptList = 3;
constexpr uint32_t kOptInfo = 6;
constexpr uint32_t kOptGo = 7;

// Option replies.
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001u;
constexpr uint32_t kRepErrPolicy = 0x80000002u;
constexpr uint32_t kRepErrInvalid = 0x80000003u;
constexpr uint32_t kRepErrUnknown = 0x80000006u;
constexpr uint32_t kRepErrTooBig = 0x80000009u;

// Information kinds of NBD_OPT_INFO and NBD_OPT_GO.
constexpr uint16_t kInfoExport = 0;
constexpr uint16_t kInfoBlockSize = 3;

// Transmission flags.
constexpr uint16_t kTxHasFlags = 1 << 0;
constexpr uint16_t kTxReadOnly = 1 << 1;
constexpr uint16_t kTxSendFlush = 1 << 2;
constexpr uint16_t kTxSendFua = 1 << 3;
constexpr uint16_t kTxSendTrim = 1 << 5;
constexpr uint16_t kTxSendWriteZeroes = 1 << 6;
constexpr uint16_t kTxCanMultiConn = 1 << 8;

// Commands and their flags.
constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;
constexpr uint16_t kCmdTrim = 4;
constexpr uint16_t kCmdWriteZeroes = 6;
constexpr uint16_t kCmdFlagFua = 1 << 0;
constexpr uint16_t kCmdFlagNoHole = 1 << 1;
constexpr uint16_t kCmdFlagFastZero = 1 << 4;

constexpr size_t kRequestBytes = 28;
constexpr size_t kSimpleReplyBytes = 16;

// Block sizes every export advertises; a request outside them is refused with EINVAL.
constexpr uint32_t kMinimumBlock = 512;
constexpr uint32_t kPreferredBlock = 4096;
constexpr uint32_t kMaximumBlock = 32u << 20;

// The error values of replies (as Linux's errno values).
constexpr uint32_t kErrPerm = 1;
constexpr uint32_t kErrIo = 5;
constexpr uint32_t kErrNoMem = 12;
constexpr uint32_t kErrInval = 22;
constexpr uint32_t kErrNoSpc = 28;
constexpr uint32_t kErrOverflow = 75;
constexpr uint32_t kErrNotSup = 95;
constexpr uint32_t kErrShutdown = 108;

// The reply error value for an errno.
uint32_t WireError(int error);

inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

// A blocking socket read of exactly n bytes; false at the end of the stream or an error.
bool ReadFull(int fd, void* buffer, size_t n);
// Sends every byte of the parts (no SIGPIPE); false when the peer is gone.
bool WriteFull(int fd, iovec* parts, int count);
// Reads and drops n bytes.
bool Skip(int fd, uint64_t n);

// The server's greeting of the fixed newstyle handshake, and whether the client's flags in
// answer are ones this server knows (fixed newstyle, optionally no zeroes).
constexpr size_t kGreetingBytes = 18;
void PutGreeting(uint8_t* out);
bool KnownClientFlags(uint32_t flags);

// Sends one option reply of the handshake; SendError's data is a message for the client's user.
bool SendOptionReply(int fd, uint32_t option, uint32_t type, const void* data, uint32_t length);
bool SendError(int fd, uint32_t option, uint32_t type, const std::string& message);

}  // namespace hostnbd
