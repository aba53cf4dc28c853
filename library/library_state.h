// The library state word: whether the self-tests passed, decided once per process.
#pragma once

#include <cstdint>

namespace maelis {

constexpr int32_t kStateUntested = -1;
constexpr int32_t kStatePassed = 0;
constexpr int32_t kStateFailed = 1;

}  // namespace maelis

// 0 when the self-tests passed, 1 when one failed; runs them first while still untested.
int GetSecureLibraryState();

// A fresh run of the SHA-1, Triple DES and AES tests: 1 when all pass, else 0. The state word
// is neither read nor changed.
extern "C" uint8_t AreTestsPassed();
