// Overwriting key material in a way the compiler cannot drop: in memory, and in the vector
// registers that a computation on it leaves behind.
#pragma once

#include <cstddef>

namespace cipher {

// Fills n bytes at p with value; the stores are kept even when p is about to be released.
void SecureWipe(void* p, size_t n, unsigned char value);

// Zeroes every vector register the processor has (SSE, AVX, AVX-512). A copy, a whitening
// XOR or a key schedule leaves its last lanes in them after the buffers are wiped, and the
// thread keeps them until some code overwrites them; meanwhile whatever saves the vector state
// on the thread's stack (the dynamic linker's lazy binding, a signal, the state a new thread
// inherits) puts the key material there. Called where such a computation has returned.
void WipeVectorRegisters();

}  // namespace cipher
