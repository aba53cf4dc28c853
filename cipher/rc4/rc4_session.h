// The RC4 module's session operations: OpenSSL's RC4 keyed with the caller's key bytes, the
// keystream restarted from the key on every call, so each call is its own inverse.
#pragma once

#include <cstdint>

#include "cipher/session.h"

namespace Rc4 {

// Session record: a private copy of the key bytes and its length. No cipher state survives a
// call.
using Session = cipher::KeyCopy;

// Null for a key length of 0 or when memory is short.
void* InitSession(const unsigned char* key, uint32_t keyLength);
// Combines length bytes with the keystream's first length bytes; input and output may be the
// same buffer. The output length is the input length.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// Wipes the key copy with 0xBA and releases it and the record; null does nothing.
void EndSession(void* session);

// Decryption is the same function; the size rule is the length unchanged.
inline constexpr void (*DecryptData)(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t*) = EncryptData;
inline constexpr uint32_t (*GetMaxEncryptedSize)(void*, uint32_t) = cipher::SameLength;

}  // namespace Rc4
