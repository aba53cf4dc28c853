// Overwriting key material in a way the compiler cannot drop.
#pragma once

#include <cstddef>

namespace cipher {

// Fills n bytes at p with value; the stores are kept even when p is about to be released.
void SecureWipe(void* p, size_t n, unsigned char value);

}  // namespace cipher
