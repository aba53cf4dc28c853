// Pieces of the Triple DES engine shared between its files.
#pragma once

#include <array>
#include <cstdint>

#include "des3/des3.h"

namespace des3_detail {

// The default key that WvDesMake3Key starts from.
extern const unsigned char kDefaultKey[24];
extern const unsigned char kPc1[56];
extern const unsigned char kShiftTotal[16];
extern const unsigned char kPc2[48];
// The eight combined S-box and P tables, 64 words each, S-box 1 first.
using SpTables = std::array<std::array<uint32_t, 64>, 8>;
extern const SpTables kSpTables;

// WvDes3Key that reports whether its temporary memory could be had (the schedules are all
// zero when it could not).
bool SetKey(WvDes3Context* context, const unsigned char* key, unsigned char direction);

// WvDesMake3Key that reports whether its temporary memory could be had. On failure the text
// is still cleared, key is zeroed and the schedules are as before.
bool MakeKey(WvDes3Context* context, char* text, unsigned char* key);

// Transforms length bytes (a multiple of 24) in place after setting the key when one is given.
// False when the first-stage schedule is all zero.
bool TransformUnits(WvDes3Context* context, unsigned char* buffer, uint32_t length, const unsigned char* key,
                    unsigned char direction);

}  // namespace des3_detail
