// Triple DES transforms: the DES pass over one block, the three-stage unit with its half-block
// exchanges, the plain three-stage block and the buffer function.
#include <cstring>

#include "des3/des3.h"
#include "des3/des3_internal.h"

namespace {

inline uint32_t LoadBig(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBig(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The initial permutation as five exchanges of bit groups between the halves; each exchange
// undoes itself, so the final permutation is the same exchanges in reverse order.
constexpr void InitialPermutation(uint32_t& l, uint32_t& r)
{
    uint32_t t = ((l >> 4) ^ r) & 0x0F0F0F0Fu;
    r ^= t, l ^= t << 4;
    t = ((l >> 16) ^ r) & 0x0000FFFFu;
    r ^= t, l ^= t << 16;
    t = ((r >> 2) ^ l) & 0x33333333u;
    l ^= t, r ^= t << 2;
    t = ((r >> 8) ^ l) & 0x00FF00FFu;
    l ^= t, r ^= t << 8;
    t = ((l >> 1) ^ r) & 0x55555555u;
    r ^= t, l ^= t << 1;
}

constexpr void FinalPermutation(uint32_t& l, uint32_t& r)
{
    uint32_t t = ((l >> 1) ^ r) & 0x55555555u;
    r ^= t, l ^= t << 1;
    t = ((r >> 8) ^ l) & 0x00FF00FFu;
    l ^= t, r ^= t << 8;
    t = ((r >> 2) ^ l) & 0x33333333u;
    l ^= t, r ^= t << 2;
    t = ((l >> 16) ^ r) & 0x0000FFFFu;
    r ^= t, l ^= t << 16;
    t = ((l >> 4) ^ r) & 0x0F0F0F0Fu;
    r ^= t, l ^= t << 4;
}

// The exchanges against the textbook initial permutation: every single input bit must land
// where the table sends it (the exchanges are linear, so that covers all inputs).
constexpr unsigned char kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr bool PermutationsMatchTable()
{
    for (int bit = 0; bit < 64; ++bit) {
        uint64_t in = uint64_t(1) << bit, want = 0;
        for (int i = 0; i < 64; ++i)
            if ((in >> (64 - kIp[i])) & 1)
                want |= uint64_t(1) << (63 - i);
        uint32_t l = uint32_t(in >> 32), r = uint32_t(in);
        InitialPermutation(l, r);
        if ((uint64_t(l) << 32 | r) != want)
            return false;
        FinalPermutation(l, r);
        if ((uint64_t(l) << 32 | r) != in)
            return false;
    }
    return true;
}
static_assert(PermutationsMatchTable());

// The round function: the expansion is two rotations, whose bytes line up with the six-bit
// groups of the packed round key (groups 1, 3, 5, 7 with the first word, 2, 4, 6, 8 with the
// second).
inline uint32_t Round(const uint32_t* const* sp, uint32_t r, const uint32_t* k)
{
    uint32_t odd = Rotr(r, 3) ^ k[0];
    uint32_t even = Rotr(r, 31) ^ k[1];
    return sp[0][(odd >> 24) & 63] | sp[2][(odd >> 16) & 63] | sp[4][(odd >> 8) & 63] | sp[6][odd & 63] |
           sp[1][(even >> 24) & 63] | sp[3][(even >> 16) & 63] | sp[5][(even >> 8) & 63] | sp[7][even & 63];
}

// One DES pass (initial permutation, 16 rounds, final permutation) on a block held as two
// big-endian words.
inline void DesPass(const WvDes3Context* c, const uint32_t* schedule, uint32_t& left, uint32_t& right)
{
    uint32_t l = left, r = right;
    InitialPermutation(l, r);
    for (int round = 0; round < 16; round += 2) {
        l ^= Round(c->sp, r, schedule + 2 * round);
        r ^= Round(c->sp, l, schedule + 2 * round + 2);
    }
    // The last round's halves are not swapped: the output is R16 followed by L16.
    FinalPermutation(r, l);
    left = r;
    right = l;
}

void ExchangeHalves(uint32_t block[6])
{
    // L = words 0-1, M = 2-3, R = 4-5: right of L with left of M, right of M with left of R.
    uint32_t t = block[1];
    block[1] = block[2];
    block[2] = t;
    t = block[3];
    block[3] = block[4];
    block[4] = t;
}

void Stage(const WvDes3Context* c, const uint32_t* schedule, uint32_t block[6])
{
    DesPass(c, schedule, block[0], block[1]);
    DesPass(c, schedule, block[2], block[3]);
    DesPass(c, schedule, block[4], block[5]);
}

bool FirstStageIsZero(const WvDes3Context* c)
{
    uint32_t any = 0;
    for (uint32_t word : c->stage1)
        any |= word;
    return any == 0;
}

}  // namespace

void WvDes3EncDec(const WvDes3Context* context, const unsigned char* input, unsigned char* output)
{
    uint32_t block[6];
    for (int i = 0; i < 6; ++i)
        block[i] = LoadBig(input + 4 * i);
    Stage(context, context->stage1, block);
    ExchangeHalves(block);
    Stage(context, context->stage2, block);
    ExchangeHalves(block);
    Stage(context, context->stage3, block);
    for (int i = 0; i < 6; ++i)
        StoreBig(output + 4 * i, block[i]);
}

void WvDes3Block(const WvDes3Context* context, const unsigned char* input, unsigned char* output)
{
    uint32_t left = LoadBig(input), right = LoadBig(input + 4);
    DesPass(context, context->stage1, left, right);
    DesPass(context, context->stage2, left, right);
    DesPass(context, context->stage3, left, right);
    StoreBig(output, left);
    StoreBig(output + 4, right);
}

namespace des3_detail {

bool TransformUnits(WvDes3Context* context, unsigned char* buffer, uint32_t length, const unsigned char* key,
                    unsigned char direction)
{
    if (key)
        SetKey(context, key, direction);
    if (FirstStageIsZero(context))
        return false;
    for (uint32_t offset = 0; offset < length; offset += 24)
        WvDes3EncDec(context, buffer + offset, buffer + offset);
    return true;
}

}  // namespace des3_detail

uint8_t WvDes3EncDecBlock(WvDes3Context* context, unsigned char* buffer, int32_t length, const unsigned char* key,
                          unsigned char direction)
{
    if (length % 24 != 0)
        return 0;
    // A length of 0 or less sets the key and transforms nothing.
    uint32_t units = length > 0 ? static_cast<uint32_t>(length) : 0;
    return des3_detail::TransformUnits(context, buffer, units, key, direction) ? 1 : 0;
}
