// Triple DES engine: three-key encrypt-decrypt-encrypt on 24-byte units (three blocks side by
// side with half-blocks exchanged between the stages), the packed DES key schedules, and the
// folding of a text into a 24-byte key. All writable state lives in the caller's context.
#pragma once

#include <cstddef>
#include <cstdint>

// Directions for WvDes3Key and WvDes3EncDecBlock.
constexpr unsigned char kDes3Encrypt = 0;
constexpr unsigned char kDes3Decrypt = 1;

// One DES key schedule: 16 rounds of two packed words, in the order of use.
constexpr int kDesScheduleWords = 32;

struct WvDes3Context {
    uint32_t stage1[kDesScheduleWords];
    uint32_t stage2[kDesScheduleWords];
    uint32_t stage3[kDesScheduleWords];
    unsigned char defaultKey[24];
    uint16_t byteBit[8];           // 0x80 >> j: key bit j of a byte
    uint32_t roundKeyBit[24];      // 0x800000 >> j: bit j of a 24-bit round-key half
    unsigned char pc1[56];         // Permuted Choice 1, zero-based key-bit numbers
    unsigned char shiftTotal[16];  // running totals of the left shifts
    unsigned char pc2[48];         // Permuted Choice 2, zero-based positions in the 56 bits
    const uint32_t* sp[8];         // the shared read-only substitution-permutation tables
};
static_assert(offsetof(WvDes3Context, defaultKey) == 384);
static_assert(offsetof(WvDes3Context, sp) == 640);
static_assert(sizeof(WvDes3Context) == 640 + 8 * sizeof(void*));

// Zeroes the three schedules and fills in the constant fields. Returns 1.
uint8_t Wv3DesInit(WvDes3Context* context);

// Sets the three schedules from a 24-byte key. Direction 0: E(K1), D(K2), E(K3); direction 1:
// D(K3), E(K2), D(K1). If the key schedule's temporary memory cannot be had, all three
// schedules are left zero, which WvDes3EncDecBlock refuses.
void WvDes3Key(WvDes3Context* context, const unsigned char* key, unsigned char direction);

// One 24-byte unit through the three stages with the half-block exchanges. Input and output may
// be the same buffer.
void WvDes3EncDec(const WvDes3Context* context, const unsigned char* input, unsigned char* output);

// One 8-byte block through the three stages, without exchanges (three-key EDE).
void WvDes3Block(const WvDes3Context* context, const unsigned char* input, unsigned char* output);

// Transforms length bytes in place, unit by unit, after setting the key when one is given.
// Returns 0 for a length that is not a multiple of 24 or a first-stage schedule that is all
// zero, else 1.
uint8_t WvDes3EncDecBlock(WvDes3Context* context, unsigned char* buffer, int32_t length, const unsigned char* key,
                          unsigned char direction);

// Folds the zero-terminated text into key (24 bytes), starting from the default key, and sets
// every character of the text to 0. The context's schedules are the same afterwards.
void WvDesMake3Key(WvDes3Context* context, char* text, unsigned char* key);

// Copies the three schedules out to, or loads them from, 96 words.
void WvDesCopy3Key(const WvDes3Context* context, uint32_t* schedules);
void WvDesUse3Key(WvDes3Context* context, const uint32_t* schedules);
