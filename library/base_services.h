// The platform services the library stands on: a yield of the processor between self-test
// checks, a millisecond tick count for the random generator, and the thread's error value.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdint>

namespace maelis {

// Gives up the rest of the time slice (Sleep(0)).
inline void YieldProcessor() { sched_yield(); }

// Milliseconds of the monotonic clock, wrapping modulo 2^32 (GetTickCount). Defined in
// tick_count.cpp; test programs that link the library's objects bring their own clock.
uint32_t TickCount();

// The thread's last-error value (GetLastError / SetLastError).
inline int LastError() { return errno; }
inline void SetLastError(int value) { errno = value; }

}  // namespace maelis
