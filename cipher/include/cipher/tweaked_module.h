// A tweaked cipher module: a transform of whole 512-byte sectors whose result depends on each
// sector's number, so equal sectors at different places are stored unlike. Its session is keyed
// from exactly 64 bytes and only read by the transforms, so calls on one session may overlap.
#pragma once

#include <cstdint>

struct TweakedModule {
    // Null when memory is short, when keyLength is not 64 or when the key is refused (XTS
    // refuses equal halves).
    void* (*InitSession)(const unsigned char* key, uint32_t keyLength);
    // Transforms length bytes in place, sector i of them numbered firstSector + i (modulo
    // 2^64). False, with nothing changed, when length is not a multiple of 512.
    bool (*EncryptSectors)(void* session, uint64_t firstSector, unsigned char* data, uint32_t length);
    bool (*DecryptSectors)(void* session, uint64_t firstSector, unsigned char* data, uint32_t length);
    // Wipes the key schedules with cipher::kWipeByte and releases the session; null does nothing.
    void (*EndSession)(void* session);
};

namespace cipher {

// XTS-AES-256 and XTS-Twofish-256 (IEEE 1619): key bytes 0-31 the data key, 32-63 the tweak
// key; the tweak of a sector is its number as a 128-bit little-endian block.
extern const TweakedModule kXtsAes;
extern const TweakedModule kXtsTwofish;

}  // namespace cipher
