// The library's side of the cipher seam: the process heap and no traces.
#include <cstdlib>

#include "cipher/platform.h"

namespace cipher {

void* SessionAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void SessionFree(void* block) { std::free(block); }
void SessionTrace(const char*, ...) {}

}  // namespace cipher
