// Helpers shared by the Twofish tests: random bytes and a nettle oracle.
#pragma once

#include <nettle/cbc.h>
#include <nettle/twofish.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"

namespace twofish_test {

// The generator is taken by reference and advances one draw per byte, so with a fixed seed the
// data depends on the order of calls. Only the low 8 bits of each draw are kept.
inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

// Independent Twofish from nettle.
struct Oracle {
    twofish_ctx ctx;
    // The key schedule is computed once. Ecb and Cbc only read it, so one oracle serves any number
    // of calls.
    explicit Oracle(const Bytes& key) { twofish_set_key(&ctx, key.size(), key.data()); }
    Bytes Ecb(const Bytes& in, bool decrypt = false) const
    {
        Bytes out(in.size());
        if (decrypt)
            twofish_decrypt(&ctx, in.size(), out.data(), in.data());
        else
            twofish_encrypt(&ctx, in.size(), out.data(), in.data());
        return out;
    }
    // The iv is taken by value because nettle overwrites it while chaining. The caller's copy
    // stays intact and each call starts a new chain.
    Bytes Cbc(const Bytes& in, Bytes iv, bool decrypt = false) const
    {
        Bytes out(in.size());
        // nettle's CBC functions expect a cipher taking an untyped context. These captureless
        // lambdas convert to that pointer type and restore the context type inside.
        nettle_cipher_func* enc = [](const void* c, size_t n, uint8_t* d, const uint8_t* s) {
            twofish_encrypt(static_cast<const twofish_ctx*>(c), n, d, s);
        };
        nettle_cipher_func* dec = [](const void* c, size_t n, uint8_t* d, const uint8_t* s) {
            twofish_decrypt(static_cast<const twofish_ctx*>(c), n, d, s);
        };
        if (decrypt)
            cbc_decrypt(&ctx, dec, 16, iv.data(), in.size(), out.data(), in.data());
        else
            cbc_encrypt(&ctx, enc, 16, iv.data(), in.size(), out.data(), in.data());
        return out;
    }
};

}  // namespace twofish_test
