/*
 * Tests the SHA-1 functions by feeding messages whole and in pieces and comparing the digests with
 * published answers and with OpenSSL. A context goes through SHAInit, any number of SHAUpdate
 * calls and then SHAFinal. Most tests reach this path through DigestInPieces; others look straight
 * into the context to check its layout, its bit counts and the moment at which a full block is
 * compressed.
 */
#include "sha1/sha1.h"

#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

namespace {

// Digest of data fed in the given pieces (lengths, summing to the data size).
std::string DigestInPieces(const std::vector<unsigned char>& data, const std::vector<size_t>& pieces)
{
    SHAContext context;
    SHAInit(&context);
    size_t at = 0;
    for (size_t piece : pieces) {
        // SHAUpdate takes its length as an int, so a piece must stay below 2 to the 31st bytes. A
        // piece of 0 is allowed and must change nothing.
        SHAUpdate(&context, data.data() + at, static_cast<int>(piece));
        at += piece;
    }
    // Guards the tests themselves: a list of pieces that does not add up would hash a different
    // message and blame the digest.
    EXPECT_EQ(at, data.size());
    unsigned char digest[20];
    SHAFinal(digest, &context);
    return Hex(digest, 20);
}

std::string Digest(const std::vector<unsigned char>& data) { return DigestInPieces(data, {data.size()}); }

std::string OpenSslDigest(const std::vector<unsigned char>& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    return Hex(digest, sizeof digest);
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> Pattern(size_t n)
{
    // 131 is odd, so the values repeat only after 256 bytes. The longest message built here has 64
    // * 3 + 63 = 255 bytes, so no two of its bytes are equal and a swapped, lost or repeated byte
    // changes the input.
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

TEST(Sha1, RecordLayoutIsTwentyFourWordsInOrder)
{
    // The offsets follow from 32-bit words without gaps: 5 state words end at 20, two counts at
    // 28, 16 block words at 92, and the flag at 96, which is 24 words.
    EXPECT_EQ(offsetof(SHAContext, state), 0u);
    EXPECT_EQ(offsetof(SHAContext, bitCountLow), 20u);
    EXPECT_EQ(offsetof(SHAContext, bitCountHigh), 24u);
    EXPECT_EQ(offsetof(SHAContext, block), 28u);
    EXPECT_EQ(offsetof(SHAContext, keepByteOrder), 92u);
    EXPECT_EQ(sizeof(SHAContext), 96u);
}

TEST(Sha1, InitSetsStateCountsAndFlagButLeavesBlock)
{
    SHAContext context;
    // The fill makes it visible which fields SHAInit writes. The block keeps the pattern, so its
    // content must not be relied on after SHAInit.
    std::memset(&context, 0x5C, sizeof context);
    EXPECT_EQ(SHAInit(&context), &context);
    const uint32_t expected[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    EXPECT_EQ(std::memcmp(context.state, expected, sizeof expected), 0);
    EXPECT_EQ(context.bitCountLow, 0u);
    EXPECT_EQ(context.bitCountHigh, 0u);
    EXPECT_EQ(context.keepByteOrder, 0u);  // little-endian host
    for (uint32_t word : context.block)
        EXPECT_EQ(word, 0x5C5C5C5Cu);
}

TEST(Sha1, Fips180Answers)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    // The 56-byte message leaves no room for padding and length in its first block. The million
    // bytes are exactly 15625 blocks, so there the padding fills a block of its own.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Digest(Bytes(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(Sha1, InitThenFinalIsTheEmptyDigest)
{
    SHAContext context;
    SHAInit(&context);
    unsigned char digest[20];
    // No SHAUpdate is made at all, unlike the empty message in the table above, which passes
    // through one update of length 0.
    SHAFinal(digest, &context);
    EXPECT_EQ(Hex(digest, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, MillionAsInThousandByteUpdates)
{
    const std::vector<unsigned char> chunk(1000, 'a');
    SHAContext context;
    SHAInit(&context);
    // 1000 bytes are 15 blocks and 40 bytes, so the number of held bytes shifts from one update to
    // the next. The total of 8 * 1000000 bits fits the low count, so the high one stays 0.
    for (int i = 0; i < 1000; ++i)
        SHAUpdate(&context, chunk.data(), 1000);
    EXPECT_EQ(context.bitCountLow, 8000000u);
    EXPECT_EQ(context.bitCountHigh, 0u);
    unsigned char digest[20];
    SHAFinal(digest, &context);
    EXPECT_EQ(Hex(digest, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every split into two pieces, and into three with an empty update at the boundary, of messages
// long enough to cross two block boundaries.
TEST(Sha1, EverySplitGivesTheSameDigest)
{
    for (size_t length : {56u, 64u, 150u}) {
        const auto data = Pattern(length);
        const std::string whole = OpenSslDigest(data);
        // The cuts at 0 and at the full length make one piece empty, so an empty first or last
        // update is covered too.
        for (size_t cut = 0; cut <= length; ++cut) {
            ASSERT_EQ(DigestInPieces(data, {cut, length - cut}), whole) << length << " cut " << cut;
            ASSERT_EQ(DigestInPieces(data, {cut, 0, length - cut}), whole) << length << " cut " << cut;
        }
        for (size_t a = 0; a <= length; a += 7)
            for (size_t b = a; b <= length; b += 5)
                ASSERT_EQ(DigestInPieces(data, {a, b - a, 0, length - b}), whole);
        // With single bytes no update ever holds a full block, so each block must be gathered in
        // the context.
        std::vector<size_t> singles(length, 1);
        EXPECT_EQ(DigestInPieces(data, singles), whole);
    }
}

// 55 held bytes leave room for the length in the same block; 56 to 63 need a second block.
TEST(Sha1, FinishWithHeldBytes)
{
    // Padding needs one marker byte and 8 length bytes: 55 + 1 + 8 is exactly 64, while 56 already
    // overflows. The block counts show that the result does not depend on how much was compressed
    // before.
    for (size_t held : {0u, 1u, 55u, 56u, 57u, 62u, 63u}) {
        for (size_t blocks : {0u, 1u, 3u}) {
            const auto data = Pattern(64 * blocks + held);
            EXPECT_EQ(Digest(data), OpenSslDigest(data)) << "held " << held << " blocks " << blocks;
        }
    }
}

TEST(Sha1, ExactFillCompressesAtOnce)
{
    const auto data = Pattern(64);
    SHAContext split;
    SHAInit(&split);
    SHAUpdate(&split, data.data(), 10);
    // Ten bytes are only held, so this is still the initial state word. The next 54 complete the
    // block, and the state must change within that call and not wait for more data or for
    // SHAFinal.
    const uint32_t before = split.state[0];
    SHAUpdate(&split, data.data() + 10, 54);
    EXPECT_NE(split.state[0], before);

    SHAContext whole;
    SHAInit(&whole);
    SHAUpdate(&whole, data.data(), 64);
    EXPECT_EQ(std::memcmp(split.state, whole.state, sizeof whole.state), 0);
    EXPECT_EQ(split.bitCountLow, 512u);
    EXPECT_EQ((split.bitCountLow / 8) % 64, 0u);  // nothing held

    unsigned char a[20], b[20];
    SHAFinal(a, &split);
    SHAFinal(b, &whole);
    EXPECT_EQ(Hex(a, 20), Hex(b, 20));
    EXPECT_EQ(Hex(a, 20), OpenSslDigest(data));
}

TEST(Sha1, InputIsOnlyReadAndNeedNotBeAligned)
{
    std::vector<unsigned char> storage(300);
    for (size_t i = 0; i < storage.size(); ++i)
        storage[i] = static_cast<unsigned char>(i);
    const std::vector<unsigned char> copy = storage;
    // Offsets 1 to 3 put the input off a 4-byte boundary. The slice is a separate copy of the same
    // 200 bytes for OpenSSL to hash.
    for (size_t offset = 1; offset < 4; ++offset) {
        std::vector<unsigned char> slice(storage.begin() + offset, storage.begin() + offset + 200);
        SHAContext context;
        SHAInit(&context);
        SHAUpdate(&context, storage.data() + offset, 200);
        unsigned char digest[20];
        SHAFinal(digest, &context);
        EXPECT_EQ(Hex(digest, 20), OpenSslDigest(slice));
    }
    EXPECT_EQ(storage, copy);
}

TEST(Sha1, NegativeLengthAbsorbsNothing)
{
    SHAContext context;
    SHAInit(&context);
    const unsigned char byte = 'x';
    // Read as unsigned, -1 would be a length of 4294967295 over a single byte. It must be treated
    // as nothing to do.
    SHAUpdate(&context, &byte, -1);
    EXPECT_EQ(context.bitCountLow, 0u);
    EXPECT_EQ(context.bitCountHigh, 0u);
}

TEST(Sha1, ReverseWordsHonoursTheFlag)
{
    uint32_t words[3] = {0x01020304u, 0xA0B0C0D0u, 0x11223344u};
    // The length is in bytes, so 8 covers two words and the third must stay. A flag of 0 swaps the
    // bytes of each word; the call below, with flag 1, leaves all three as they are.
    SHAReverseWords(words, 8, 0);  // two words only
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0xD0C0B0A0u);
    EXPECT_EQ(words[2], 0x11223344u);
    SHAReverseWords(words, 12, 1);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[2], 0x11223344u);
}

TEST(Sha1, AgreesWithOpenSslOnRandomMessagesAndSplits)
{
    std::mt19937 random(20240611u);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t length = std::uniform_int_distribution<size_t>(0, 3000)(random);
        std::vector<unsigned char> data(length);
        for (auto& b : data)
            b = static_cast<unsigned char>(random());
        std::vector<size_t> pieces;
        size_t left = length;
        while (left > 0) {
            // A piece may be 0, which adds an empty update without bringing the end nearer; the
            // loop stops once the pieces cover the message. Pieces of up to 200 bytes can complete
            // several blocks in one update.
            size_t piece = std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 200))(random);
            pieces.push_back(piece);
            left -= piece;
        }
        ASSERT_EQ(DigestInPieces(data, pieces), OpenSslDigest(data)) << "trial " << trial;
    }
}

}  // namespace
