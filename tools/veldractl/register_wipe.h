// Clears what a computation on secrets leaves in the vector registers. The dynamic linker saves
// them on the stack whenever it resolves a symbol (and so does a signal), where they would stay
// after the buffers that held the secrets are wiped.
#pragma once

namespace veldractl {

// Zeroes every vector register the processor has (SSE, AVX, AVX-512).
void WipeVectorRegisters();

}  // namespace veldractl
