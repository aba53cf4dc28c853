// Whole-message reads and writes on a non-blocking stream socket, with deadlines and an
// optional wake descriptor that, once readable, makes every wait give up.
#pragma once

#include <cstddef>
#include <sys/uio.h>

namespace remote {

enum IoResult {
    kIoOk,
    kIoClosed,  // the peer closed before the first byte
    kIoShort,   // the peer closed in the middle of the message
    kIoTimeout,
    kIoStopped,  // the wake descriptor became readable
    kIoFailed,
};

constexpr int kWaitForever = -1;

// Reads exactly length bytes: the first may take up to firstWaitMs, the whole rest of the
// message must arrive within restMs after it. wakeFd may be -1.
IoResult ReadExact(int fd, void* buffer, size_t length, int firstWaitMs, int restMs, int wakeFd);
// Writes all length bytes within timeoutMs; never raises SIGPIPE.
IoResult WriteAll(int fd, const void* buffer, size_t length, int timeoutMs, int wakeFd);
// The same for the parts one after the other, in as few calls as the socket takes: a message's
// head and data arrive together, so the reader wakes once. Advances the parts as they go.
IoResult WriteAllParts(int fd, iovec* parts, int count, int timeoutMs, int wakeFd);
// Reads and throws away length bytes within timeoutMs.
IoResult Discard(int fd, size_t length, int timeoutMs, int wakeFd);

// Waits up to timeoutMs (kWaitForever: no limit) until fd has something to read or has closed.
IoResult WaitReadable(int fd, int timeoutMs, int wakeFd);

bool SetNonBlocking(int fd);

}  // namespace remote
