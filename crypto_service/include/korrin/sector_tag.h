// The tags of sealed sectors by algorithm: the crypto service makes and checks them, and the
// tool checks a whole image with them offline. Needs the sector_tag library.
#pragma once

#include <cstdint>

#include "cipher/sector_tag.h"
#include "korrin/protocol.h"

namespace korrin {

static_assert(cipher::kSectorTagBytes == kTagBytes && cipher::kSectorTagKeyBytes == kMacKeyBytes);

// The tag kind of a sealed algorithm; null for any other.
inline const SectorTagKind* SectorTagOf(int32_t algorithm)
{
    switch (TagKindOf(algorithm)) {
    case kBlake2bTag:
        return &cipher::kBlake2bSectorTag;
    case kPolyAesTag:
        return &cipher::kPolyAesSectorTag;
    case kNoTag:
        break;
    }
    return nullptr;
}

// Whether the slot (a counter of 0 is a slot never written) holds the sector's tag.
inline bool SlotVerifies(const SectorTagKind* kind, const void* keyed, uint64_t sector, const SectorSeal& slot,
                         const uint8_t* ciphertext)
{
    return slot.Counter != 0 && kind->Verify(keyed, sector, slot.Counter, ciphertext, slot.Tag);
}

}  // namespace korrin
