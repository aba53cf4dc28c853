/*
 * Overwrites vector registers and 32 KiB of stack, using wipes the compiler may not drop.
 */
#include "image_format/register_wipe.h"

#include <sodium.h>

#include "cipher/wipe.h"

namespace veldractl {

void WipeVectorRegisters() { cipher::WipeVectorRegisters(); }

// Inlined, the array would lie in the caller's own frame instead of below it.
__attribute__((noinline)) void WipeStackBelow()
{
    unsigned char area[32 * 1024];
    sodium_memzero(area, sizeof area);
}

}  // namespace veldractl
