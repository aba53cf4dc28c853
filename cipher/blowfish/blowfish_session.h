// The Blowfish module's session operations: ECB with the caller's key bytes as they are.
#pragma once

#include <cstdint>

#include "blowfish/blowfish.h"
#include "cipher/session.h"

namespace BlowFish {

// Session record: the key state, then the private work buffer and its capacity.
struct Session {
    BlowfishContext context;
    unsigned char* workBuffer;
    uint32_t workCapacity;
};

// Null for a key length of 0 or when memory is short.
void* InitSession(const unsigned char* key, uint32_t keyLength);
// The output length is the input length, or 0 when the work buffer cannot grow (the output
// is then left alone). A trailing partial block is copied through untransformed.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// Wipes the key state and the work buffer with 0xBA and releases them; null does nothing.
void EndSession(void* session);
// The length rounded up to a multiple of 8.
inline constexpr uint32_t (*GetMaxEncryptedSize)(void*, uint32_t) = cipher::RoundUpTo8;

}  // namespace BlowFish
