// Triple DES context set-up and the folding of a text into a key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "des3/des3.h"
#include "des3_reference.h"
#include "test_platform.h"

namespace {

const std::vector<unsigned char> kDefaultKey = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");

// The folding computed with the reference unit: XOR up to 24 characters (low seven bits) into
// the key, transform it under the default key, and repeat while characters remain.
std::vector<unsigned char> ReferenceFold(const std::string& text)
{
    std::vector<unsigned char> key = kDefaultKey;
    size_t next = 0;
    do {
        for (size_t i = 0; i < 24 && next < text.size(); ++i, ++next)
            key[i] ^= static_cast<unsigned char>(text[next] & 0x7F);
        des3_reference::Unit(kDefaultKey.data(), 0, key.data(), key.data());
    } while (next < text.size());
    return key;
}

TEST(Des3Key, InitClearsTheSchedulesAndSharesTheSubstitutionTables)
{
    WvDes3Context a, b;
    std::memset(&a, 0x77, sizeof a);
    EXPECT_EQ(Wv3DesInit(&a), 1);
    Wv3DesInit(&b);
    uint32_t schedules[96];
    WvDesCopy3Key(&a, schedules);
    for (uint32_t w : schedules)
        ASSERT_EQ(w, 0u);
    EXPECT_EQ(HexUpper(a.defaultKey, 24), HexUpper(kDefaultKey));
    EXPECT_EQ(a.byteBit[0], 0x80);
    EXPECT_EQ(a.byteBit[7], 0x01);
    EXPECT_EQ(a.roundKeyBit[0], 0x800000u);
    EXPECT_EQ(a.roundKeyBit[23], 1u);
    EXPECT_EQ(a.shiftTotal[15], 28);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(a.sp[k], b.sp[k]);
    // A fresh context is as a second one after Init, whatever was in its memory before.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

TEST(Des3Key, MakeKeyFoldsTheTextAndClearsIt)
{
    const std::string cases[] = {
        "",                                          // one pass: the default key under itself
        "a9993e364706816aba3e25717850c26c9cd0d89d",  // a key text: two passes
        std::string(24, 'x'),                        // exactly one pass
        std::string(25, 'y'),                        // two passes, the second with one character
        std::string(48, 'z'),                        // two full passes
        "\xC1\xE2\xFF high bits are dropped",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        WvDes3Context context;
        Wv3DesInit(&context);
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back(0);
        buffer.push_back('!');  // past the terminator: not part of the text
        unsigned char key[24];
        WvDesMake3Key(&context, buffer.data(), key);
        EXPECT_EQ(HexUpper(key, 24), HexUpper(ReferenceFold(text)));
        for (size_t i = 0; i <= text.size(); ++i)
            ASSERT_EQ(buffer[i], 0);
        EXPECT_EQ(buffer.back(), '!');
    }
}

TEST(Des3Key, MakeKeyRestoresTheSchedules)
{
    WvDes3Context context;
    Wv3DesInit(&context);
    const std::vector<unsigned char> key = FromHex("FEDCBA9876543210F0E1D2C3B4A5968778695A4B3C2D1E0F");
    WvDes3Key(&context, key.data(), kDes3Decrypt);
    uint32_t before[96], after[96];
    WvDesCopy3Key(&context, before);

    char text[] = "some key text";
    unsigned char folded[24];
    test_platform::Reset();
    WvDesMake3Key(&context, text, folded);
    WvDesCopy3Key(&context, after);
    EXPECT_EQ(0, std::memcmp(before, after, sizeof before));
    // The schedule copy and the key schedule's temporaries, both wiped.
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    ASSERT_EQ(test_platform::Released().size(), 2u);
    for (const auto& block : test_platform::Released())
        EXPECT_TRUE(test_platform::AllBytes(block.bytes, 0));
}

TEST(Des3Key, MakeKeyWithoutTemporaryMemoryStillClearsTheTextAndHandsOutNoKey)
{
    for (int failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE(failing);
        WvDes3Context context;
        Wv3DesInit(&context);
        const std::vector<unsigned char> key = FromHex("FEDCBA9876543210F0E1D2C3B4A5968778695A4B3C2D1E0F");
        WvDes3Key(&context, key.data(), kDes3Encrypt);
        uint32_t before[96], after[96];
        WvDesCopy3Key(&context, before);

        char text[] = "0123456789abcdef";
        unsigned char folded[24];
        std::memset(folded, 0xEE, sizeof folded);
        test_platform::Reset();
        test_platform::FailAllocation(failing);
        WvDesMake3Key(&context, text, folded);
        EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
        EXPECT_EQ(HexUpper(folded, 24), std::string(48, '0'));
        WvDesCopy3Key(&context, after);
        EXPECT_EQ(0, std::memcmp(before, after, sizeof before));
        EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    }
}

}  // namespace
