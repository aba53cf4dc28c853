// XTS-Twofish-256: the two Twofish-256 key records of a 64-byte XTS key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twofish/twofish.h"

struct TwofishXtsKeys {
    TwofishKey data;   // key bytes 0-31
    TwofishKey tweak;  // key bytes 32-63
};

// False, with the records wiped, when the halves are equal or keying fails.
bool twofish_xtsInit(TwofishXtsKeys* keys, const uint8_t key[64]);
// `units` 512-byte data units in place, unit i with the tweak firstUnit + i.
void twofish_xtsEncrypt(const TwofishXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);
void twofish_xtsDecrypt(const TwofishXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units);
