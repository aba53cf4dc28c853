// The cipher names of the tool and the crypto service's algorithm numbers they stand for.
#pragma once

#include <cstdint>

namespace veldractl {

// Fills algorithm and returns true for a known name (aes, twofish, blowfish, 3des, rc4, xor, none).
bool CipherFromName(const char* name, int32_t* algorithm);
// The name of an algorithm number, or "unknown".
const char* CipherName(int32_t algorithm);
// True for the ciphers that do not protect data (none, xor, rc4): verbs that pick a cipher
// take them only with --insecure-cipher.
bool InsecureCipher(int32_t algorithm);
// "aes|twofish|..." for messages.
const char* CipherChoices();

}  // namespace veldractl
