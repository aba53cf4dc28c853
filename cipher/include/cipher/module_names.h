// The module names through which both loaders hand out modules, in the order of the crypto
// service's algorithm numbers, with the cipher module each name selects.
#pragma once

#include <cstdint>

#include "cipher/module.h"

namespace cipher {

// A transform of whole blocks in place with a repeating mask: the same bytes as XORing the
// mask, repeated every maskBytes bytes, into the data and then encrypting (or decrypting and
// then XORing), where a module can do both in one pass.
using MaskedTransform = void (*)(void* session, const unsigned char* mask, uint32_t maskBytes, unsigned char* data,
                                 uint32_t length);

// What a caller may rely on beyond the five operations.
struct ModuleTraits {
    // The module's calls only read the session (no working state in it), so calls on one
    // session may overlap; otherwise callers that share a session serialise its calls.
    bool callsMayOverlap;
    // A call over a buffer gives the same bytes as separate calls over its parts whenever
    // every part but the last is a multiple of this many bytes; 0 when the transform depends
    // on where a call starts or ends (a stream restarting per call, a step over the last bytes).
    uint32_t cutUnit;
    // The masked transforms, or null when the module has none.
    MaskedTransform encryptMasked;
    MaskedTransform decryptMasked;
};

struct ModuleName {
    const char* name;      // compared without regard to case
    const char* numbered;  // the crypto service's spelling when it selects by algorithm number
    // The cipher module behind the name; null for the pass-through and XOR modules, which only
    // the crypto service has and supplies itself (with their traits), and for a name that
    // selects no module.
    const CryptoModule* module;
    ModuleTraits traits;
};

constexpr uint32_t kAlgorithmCount = 8;

// Entry i is algorithm number i: 0 pass-through, 1 RC4, 2 AES, 3 Twofish, 4 Blowfish,
// 5 none, 6 Triple DES, 7 XOR.
extern const ModuleName kModuleNames[kAlgorithmCount];

}  // namespace cipher
