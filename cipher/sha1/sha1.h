// SHA-1 on a caller-owned context. The record layout is part of the library's exported interface.
#pragma once

#include <cstdint>

struct SHAContext {
    uint32_t state[5];
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint32_t block[16];
    uint32_t keepByteOrder;
};
static_assert(sizeof(SHAContext) == 24 * 4, "SHAContext is 24 words");

SHAContext* SHAInit(SHAContext* context);
void SHAUpdate(SHAContext* context, const unsigned char* data, int length);
void SHAFinal(unsigned char* digest, SHAContext* context);

// Reverses the bytes of each of the byteCount / 4 words at buffer when keepByteOrder is 0,
// so that every word holds the big-endian reading of its four bytes; otherwise does nothing.
void SHAReverseWords(uint32_t* buffer, int byteCount, uint32_t keepByteOrder);
