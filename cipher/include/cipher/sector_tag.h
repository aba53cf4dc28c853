// Tags of sealed sectors: 16 bytes that bind a sector's 64-bit number, the 64-bit counter of the
// write that stored it and its 512 bytes of ciphertext under a 32-byte MAC key. Each kind keys a
// state once from the MAC key; tags then only read that state, so calls on it may overlap.
// Needs libsodium (target sector_tag).
#pragma once

#include <cstddef>
#include <cstdint>

struct SectorTagKind {
    size_t StateBytes;  // the size of a keyed state, at any allocator's alignment (4 bytes or more)
    // Keys `state` (StateBytes) from the 32-byte MAC key; false when libsodium cannot start.
    bool (*KeyState)(void* state, const uint8_t* macKey);
    void (*Tag)(const void* state, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, uint8_t* tag);
    // Whether `tag` is the tag of the sector, the counter and the ciphertext (in constant time).
    bool (*Verify)(const void* state, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, const uint8_t* tag);
};

namespace cipher {

constexpr size_t kSectorTagBytes = 16;
constexpr size_t kSectorTagKeyBytes = 32;

// Keyed BLAKE2b with a 16-byte output over le64(sector) || le64(counter) || ciphertext, the
// MAC key as the BLAKE2b key.
extern const SectorTagKind kBlake2bSectorTag;
// AES-256 under Ka of Poly1305 under Kp over le64(sector) || le64(counter) || ciphertext, with
// Kp and Ka subkeys 1 and 2 of context "VeldraTg" of the MAC key (libsodium's crypto_kdf).
extern const SectorTagKind kPolyAesSectorTag;

// Wipes and ends a state made by any kind.
void WipeSectorTagState(void* state, size_t bytes);

}  // namespace cipher
