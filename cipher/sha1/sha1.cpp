// SHA-1 (FIPS 180-1): block buffering, padding and the 80-step compression.
#include "sha1/sha1.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Words are read as big-endian; a little-endian host reverses them, a big-endian one keeps them.
constexpr uint32_t kHostKeepsByteOrder = std::endian::native == std::endian::big ? 1u : 0u;

inline uint32_t Rol(uint32_t x, int n) { return std::rotl(x, n); }

// The schedule lives in the 16 words of the block: word i of steps 16..79 replaces the word
// 16 steps older, W[i] = rol1(W[i-3] ^ W[i-8] ^ W[i-14] ^ W[i-16]).
#define SHA_W(i) (w[(i)&15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))

// Bitwise choice: where b is 1 the result is c, because d cancels out, and where b is 0 it is d.
#define SHA_F1(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA_F3(b, c, d) ((((b) | (c)) & (d)) | ((b) & (c)))

// One step: e += rol5(a) + f(b, c, d) + K + W; b = rol30(b). The callers rotate the roles of
// a..e instead of moving values.
#define SHA_R0(a, b, c, d, e, i)                                                                                       \
    e += Rol(a, 5) + SHA_F1(b, c, d) + 0x5A827999u + w[i];                                                             \
    b = Rol(b, 30);
// Same function and constant as the first sixteen steps, but the word now comes from the rolling
// schedule instead of straight from the block.
#define SHA_R1(a, b, c, d, e, i)                                                                                       \
    e += Rol(a, 5) + SHA_F1(b, c, d) + 0x5A827999u + SHA_W(i);                                                         \
    b = Rol(b, 30);
#define SHA_R2(a, b, c, d, e, i)                                                                                       \
    e += Rol(a, 5) + SHA_F2(b, c, d) + 0x6ED9EBA1u + SHA_W(i);                                                         \
    b = Rol(b, 30);
#define SHA_R3(a, b, c, d, e, i)                                                                                       \
    e += Rol(a, 5) + SHA_F3(b, c, d) + 0x8F1BBCDCu + SHA_W(i);                                                         \
    b = Rol(b, 30);
#define SHA_R4(a, b, c, d, e, i)                                                                                       \
    e += Rol(a, 5) + SHA_F2(b, c, d) + 0xCA62C1D6u + SHA_W(i);                                                         \
    b = Rol(b, 30);

// After five steps each variable is back in its starting role, so groups can follow one another
// with the same argument order.
#define SHA_FIVE(R, i)                                                                                                 \
    R(a, b, c, d, e, (i))                                                                                              \
    R(e, a, b, c, d, (i) + 1)                                                                                          \
    R(d, e, a, b, c, (i) + 2)                                                                                          \
    R(c, d, e, a, b, (i) + 3)                                                                                          \
    R(b, c, d, e, a, (i) + 4)

// Compresses the 16 words of the block (already in big-endian reading) into the state.
// The block is used as the rolling schedule and holds no message afterwards.
void SHATransform(SHAContext* context)
{
    uint32_t* w = context->block;
    uint32_t a = context->state[0];
    uint32_t b = context->state[1];
    uint32_t c = context->state[2];
    uint32_t d = context->state[3];
    uint32_t e = context->state[4];

    // Steps must run in ascending order, since each schedule word overwrites one that later steps
    // no longer need. Step 16, for example, stores into w[0] the rotated XOR of w[13], w[8], w[2]
    // and the old w[0]. Steps 15 to 19 are written out singly because the switch to the schedule
    // falls inside a group of five.
    SHA_FIVE(SHA_R0, 0)
    SHA_FIVE(SHA_R0, 5)
    SHA_FIVE(SHA_R0, 10)
    SHA_R0(a, b, c, d, e, 15)
    SHA_R1(e, a, b, c, d, 16)
    SHA_R1(d, e, a, b, c, 17)
    SHA_R1(c, d, e, a, b, 18)
    SHA_R1(b, c, d, e, a, 19)

    SHA_FIVE(SHA_R2, 20)
    SHA_FIVE(SHA_R2, 25)
    SHA_FIVE(SHA_R2, 30)
    SHA_FIVE(SHA_R2, 35)

    SHA_FIVE(SHA_R3, 40)
    SHA_FIVE(SHA_R3, 45)
    SHA_FIVE(SHA_R3, 50)
    SHA_FIVE(SHA_R3, 55)

    SHA_FIVE(SHA_R4, 60)
    SHA_FIVE(SHA_R4, 65)
    SHA_FIVE(SHA_R4, 70)
    SHA_FIVE(SHA_R4, 75)

    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
}

#undef SHA_FIVE
#undef SHA_R0
#undef SHA_R1
#undef SHA_R2
#undef SHA_R3
#undef SHA_R4
#undef SHA_F1
#undef SHA_F2
#undef SHA_F3
#undef SHA_W

inline unsigned char* BlockBytes(SHAContext* context) { return reinterpret_cast<unsigned char*>(context->block); }

// For a block filled entirely with message bytes: all 16 words are brought to big-endian reading
// before compression. The final padded block takes another path, in SHAFinal.
void CompressBlock(SHAContext* context)
{
    SHAReverseWords(context->block, 64, context->keepByteOrder);
    SHATransform(context);
}

}  // namespace

// Reverses the bytes of each whole word in place, or does nothing when the flag is set. On a
// little-endian host the bytes 61 62 63 80 load as 0x80636261 and become 0x61626380.
void SHAReverseWords(uint32_t* buffer, int byteCount, uint32_t keepByteOrder)
{
    if (keepByteOrder)
        return;
    for (int i = 0; i < byteCount / 4; ++i) {
        uint32_t v = buffer[i];
        buffer[i] = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
    }
}

// The block is not cleared: a bit count of zero means that none of its bytes are in use, and later
// calls write bytes before they are read.
SHAContext* SHAInit(SHAContext* context)
{
    context->keepByteOrder = kHostKeepsByteOrder;
    std::memcpy(context->state, kInitialState, sizeof kInitialState);
    context->bitCountLow = 0;
    context->bitCountHigh = 0;
    return context;
}

void SHAUpdate(SHAContext* context, const unsigned char* data, int length)
{
    if (length <= 0)
        return;  // nothing to absorb; a negative count is refused rather than misread

    // The 64-bit message length is kept in bits as two words. The shift drops the top three bits
    // of the byte count, which are added to the high word below; a sum smaller than the old value
    // means the low word wrapped and carries one. A length of 0x40000000 adds 0 to the low word
    // and 2 to the high one.
    const uint32_t old = context->bitCountLow;
    context->bitCountLow = old + (static_cast<uint32_t>(length) << 3);
    if (context->bitCountLow < old)
        ++context->bitCountHigh;
    context->bitCountHigh += static_cast<uint32_t>(length >> 29);

    uint32_t count = static_cast<uint32_t>(length);
    // The bytes waiting in the block are not counted separately but follow from the bit count: 560
    // bits are 70 bytes, so 6 are held. It must use the count from before this call.
    const uint32_t held = (old >> 3) & 63;
    if (held != 0) {
        const uint32_t room = 64 - held;
        // Too little to fill the block, so the data only joins what is held. An exact fit goes on
        // and is compressed at once, which is why a full block never stays waiting.
        if (count < room) {
            std::memcpy(BlockBytes(context) + held, data, count);
            return;
        }
        std::memcpy(BlockBytes(context) + held, data, room);
        CompressBlock(context);
        data += room;
        count -= room;
    }
    // Input is copied into the block even when whole blocks are available, because compression
    // overwrites its words and the caller's data must stay intact.
    while (count >= 64) {
        std::memcpy(context->block, data, 64);
        CompressBlock(context);
        data += 64;
        count -= 64;
    }
    // The remainder, 0 to 63 bytes, starts at the front of the block, where the next update or
    // SHAFinal expects it.
    std::memcpy(context->block, data, count);
}

void SHAFinal(unsigned char* digest, SHAContext* context)
{
    unsigned char* bytes = BlockBytes(context);
    const uint32_t held = (context->bitCountLow >> 3) & 63;
    // At most 63 bytes are held, so there is always room for the padding marker.
    bytes[held] = 0x80;
    const uint32_t free = 63 - held;
    // The length needs the last 8 bytes. With 56 bytes held only 7 are free after the marker, so
    // this block is zero-filled and compressed, and a second one carries the length. With 55 held
    // exactly 8 are free and one block is enough.
    if (free < 8) {
        std::memset(bytes + held + 1, 0, free);
        CompressBlock(context);
        std::memset(bytes, 0, 56);
    } else {
        std::memset(bytes + held + 1, 0, free - 8);
    }
    // The counts are stored as native words, already in the form the compression reads. The
    // reversal therefore stops at 56 bytes, and SHATransform is called directly, since
    // CompressBlock would reverse the length too.
    context->block[14] = context->bitCountHigh;
    context->block[15] = context->bitCountLow;
    SHAReverseWords(context->block, 56, context->keepByteOrder);
    SHATransform(context);

    // Shifting writes each state word most significant byte first, so the digest is the same
    // whatever the host's byte order.
    for (int i = 0; i < 5; ++i) {
        const uint32_t h = context->state[i];
        digest[4 * i] = static_cast<unsigned char>(h >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(h >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(h >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(h);
    }
}
