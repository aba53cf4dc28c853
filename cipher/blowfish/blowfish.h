// Blowfish: 64-bit blocks, 16 rounds, keys of 1 to 72 bytes (longer keys are accepted; bytes
// past the 72nd have no effect). The buffer functions read each 8-byte block as two
// little-endian 32-bit halves.
#pragma once

#include <cstdint>

// The whole key state: P-array, then the four S-boxes.
struct BlowfishContext {
    uint32_t P[18];
    uint32_t S[4][256];
};
static_assert(sizeof(BlowfishContext) == (18 + 4 * 256) * 4, "P-array then S-boxes, no padding");

// Keys the context with keyLength key bytes, used cyclically. False when the temporary tables
// cannot be allocated or keyLength is below 1 (the context is then not keyed).
bool Blowfish_Init(BlowfishContext* context, const unsigned char* key, int32_t keyLength);

// One block held as two words, transformed in place.
void Blowfish_Encrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right);
void Blowfish_Decrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right);

// ECB over a buffer in place: left half from bytes 0-3, right half from bytes 4-7 of each block,
// both little-endian. A trailing partial block (length not a multiple of 8) is left as it is.
void BF_Encrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length);
void BF_Decrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length);
