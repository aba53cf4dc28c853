// Pieces shared by the Twofish key schedule and block functions.
#pragma once

#include <cstdint>

#include "twofish/twofish.h"

namespace twofish_detail {

// Parses count hexadecimal characters into words (cleared first): character i is a nibble
// of word i / 8 at bit 4 * ((i ^ 1) % 8). Each character read is copied to copy when it is
// not null. Stops at the first character that is not a hex digit, the terminator included,
// and returns false; nothing past that character is read.
bool ParseHexWords(const char* text, int count, uint32_t* words, int wordCount, char* copy);

// Keys the record in encryption order with byteCount (16, 24 or 32) raw key bytes in order,
// through their upper-case hexadecimal text; the result of twofish_makeKey.
int MakeKeyFromBytes(TwofishKey* key, const unsigned char* bytes, int byteCount, TwofishMdsTable* mds);

// Fills the MDS table: column j times the q permutation that ends byte position j of h.
void FillMdsTable(TwofishMdsTable* mds);

// Swaps round-subkey pair i with pair 15 - i and records the new direction.
void ReorderSubkeys(TwofishKey* key, uint8_t direction);

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace twofish_detail
