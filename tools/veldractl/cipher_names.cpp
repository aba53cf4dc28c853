/*
 * Translates cipher names to algorithm numbers and back by scanning one table, so the two
 * directions cannot disagree. The insecure check and the choices string are written out by hand
 * and have to be kept in step with that table.
 */
#include "cipher_names.h"

#include <cstring>

namespace veldractl {
namespace {

struct CipherEntry {
    const char* name;
    int32_t algorithm;
};

constexpr CipherEntry kCiphers[] = {
    {"aes", 2}, {"twofish", 3}, {"blowfish", 4}, {"3des", 6}, {"rc4", 1}, {"xor", 7}, {"none", 0},
};

}  // namespace

// An unknown name leaves *algorithm untouched.
bool CipherFromName(const char* name, int32_t* algorithm)
{
    for (const CipherEntry& c : kCiphers)
        if (std::strcmp(c.name, name) == 0) {
            *algorithm = c.algorithm;
            return true;
        }
    return false;
}

const char* CipherName(int32_t algorithm)
{
    for (const CipherEntry& c : kCiphers)
        if (c.algorithm == algorithm)
            return c.name;
    return "unknown";
}

bool InsecureCipher(int32_t algorithm) { return algorithm == 0 || algorithm == 1 || algorithm == 7; }

const char* CipherChoices() { return "aes|twofish|blowfish|3des|rc4|xor|none"; }

}  // namespace veldractl
