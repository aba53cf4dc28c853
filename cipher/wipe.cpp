#include "cipher/wipe.h"

#include <cstring>

namespace cipher {

void SecureWipe(void* p, size_t n, unsigned char value)
{
    if (!p || n == 0)
        return;
    std::memset(p, value, n);
    // The barrier tells the compiler the memory is read afterwards, so the memset stays.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace cipher
