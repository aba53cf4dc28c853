// What differs between the crypto service driver and the user-mode library, for the shared
// cipher code. Each deliverable links exactly one implementation of these functions:
// the driver takes non-paged pool with tag "EFS2", zero-filled; the library takes the process
// heap, not cleared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cipher {

// Memory for sessions, key copies and the engines' temporary tables. Null when memory is short.
void* SessionAlloc(uint32_t size);
// Releases a block from SessionAlloc; null does nothing.
void SessionFree(void* block);

}  // namespace cipher
