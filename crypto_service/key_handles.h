// Key handles: 32-bit values that are unique for the life of the driver, never 0, and not
// guessable from the ones a client has seen.
#pragma once

#include <cstdint>

// Draws the secret of the handle permutation; false when no random bytes could be had.
bool InitKeyHandles();
// The next handle: a keyed permutation of a counter, so no value comes twice.
uint32_t NextKeyHandle();
