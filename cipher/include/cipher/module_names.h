// The module names through which both loaders hand out modules, in the order of the crypto
// service's algorithm numbers, with the cipher module each name selects.
#pragma once

#include <cstdint>

#include "cipher/module.h"

namespace cipher {

struct ModuleName {
    const char* name;      // compared without regard to case
    const char* numbered;  // the crypto service's spelling when it selects by algorithm number
    // The cipher module behind the name; null for the pass-through and XOR modules, which only
    // the crypto service has and supplies itself, and for a name that selects no module.
    const CryptoModule* module;
    // The module's calls only read the session (no working state in it), so calls on one
    // session may overlap; otherwise callers that share a session serialise its calls.
    bool callsMayOverlap;
};

constexpr uint32_t kAlgorithmCount = 8;

// Entry i is algorithm number i: 0 pass-through, 1 RC4, 2 AES, 3 Twofish, 4 Blowfish,
// 5 none, 6 Triple DES, 7 XOR.
extern const ModuleName kModuleNames[kAlgorithmCount];

}  // namespace cipher
