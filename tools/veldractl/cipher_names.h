// The cipher names of the tool and the crypto service's algorithm numbers they stand for.
#pragma once

#include <cstdint>
#include <string>

namespace veldractl {

// Fills algorithm and returns true for a known name (aes, twofish, blowfish, 3des, rc4, xor, none).
bool CipherFromName(const char* name, int32_t* algorithm);
// The name of an algorithm number, or "unknown".
const char* CipherName(int32_t algorithm);
// rc4, xor and none keep nothing secret (see README); create asks for --insecure-cipher.
bool CipherIsInsecure(int32_t algorithm);
// Why, in a few words; empty for the others.
const char* InsecureCipherReason(int32_t algorithm);
// The one-line refusal of an insecure cipher chosen without --insecure-cipher (allowed); empty
// when the choice stands. Every verb that picks a cipher asks this.
std::string InsecureCipherRefusal(int32_t algorithm, bool allowed);
// "aes|twofish|..." for messages.
const char* CipherChoices();

}  // namespace veldractl
