// The library's side of the cipher seam: the process heap.
#include <cstdlib>

#include "cipher/platform.h"

namespace cipher {

void* SessionAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void SessionFree(void* block) { std::free(block); }

}  // namespace cipher
