// What differs between the crypto service driver and the user-mode library, for the shared
// cipher code. Each deliverable links exactly one implementation of these functions:
// the driver takes non-paged pool with tag "EFS2", zero-filled, and traces through DbgPrint;
// the library takes the process heap, not cleared, and traces nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cipher {

// Memory for sessions, working buffers and key copies. Null when memory is short.
void* SessionAlloc(uint32_t size);
// Releases a block from SessionAlloc; null does nothing.
void SessionFree(void* block);
// Trace line of the driver; the library drops it.
void SessionTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cipher
