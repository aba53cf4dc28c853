// The tag of a sealed sector (see kAesXtsSealed in protocol.h): keyed BLAKE2b with a 16-byte
// output over the sector's 64-bit number, the write's 64-bit counter (both little-endian) and
// its 512 bytes of ciphertext. The crypto service makes and checks tags with it, and the tool
// checks a whole image with it offline. Needs libsodium.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "korrin/protocol.h"

namespace korrin {

// The bytes of a hash state keyed with the 32-byte MAC key (kTagStateBytes, any alignment), to
// be copied for each tag.
constexpr size_t kTagStateBytes = sizeof(crypto_generichash_blake2b_state);

inline void KeyTagState(void* keyed, const uint8_t* macKey)
{
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, macKey, kMacKeyBytes, kTagBytes);
    std::memcpy(keyed, &state, sizeof state);
    sodium_memzero(&state, sizeof state);
}

inline void SectorTag(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext,
                      uint8_t tag[kTagBytes])
{
    crypto_generichash_blake2b_state state;
    std::memcpy(&state, keyed, sizeof state);
    uint8_t numbers[16];
    for (int i = 0; i < 8; ++i) {
        numbers[i] = static_cast<uint8_t>(sector >> (8 * i));
        numbers[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
    crypto_generichash_blake2b_update(&state, numbers, sizeof numbers);
    crypto_generichash_blake2b_update(&state, ciphertext, 512);
    crypto_generichash_blake2b_final(&state, tag, kTagBytes);
    sodium_memzero(&state, sizeof state);
}

// Whether the slot (a counter of 0 is a slot never written) holds the sector's tag.
inline bool SlotVerifies(const void* keyed, uint64_t sector, const SectorSeal& slot, const uint8_t* ciphertext)
{
    if (slot.Counter == 0)
        return false;
    uint8_t tag[kTagBytes];
    SectorTag(keyed, sector, slot.Counter, ciphertext, tag);
    return sodium_memcmp(tag, slot.Tag, kTagBytes) == 0;
}

}  // namespace korrin
