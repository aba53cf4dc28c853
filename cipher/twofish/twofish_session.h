// The TwoFish session: Twofish with a 128-bit key taken from the first 16 bytes of the SHA-1
// digest of the caller's key bytes, whole blocks in ECB, every call on its own.
#pragma once

#include <cstdint>

#include "cipher/session.h"

namespace TwoFish {

// Null when the session cannot be allocated. Any key length, 0 included.
void* InitSession(const unsigned char* key, uint32_t keyLength);

// Transform the whole 16-byte blocks of input into output (which may be input). The output
// length is length rounded down to a multiple of 16; below 16 bytes nothing is written and
// the output length is length itself.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);

// Wipes the key and cipher records with 0xBA and releases the session; null does nothing.
void EndSession(void* session);

// Length rounded up to a multiple of 16, modulo 2^32: the rule the AES module shares.
inline constexpr auto& GetMaxEncryptedSize = cipher::RoundUpTo16;

}  // namespace TwoFish
