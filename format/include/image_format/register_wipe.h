// Clears what a computation on secrets leaves behind outside its buffers: the vector registers
// (which a signal or the dynamic linker's resolver saves on the stack) and the stack below the
// caller, where the callee's locals stay after the buffers that held the secrets are wiped.
#pragma once

namespace veldractl {

// Zeroes every vector register the processor has (SSE, AVX, AVX-512): cipher::WipeVectorRegisters,
// the one the crypto service uses too.
void WipeVectorRegisters();

// Zeroes the stack below the caller's frame, where the functions it called (the key
// derivation's internal state among them) left their locals.
void WipeStackBelow();

// Both of the above: called where a computation on secrets has returned.
inline void WipeSecretResidue()
{
    WipeVectorRegisters();
    WipeStackBelow();
}

}  // namespace veldractl
