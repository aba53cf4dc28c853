/*
 * Maps cipher names to algorithm numbers and back, and derives from a number what a new key or
 * image needs. Names and insecurity come from the table kCiphers, while tweaking and sealing are
 * asked of korrin's predicates, which do not consult it. A number without a row is no error: it is
 * named "unknown" and does not count as insecure.
 */
#include "verbs/cipher_names.h"

#include <cstring>

#include "image_format/image_layout.h"
#include "korrin/protocol.h"

namespace veldractl {
namespace {

struct CipherEntry {
    const char* name;
    int32_t algorithm;
    const char* weakness;  // why it keeps nothing secret; null for a real cipher
};

// A weakness text does two jobs: it makes InsecureCipherRefusal refuse the row's cipher, and it is
// printed there in parentheses.
constexpr CipherEntry kCiphers[] = {
    {"aes-xts", korrin::kAesXts, nullptr},
    {"twofish-xts", korrin::kTwofishXts, nullptr},
    {"aes-xts+integrity", korrin::kAesXtsSealed, nullptr},
    {"twofish-xts+integrity", korrin::kTwofishXtsSealed, nullptr},
    {"aes-xts+integrity-v2", korrin::kAesXtsPolySealed, nullptr},
    {"twofish-xts+integrity-v2", korrin::kTwofishXtsPolySealed, nullptr},
    {"aes", 2, nullptr},
    {"twofish", 3, nullptr},
    {"blowfish", 4, nullptr},
    {"3des", 6, nullptr},
    {"rc4", 1, "every sector uses the same key stream"},
    {"xor", 7, "every sector uses the same key stream"},
    {"none", 0, "it only whitens, with no cipher"},
};

// The first matching row wins, so a second name for the same number would be accepted as input but
// never printed.
const CipherEntry* Find(int32_t algorithm)
{
    for (const CipherEntry& c : kCiphers)
        if (c.algorithm == algorithm)
            return &c;
    return nullptr;
}

}  // namespace

bool CipherFromName(const char* name, int32_t* algorithm)
{
    // The match is exact, including case, and *algorithm is untouched when no name fits.
    for (const CipherEntry& c : kCiphers)
        if (std::strcmp(c.name, name) == 0) {
            *algorithm = c.algorithm;
            return true;
        }
    return false;
}

const char* CipherName(int32_t algorithm)
{
    const CipherEntry* c = Find(algorithm);
    return c ? c->name : "unknown";
}

bool CipherIsInsecure(int32_t algorithm)
{
    const CipherEntry* c = Find(algorithm);
    return c && c->weakness;
}

const char* InsecureCipherReason(int32_t algorithm)
{
    const CipherEntry* c = Find(algorithm);
    return c && c->weakness ? c->weakness : "";
}

std::string InsecureCipherRefusal(int32_t algorithm, bool allowed)
{
    // For 7 without permission the text begins "cipher 'xor' does not keep data secret (every
    // sector uses the same key stream)".
    if (!CipherIsInsecure(algorithm) || allowed)
        return "";
    return std::string("cipher '") + CipherName(algorithm) + "' does not keep data secret (" +
           InsecureCipherReason(algorithm) + "); use aes-xts or twofish-xts, or pass --insecure-cipher";
}

// Written by hand, not built from kCiphers, so a new row there does not show up here by itself.
const char* CipherChoices() { return "aes-xts|twofish-xts|aes|twofish|blowfish|3des|rc4|xor|none"; }

// Sealed ciphers count as tweaked, so CipherKeyLength and NewImageDataOffset treat them like plain
// XTS.
bool CipherIsTweaked(int32_t algorithm)
{
    return korrin::IsTweakedAlgorithm(algorithm) || korrin::IsSealedAlgorithm(algorithm);
}

bool CipherIsSealed(int32_t algorithm) { return korrin::IsSealedAlgorithm(algorithm); }

// Picks the forms named "+integrity-v2", not "+integrity". A cipher that is already sealed returns
// false and leaves *sealed unchanged.
bool SealedAlgorithmOf(int32_t algorithm, int32_t* sealed)
{
    if (algorithm != korrin::kAesXts && algorithm != korrin::kTwofishXts)
        return false;
    *sealed = algorithm == korrin::kAesXts ? korrin::kAesXtsPolySealed : korrin::kTwofishXtsPolySealed;
    return true;
}

uint32_t CipherKeyLength(int32_t algorithm) { return CipherIsTweaked(algorithm) ? korrin::kTweakedKeyLength + 1 : 63; }

uint32_t NewImageDataOffset(int32_t algorithm)
{
    return CipherIsTweaked(algorithm) ? kAlignedDataOffset : kDefaultDataOffset;
}

}  // namespace veldractl
