// Twofish with raw 16-byte keys for applications: key set-up and whole-block ECB transforms
// on caller-owned records.
#pragma once

#include <cstdint>

#include "twofish/twofish.h"

constexpr int kTwofishFastOk = 0;
constexpr int kTwofishFastFailed = 13;

// Keys the record with the 16 bytes in order (encryption order) and sets the cipher to ECB.
int DoKeyMaterial(const unsigned char* key, TwofishKey* keyRecord, TwofishCipher* cipher, TwofishMdsTable* mds);

// Transform the whole 16-byte blocks of length bytes; the last length % 16 bytes are left
// alone. 0 on success (also when there is no whole block), 13 when the engine processes a
// different number of bits than asked for.
int FastEncrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher);
int FastDecrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher);
