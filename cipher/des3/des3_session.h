// The Triple DES module's session operations. The key is folded from the key text (the SHA-1
// digest of the caller's key bytes in hexadecimal); every transform works in two overlapping
// 24-byte-unit steps so that a buffer of any length from 24 bytes up is enciphered whole.
#pragma once

#include <cstdint>

#include "cipher/session.h"
#include "des3/des3.h"

namespace DES3 {

// Session record: the derived key and the engine context as InitSession leaves it (schedules
// zero). Transforms only read it: each works on a copy of the context, whose schedules every
// step sets afresh, and in its own output, so calls may overlap.
struct Session {
    unsigned char key[24];
    WvDes3Context context;
};

// Null when memory is short.
void* InitSession(const unsigned char* key, uint32_t keyLength);
// Encrypts with the direction-1 schedules: first the whole 24-byte units from the front, then
// the last 24 bytes. The output may be the input or overlap it. The output length is the input
// length; it is 0, and the output is left alone, for a buffer shorter than 24 bytes; it is 0
// with the output written when the engine refuses a step.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// The inverse: direction-0 schedules, the last 24 bytes first, then the units from the front.
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// Wipes the key and the context's schedules with 0xBA and releases the record; null does
// nothing.
void EndSession(void* session);
// The length unchanged.
inline constexpr uint32_t (*GetMaxEncryptedSize)(void*, uint32_t) = cipher::SameLength;

}  // namespace DES3
