// The Blowfish module's session operations: ECB with the caller's key bytes as they are.
#pragma once

#include <cstdint>

#include "blowfish/blowfish.h"
#include "cipher/session.h"

namespace BlowFish {

// Session record: the key state, only read by the transforms, so calls may overlap. (No work
// buffer: each call works in its own output.)
struct Session {
    BlowfishContext context;
};

// Null for a key length of 0 or when memory is short.
void* InitSession(const unsigned char* key, uint32_t keyLength);
// The output length is the input length. Output may be the input or overlap it. A trailing
// partial block is copied through untransformed.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// Wipes the key state with 0xBA and releases the session; null does nothing.
void EndSession(void* session);
// The length rounded up to a multiple of 8.
inline constexpr uint32_t (*GetMaxEncryptedSize)(void*, uint32_t) = cipher::RoundUpTo8;

}  // namespace BlowFish
