/*
 * Builds the tag prefix by shifts, so its bytes do not depend on host byte order, and wipes keyed
 * states through libsodium.
 */
#include "sector_tag/tag_message.h"

#include <sodium.h>

#include "cipher/sector_tag.h"

namespace cipher {

void TagMessagePrefix(uint64_t sector, uint64_t counter, uint8_t prefix[16])
{
    for (int i = 0; i < 8; ++i) {
        prefix[i] = static_cast<uint8_t>(sector >> (8 * i));
        prefix[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
}

void WipeSectorTagState(void* state, size_t bytes) { sodium_memzero(state, bytes); }

}  // namespace cipher
