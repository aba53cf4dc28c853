// XTS-AES-256 (IEEE 1619) on 512-byte data units: the AES-256 schedules of the two halves of a
// 64-byte key and the sector loops of the three implementations (lookup tables, AES-NI, VAES
// on 256-bit registers), chosen like the block engine's.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kXtsAesRounds = 14;

struct RijndaelXtsKeys {
    // (Read with unaligned loads: session memory is not aligned beyond 16 bytes.)
    // In the byte order the AES instructions use (FIPS-197 w[] as bytes): the data key's
    // encryption and equivalent-inverse schedules and the tweak key's encryption schedule.
    uint8_t dataEnc[kXtsAesRounds + 1][16];
    uint8_t dataDec[kXtsAesRounds + 1][16];
    uint8_t tweakEnc[kXtsAesRounds + 1][16];
    // The same three schedules in the engine's packed words, for the table path.
    uint32_t rkDataEnc[4 * (kXtsAesRounds + 1)];
    uint32_t rkDataDec[4 * (kXtsAesRounds + 1)];
    uint32_t rkTweakEnc[4 * (kXtsAesRounds + 1)];
};

// Keys the record from key[0..32) (data key) and key[32..64) (tweak key). False, with the
// record wiped, when the halves are equal: IEEE 1619 requires distinct keys.
bool rijndael_xtsInit(RijndaelXtsKeys* keys, const uint8_t key[64]);

// Transforms `units` consecutive 512-byte data units in place; unit i has the tweak
// firstUnit + i (modulo 2^64), as a 128-bit little-endian number.
void rijndael_xtsEncrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);
void rijndael_xtsDecrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);

// The sector loops of one implementation; null entries where the build or processor lacks it.
struct RijndaelXtsLoops {
    void (*encrypt)(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);
    void (*decrypt)(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);
};

enum class RijndaelXtsPath {
    Automatic,  // the widest the processor has; the tables when the block engine uses them
    Tables,
    Aesni,
    Vaes,
};

// The loops of a path, or null when this build or processor cannot run it.
const RijndaelXtsLoops* RijndaelXtsLoopsFor(RijndaelXtsPath path);
// Makes every later XTS call take this path (tests and benchmarks); Automatic returns to the
// automatic choice. A path that cannot run here falls back to the automatic choice.
void RijndaelForceXtsPath(RijndaelXtsPath path);
// The path the XTS calls take now.
RijndaelXtsPath RijndaelXtsPathActive();

// The processor has VPCLMULQDQ; the VAES loop also needs RijndaelCpuHasWideAes().
bool RijndaelCpuHasVpclmulqdq();
