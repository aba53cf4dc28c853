// Lookup tables of the table implementation, derived from the FIPS-197 S-box.
#pragma once

#include <cstdint>

struct RijndaelTables {
    // Te[j][x]: SubBytes then MixColumns of byte x in row j, packed big-endian.
    uint32_t Te[4][256];
    // Td[j][x]: InvSubBytes then InvMixColumns of byte x in row j.
    uint32_t Td[4][256];
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
};

extern const RijndaelTables kRijndaelTables;
