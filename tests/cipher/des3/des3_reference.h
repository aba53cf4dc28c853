// An independent Triple DES unit built from OpenSSL's single DES, for comparison with the engine.
#pragma once

#include <cstdint>
#include <vector>

namespace des3_reference {

// One single-DES block, encrypt or decrypt, with an 8-byte key.
void Des(const unsigned char* key, const unsigned char* in, unsigned char* out, bool encrypt);

// One 24-byte unit with the half-block exchanges after the first and second stage. Direction 0:
// E(K1), D(K2), E(K3); direction 1: D(K3), E(K2), D(K1).
void Unit(const unsigned char* key24, int direction, const unsigned char* in, unsigned char* out);

// The session's transform of n >= 24 bytes: the whole units from the front, then the last
// 24 bytes (encrypt, direction 1), or the reverse order with direction 0 (decrypt).
std::vector<unsigned char> Session(const unsigned char* key24, const std::vector<unsigned char>& in, bool encrypt);

}  // namespace des3_reference
