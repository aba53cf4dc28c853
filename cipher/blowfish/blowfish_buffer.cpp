// Blowfish ECB over a byte buffer with little-endian block halves.

#include "blowfish/blowfish.h"
#include "blowfish/blowfish_core.h"

namespace {

// Runs blocks through the cipher in place, two at a time while a pair remains, then a last odd one
// alone. Blocks are independent in ECB, so the pairing does not change the result. Halves are
// assembled byte by byte, so neither buffer alignment nor host byte order matters.
inline uint32_t LoadLittle(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLittle(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// One and Two must be the same direction of the cipher, or an odd last block would not match the
// pairs.
template <void (*One)(const BlowfishContext*, uint32_t&, uint32_t&),
          void (*Two)(const BlowfishContext*, uint32_t&, uint32_t&, uint32_t&, uint32_t&)>
inline void Ecb(const BlowfishContext* context, unsigned char* buffer, uint32_t length)
{
    // Rounds down: 29 bytes give 3 blocks, one pair and one single, and the last 5 bytes stay
    // untouched.
    uint32_t blocks = length / 8;
    for (; blocks >= 2; blocks -= 2, buffer += 16) {
        uint32_t l0 = LoadLittle(buffer), r0 = LoadLittle(buffer + 4);
        uint32_t l1 = LoadLittle(buffer + 8), r1 = LoadLittle(buffer + 12);
        Two(context, l0, r0, l1, r1);
        StoreLittle(buffer, l0);
        StoreLittle(buffer + 4, r0);
        StoreLittle(buffer + 8, l1);
        StoreLittle(buffer + 12, r1);
    }
    if (blocks) {
        uint32_t left = LoadLittle(buffer), right = LoadLittle(buffer + 4);
        One(context, left, right);
        StoreLittle(buffer, left);
        StoreLittle(buffer + 4, right);
    }
}

}  // namespace

void BF_Encrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length)
{
    Ecb<blowfish_detail::EncryptBlock, blowfish_detail::EncryptTwoBlocks>(context, buffer, length);
}

void BF_Decrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length)
{
    Ecb<blowfish_detail::DecryptBlock, blowfish_detail::DecryptTwoBlocks>(context, buffer, length);
}
