/*
 * Checks the helpers that turn a key into text, decode hex text and round lengths. Key text is
 * compared with fixed SHA-1 digests and with OpenSSL's digest of the same bytes; decoding and
 * rounding run through tables of cases. Output buffers are larger than needed and filled with a
 * marker first, so a write past the proper end shows up.
 */
#include "cipher/session.h"

#include "cipher/hex_text.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

namespace {

std::string KeyText(const unsigned char* key, uint32_t length)
{
    // A SHA-1 digest is 20 bytes, so its text is 40 characters with the terminator at index 40.
    // The marker Z is not a hex digit and cannot be mistaken for output.
    char text[cipher::kKeyTextSize + 8];
    std::memset(text, 'Z', sizeof text);
    cipher::MakeKeyText(key, length, text);
    EXPECT_EQ(text[40], '\0');
    EXPECT_EQ(text[41], 'Z');  // nothing beyond the terminator
    return std::string(text);
}

std::string OpenSslKeyText(const unsigned char* key, size_t length)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(key, length, digest);
    return Hex(digest, sizeof digest);
}

TEST(SessionKeyText, EmptyKeyIsTheDigestOfTheEmptyMessage)
{
    EXPECT_EQ(KeyText(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SessionKeyText, LowercaseHexOfTheDigest)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(KeyText(abc, 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    unsigned char longKey[200];
    for (int i = 0; i < 200; ++i)
        longKey[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(KeyText(longKey, 200), OpenSslKeyText(longKey, 200));
}

TEST(SessionKeyText, ZeroBytesInsideAKeyCount)
{
    // The two keys differ only after the zero byte. Code that stopped at the zero would see just
    // the letter k in both.
    const unsigned char a[] = {'k', 0, 'x'};
    const unsigned char b[] = {'k', 0, 'y'};
    EXPECT_NE(KeyText(a, 3), KeyText(b, 3));
    EXPECT_NE(KeyText(a, 3), KeyText(a, 1));
    EXPECT_EQ(KeyText(a, 3), OpenSslKeyText(a, 3));
    const unsigned char zeros[64] = {};
    EXPECT_EQ(KeyText(zeros, 64), OpenSslKeyText(zeros, 64));
    // All bytes are equal here, so only the length passed in can tell the two keys apart.
    EXPECT_NE(KeyText(zeros, 64), KeyText(zeros, 63));
}

// The decoder of key and IV text shared by the AES and Twofish engines.
TEST(HexText, DecodesUpToTheFirstCharacterThatIsNotADigit)
{
    struct Case {
        const char* text;
        int characters;
        int digits;  // expected result
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"00ff7A9c", 8, 8, {0x00, 0xff, 0x7a, 0x9c}},
        {"FEDCBA", 6, 6, {0xfe, 0xdc, 0xba}},
        {"abc", 3, 3, {0xab, 0xc0}},       // an odd count ends in a high nibble
        {"12g4", 4, 2, {0x12, 0x00}},      // stops at the bad character
        {"1x", 2, 1, {0x10}},              // the high nibble read before it stays
        {"12", 6, 2, {0x12, 0x00, 0x00}},  // the terminator stops the reading
        {"/:@G`g", 1, 0, {0x00}},          // neighbours of the digit ranges are not digits
        {":", 1, 0, {0x00}},
        {"@", 1, 0, {0x00}},
        {"`", 1, 0, {0x00}},
        {"", 0, 0, {}},
    };
    for (const Case& c : cases) {
        // The expected bytes number (characters + 1) / 2, so 3 characters give 2 bytes. One more
        // byte is added as a guard. Bytes for characters after the stop are expected to be 0, not
        // left at 0xEE.
        std::vector<uint8_t> bytes(c.bytes.size() + 1, 0xEE);
        EXPECT_EQ(cipher::DecodeHexText(c.text, c.characters, bytes.data()), c.digits) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), c.bytes) << c.text;
        EXPECT_EQ(bytes.back(), 0xEE) << c.text;  // nothing written past (characters + 1) / 2
    }
    for (int c = 0; c < 256; ++c) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Setting bit 0x20 folds upper case onto lower: A is 0x41 and becomes 0x61, which gives
        // 10. For characters that are not digits the value is meaningless, and the comparison
        // below uses -1 instead.
        const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        EXPECT_EQ(cipher::HexDigitValue(static_cast<unsigned char>(c)), digit ? value : -1) << c;
    }
}

TEST(SessionSizeRules, RoundingWrapsModulo2To32)
{
    struct Case {
        uint32_t length, same, by8, by16;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 1, 8, 16},
        {16, 16, 16, 16},
        {17, 17, 24, 32},
        {4294967280u, 4294967280u, 4294967280u, 4294967280u},
        {4294967288u, 4294967288u, 4294967288u, 0},
        {4294967290u, 4294967290u, 0, 0},
    };
    // The next multiple of 16 after 4294967288 is 2 to the 32nd, which is 0 in 32 bits. The same
    // length is already a multiple of 8 and stays. 4294967290 is a multiple of neither, so both
    // roundings give 0.
    for (const Case& c : cases) {
        EXPECT_EQ(cipher::SameLength(nullptr, c.length), c.same) << c.length;
        EXPECT_EQ(cipher::RoundUpTo8(nullptr, c.length), c.by8) << c.length;
        EXPECT_EQ(cipher::RoundUpTo16(nullptr, c.length), c.by16) << c.length;
    }
}

}  // namespace
