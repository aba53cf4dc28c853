/*
 * Computes the expected Triple DES results with OpenSSL's single DES, so that the engine is
 * checked against separate code. Des handles one block, Stage applies it to the three blocks of a
 * unit, and Unit joins three stages with half-block exchanges; Session runs Unit over a whole
 * buffer. No state is kept between calls, and the key is scheduled again for each block. The
 * define has to precede the OpenSSL header to silence its deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "des3_reference.h"

#include <openssl/des.h>

#include <cstring>

namespace des3_reference {

void Des(const unsigned char* key, const unsigned char* in, unsigned char* out, bool encrypt)
{
    DES_cblock keyBlock, input, output;
    std::memcpy(keyBlock, key, 8);
    // Working on copies lets in and out be the same block, as Stage needs.
    std::memcpy(input, in, 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&keyBlock, &schedule);
    DES_ecb_encrypt(&input, &output, &schedule, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, output, 8);
}

namespace {

void Stage(const unsigned char* key, bool encrypt, unsigned char* unit)
{
    for (int b = 0; b < 3; ++b)
        Des(key, unit + 8 * b, unit + 8 * b, encrypt);
}

// Right half of L with left half of M, right half of M with left half of R.
void Exchange(unsigned char* unit)
{
    unsigned char t[4];
    std::memcpy(t, unit + 4, 4);
    std::memcpy(unit + 4, unit + 8, 4);
    std::memcpy(unit + 8, t, 4);
    std::memcpy(t, unit + 12, 4);
    std::memcpy(unit + 12, unit + 16, 4);
    std::memcpy(unit + 16, t, 4);
}

}  // namespace

void Unit(const unsigned char* key24, int direction, const unsigned char* in, unsigned char* out)
{
    unsigned char unit[24];
    std::memcpy(unit, in, 24);
    if (direction == 0) {
        Stage(key24, true, unit);
        Exchange(unit);
        Stage(key24 + 8, false, unit);
        Exchange(unit);
        Stage(key24 + 16, true, unit);
    } else {
        // Keys run backwards with each operation inverted; Exchange is its own inverse and is used
        // unchanged.
        Stage(key24 + 16, false, unit);
        Exchange(unit);
        Stage(key24 + 8, true, unit);
        Exchange(unit);
        Stage(key24, false, unit);
    }
    std::memcpy(out, unit, 24);
}

std::vector<unsigned char> Session(const unsigned char* key24, const std::vector<unsigned char>& in, bool encrypt)
{
    std::vector<unsigned char> data = in;
    const size_t n = data.size(), units = n - n % 24;
    auto front = [&](int direction) {
        for (size_t offset = 0; offset < units; offset += 24)
            Unit(key24, direction, data.data() + offset, data.data() + offset);
    };
    auto tail = [&](int direction) { Unit(key24, direction, data.data() + n - 24, data.data() + n - 24); };
    // Tail and whole units can overlap, so decryption must undo the tail first. For 25 bytes,
    // encryption covers 0-23 and then 1-24.
    if (encrypt) {
        front(1);
        tail(1);
    } else {
        tail(0);
        front(0);
    }
    return data;
}

}  // namespace des3_reference
