#include "cipher/session.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string KeyText(const unsigned char* key, uint32_t length)
{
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
    char text[41];
    for (int i = 0; i < 20; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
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
    const unsigned char a[] = {'k', 0, 'x'};
    const unsigned char b[] = {'k', 0, 'y'};
    EXPECT_NE(KeyText(a, 3), KeyText(b, 3));
    EXPECT_NE(KeyText(a, 3), KeyText(a, 1));
    EXPECT_EQ(KeyText(a, 3), OpenSslKeyText(a, 3));
    const unsigned char zeros[64] = {};
    EXPECT_EQ(KeyText(zeros, 64), OpenSslKeyText(zeros, 64));
    EXPECT_NE(KeyText(zeros, 64), KeyText(zeros, 63));
}

TEST(SessionWorkBuffer, GrowsOnlyWhenLonger)
{
    unsigned char* buffer = nullptr;
    uint32_t capacity = 0;
    ASSERT_TRUE(cipher::GrowWorkBuffer(&buffer, &capacity, 100));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, 100u);
    std::memset(buffer, 1, 100);  // the whole capacity is usable

    unsigned char* first = buffer;
    EXPECT_TRUE(cipher::GrowWorkBuffer(&buffer, &capacity, 100));
    EXPECT_TRUE(cipher::GrowWorkBuffer(&buffer, &capacity, 40));
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(capacity, 100u);

    ASSERT_TRUE(cipher::GrowWorkBuffer(&buffer, &capacity, 5000));
    EXPECT_EQ(capacity, 5000u);
    std::memset(buffer, 2, 5000);

    cipher::ReleaseWorkBuffer(&buffer, &capacity);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(capacity, 0u);
    cipher::ReleaseWorkBuffer(&buffer, &capacity);  // releasing an empty buffer is harmless
    EXPECT_EQ(buffer, nullptr);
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
    for (const Case& c : cases) {
        EXPECT_EQ(cipher::SameLength(nullptr, c.length), c.same) << c.length;
        EXPECT_EQ(cipher::RoundUpTo8(nullptr, c.length), c.by8) << c.length;
        EXPECT_EQ(cipher::RoundUpTo16(nullptr, c.length), c.by16) << c.length;
    }
}

}  // namespace
