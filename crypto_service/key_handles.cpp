/*
 * Turns a running counter into scrambled 32-bit handles. NextKeyHandle takes a counter value
 * atomically and passes it through Permute, whose rounds draw on SipHash keyed with g_secret.
 * InitKeyHandles must fill g_secret before the first handle is drawn, and it must not change
 * afterwards: another secret gives another permutation, which could repeat handles.
 */
#include "key_handles.h"

#include <atomic>

#include "kernel/ntddk.h"

namespace {

uint64_t g_secret[2];
std::atomic<uint32_t> g_counter{0};

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of one 64-bit word: the round function of the permutation.
uint64_t SipHash(uint64_t message)
{
    uint64_t v0 = g_secret[0] ^ 0x736f6d6570736575ULL, v1 = g_secret[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = g_secret[0] ^ 0x6c7967656e657261ULL, v3 = g_secret[1] ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    };
    // SipHash's closing word carries the message length, 8 bytes, in its top byte.
    uint64_t last = uint64_t(8) << 56;
    for (uint64_t m : {message, last}) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// A balanced Feistel network on two 16-bit halves: a bijection of the 32-bit values.
uint32_t Permute(uint32_t value)
{
    uint32_t left = value >> 16, right = value & 0xFFFF;
    for (uint32_t round = 0; round < 8; ++round) {
        // The round number fills the upper word, so equal halves hash differently in each round.
        uint32_t f = static_cast<uint32_t>(SipHash((uint64_t(round) << 32) | right)) & 0xFFFF;
        uint32_t next = left ^ f;
        left = right;
        right = next;
    }
    return (left << 16) | right;
}

}  // namespace

bool InitKeyHandles()
{
    return NT_SUCCESS(
        BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(g_secret), sizeof g_secret, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

uint32_t NextKeyHandle()
{
    for (;;) {
        uint32_t handle = Permute(g_counter.fetch_add(1));
        // Only one counter value maps to 0; it is skipped.
        if (handle != 0)
            return handle;
    }
}
