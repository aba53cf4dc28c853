// The first tag kind: keyed BLAKE2b-128. The state is a BLAKE2b state keyed once and copied for
// each tag.
#include <sodium.h>

#include <cstring>

#include "cipher/sector_tag.h"
#include "sector_tag/tag_message.h"

namespace {

using State = crypto_generichash_blake2b_state;

bool KeyState(void* keyed, const uint8_t* macKey)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return false;
    State state;
    crypto_generichash_blake2b_init(&state, macKey, cipher::kSectorTagKeyBytes, cipher::kSectorTagBytes);
    // Copied as bytes, so keyed needs no particular alignment.
    std::memcpy(keyed, &state, sizeof state);
    sodium_memzero(&state, sizeof state);
    return true;
}

void Tag(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, uint8_t* tag)
{
    State state;
    // Finalising consumes a BLAKE2b state, so each tag works on its own copy and the keyed one
    // stays reusable.
    std::memcpy(&state, keyed, sizeof state);
    uint8_t prefix[16];
    cipher::TagMessagePrefix(sector, counter, prefix);
    crypto_generichash_blake2b_update(&state, prefix, sizeof prefix);
    // The length is fixed: ciphertext must hold 512 readable bytes, making the message 16 + 512 =
    // 528 bytes.
    crypto_generichash_blake2b_update(&state, ciphertext, 512);
    crypto_generichash_blake2b_final(&state, tag, cipher::kSectorTagBytes);
    sodium_memzero(&state, sizeof state);
}

bool Verify(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, const uint8_t* tag)
{
    uint8_t expected[cipher::kSectorTagBytes];
    Tag(keyed, sector, counter, ciphertext, expected);
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a tag matched.
    return sodium_memcmp(expected, tag, sizeof expected) == 0;
}

}  // namespace

namespace cipher {

const SectorTagKind kBlake2bSectorTag = {sizeof(State), KeyState, Tag, Verify};

}  // namespace cipher
