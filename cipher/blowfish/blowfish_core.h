// The Blowfish round function and block transforms, inlined into the word and buffer functions.
#pragma once

#include <cstdint>

#include "blowfish/blowfish.h"

namespace blowfish_detail {

inline uint32_t F(const BlowfishContext* c, uint32_t x)
{
    return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xFF]) ^ c->S[2][(x >> 8) & 0xFF]) + c->S[3][x & 0xFF];
}

// Two rounds per step: the halves trade roles instead of being swapped.
inline void EncryptBlock(const BlowfishContext* c, uint32_t& left, uint32_t& right)
{
    uint32_t l = left, r = right;
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        l ^= c->P[i];
        r ^= F(c, l);
        r ^= c->P[i + 1];
        l ^= F(c, r);
    }
    // After an even number of rounds the halves are in place; the last swap is undone by
    // writing them crosswise.
    left = r ^ c->P[17];
    right = l ^ c->P[16];
}

inline void DecryptBlock(const BlowfishContext* c, uint32_t& left, uint32_t& right)
{
    uint32_t l = left, r = right;
#pragma GCC unroll 8
    for (int i = 17; i > 1; i -= 2) {
        l ^= c->P[i];
        r ^= F(c, l);
        r ^= c->P[i - 1];
        l ^= F(c, r);
    }
    left = r ^ c->P[0];
    right = l ^ c->P[1];
}

// Two independent blocks at once: each round of one block waits on its own previous round, so
// interleaving two blocks keeps the processor busy while the other's loads complete.
inline void EncryptTwoBlocks(const BlowfishContext* c, uint32_t& left0, uint32_t& right0, uint32_t& left1,
                             uint32_t& right1)
{
    uint32_t l0 = left0, r0 = right0, l1 = left1, r1 = right1;
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        l0 ^= c->P[i];
        l1 ^= c->P[i];
        r0 ^= F(c, l0);
        r1 ^= F(c, l1);
        r0 ^= c->P[i + 1];
        r1 ^= c->P[i + 1];
        l0 ^= F(c, r0);
        l1 ^= F(c, r1);
    }
    left0 = r0 ^ c->P[17];
    right0 = l0 ^ c->P[16];
    left1 = r1 ^ c->P[17];
    right1 = l1 ^ c->P[16];
}

inline void DecryptTwoBlocks(const BlowfishContext* c, uint32_t& left0, uint32_t& right0, uint32_t& left1,
                             uint32_t& right1)
{
    uint32_t l0 = left0, r0 = right0, l1 = left1, r1 = right1;
#pragma GCC unroll 8
    for (int i = 17; i > 1; i -= 2) {
        l0 ^= c->P[i];
        l1 ^= c->P[i];
        r0 ^= F(c, l0);
        r1 ^= F(c, l1);
        r0 ^= c->P[i - 1];
        r1 ^= c->P[i - 1];
        l0 ^= F(c, r0);
        l1 ^= F(c, r1);
    }
    left0 = r0 ^ c->P[0];
    right0 = l0 ^ c->P[1];
    left1 = r1 ^ c->P[0];
    right1 = l1 ^ c->P[1];
}

}  // namespace blowfish_detail
