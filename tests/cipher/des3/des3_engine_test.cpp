// Triple DES engine transforms: single-DES known answers, agreement with a unit built from
// OpenSSL's DES, inversion, and the buffer function's refusals.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bytes.h"
#include "des3/des3.h"
#include "des3_reference.h"
#include "test_platform.h"

namespace {

// The generator is taken by reference, so successive calls continue one sequence; with the fixed
// seeds each run sees the same keys and data.
std::vector<unsigned char> Random(std::mt19937& random, size_t n)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(random());
    return v;
}

// Init has to come first, because it clears the schedules that WvDes3Key then fills. The check is
// an EXPECT because a GoogleTest ASSERT cannot be used in a function that returns a value.
WvDes3Context Keyed(const std::vector<unsigned char>& key24, unsigned char direction)
{
    WvDes3Context context;
    EXPECT_EQ(Wv3DesInit(&context), 1);
    WvDes3Key(&context, key24.data(), direction);
    return context;
}

struct SingleDesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Single-DES known answers (the worked FIPS 46 example, the NBS variable-plaintext and
// variable-key tables, and classic textbook pairs).
const SingleDesVector kSingleDes[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
};

// With one key in all three places, encrypt-decrypt-encrypt collapses: the second stage undoes the
// first and the third is left as plain DES. That makes published single-DES answers usable for the
// three-key block function.
TEST(Des3Engine, BlockWithThreeEqualKeyPartsIsSingleDes)
{
    for (const auto& v : kSingleDes) {
        SCOPED_TRACE(v.key);
        std::vector<unsigned char> key;
        for (int i = 0; i < 3; ++i) {
            auto part = FromHex(v.key);
            key.insert(key.end(), part.begin(), part.end());
        }
        WvDes3Context encrypt = Keyed(key, kDes3Encrypt);
        std::vector<unsigned char> block = FromHex(v.plain);
        WvDes3Block(&encrypt, block.data(), block.data());
        EXPECT_EQ(HexUpper(block), v.cipher);

        // The key parts are passed in the same order as for encryption; WvDes3Key arranges the
        // schedules for the direction. The block still holds the ciphertext from above, so this
        // must lead back to the plaintext.
        WvDes3Context decrypt = Keyed(key, kDes3Decrypt);
        WvDes3Block(&decrypt, block.data(), block.data());
        EXPECT_EQ(HexUpper(block), v.plain);
    }
}

TEST(Des3Engine, BlockIsThreeKeyEdeLikeOpenSsl)
{
    std::mt19937 random(4652);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<unsigned char> key = Random(random, 24), plain = Random(random, 8);
        DES_cblock k1, k2, k3, in, out;
        std::memcpy(k1, key.data(), 8);
        std::memcpy(k2, key.data() + 8, 8);
        std::memcpy(k3, key.data() + 16, 8);
        std::memcpy(in, plain.data(), 8);
        DES_key_schedule s1, s2, s3;
        // The unchecked setter is needed because random key bytes seldom have the odd parity that
        // the checked one demands.
        DES_set_key_unchecked(&k1, &s1);
        DES_set_key_unchecked(&k2, &s2);
        DES_set_key_unchecked(&k3, &s3);
        DES_ecb3_encrypt(&in, &out, &s1, &s2, &s3, DES_ENCRYPT);

        WvDes3Context context = Keyed(key, kDes3Encrypt);
        unsigned char ours[8];
        WvDes3Block(&context, plain.data(), ours);
        ASSERT_EQ(0, std::memcmp(ours, out, 8)) << trial;
    }
}

TEST(Des3Engine, EncDecMatchesTheReferenceUnitInBothDirectionsAndInverts)
{
    std::mt19937 random(2029);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<unsigned char> key = Random(random, 24), plain = Random(random, 24);
        for (unsigned char direction : {kDes3Encrypt, kDes3Decrypt}) {
            SCOPED_TRACE(int(direction));
            unsigned char expected[24], ours[24];
            // The engine's direction constant goes straight to the reference, which takes 0 as
            // encryption and any other value as decryption, so kDes3Encrypt has to be 0.
            des3_reference::Unit(key.data(), direction, plain.data(), expected);
            WvDes3Context context = Keyed(key, direction);
            WvDes3EncDec(&context, plain.data(), ours);
            ASSERT_EQ(HexUpper(ours, 24), HexUpper(expected, 24)) << trial;

            // The other direction's schedules undo it, in place.
            WvDes3Context inverse = Keyed(key, direction == kDes3Encrypt ? kDes3Decrypt : kDes3Encrypt);
            WvDes3EncDec(&inverse, ours, ours);
            ASSERT_EQ(HexUpper(ours, 24), HexUpper(plain));
        }
    }
}

// Between the stages the unit function swaps half blocks, so the second stage no longer sees what
// the first produced and cannot cancel it. Here the first stage turns each block into 85E81354
// 0F0AB405; after the exchange the first block is 85E81354 85E81354, and decrypting that does not
// give the plaintext back.
TEST(Des3Engine, EqualKeyPartsDoNotReduceTheUnitToSingleDes)
{
    std::vector<unsigned char> key;
    for (int i = 0; i < 3; ++i) {
        auto part = FromHex("133457799BBCDFF1");
        key.insert(key.end(), part.begin(), part.end());
    }
    std::vector<unsigned char> unit = FromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    WvDes3Context context = Keyed(key, kDes3Encrypt);
    WvDes3EncDec(&context, unit.data(), unit.data());
    EXPECT_NE(HexUpper(unit.data(), 8), "85E813540F0AB405");
    unsigned char expected[24];
    des3_reference::Unit(key.data(), 0, FromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF").data(), expected);
    EXPECT_EQ(HexUpper(unit), HexUpper(expected, 24));
}

TEST(Des3Engine, EncDecBlockTransformsUnitsIndependently)
{
    std::mt19937 random(48);
    std::vector<unsigned char> key = Random(random, 24), unit = Random(random, 24);
    // Two copies of one unit: equal results show that nothing is carried from the first 24 bytes
    // to the next.
    std::vector<unsigned char> buffer = unit;
    buffer.insert(buffer.end(), unit.begin(), unit.end());
    WvDes3Context context;
    Wv3DesInit(&context);
    ASSERT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 48, key.data(), kDes3Encrypt), 1);
    unsigned char expected[24];
    des3_reference::Unit(key.data(), 0, unit.data(), expected);
    EXPECT_EQ(HexUpper(buffer.data(), 24), HexUpper(expected, 24));
    EXPECT_EQ(HexUpper(buffer.data() + 24, 24), HexUpper(expected, 24));

    // Without a key the schedules as they stand are used: here the decryption ones.
    WvDes3Key(&context, key.data(), kDes3Decrypt);
    // The direction argument counts only when a key is passed. It says encrypt here, yet the
    // buffer returns to the plaintext because the decryption schedules are in place.
    ASSERT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 48, nullptr, kDes3Encrypt), 1);
    EXPECT_EQ(HexUpper(buffer.data(), 24), HexUpper(unit));
    EXPECT_EQ(HexUpper(buffer.data() + 24, 24), HexUpper(unit));
}

TEST(Des3Engine, EncDecBlockRefusals)
{
    std::mt19937 random(25);
    const std::vector<unsigned char> key = Random(random, 24);
    const std::vector<unsigned char> original = Random(random, 48);
    std::vector<unsigned char> buffer = original;
    WvDes3Context context;
    Wv3DesInit(&context);

    // Not a multiple of 24: refused before the key is even set.
    EXPECT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 25, key.data(), kDes3Encrypt), 0);
    EXPECT_EQ(buffer, original);
    // Three stages of 32 words each.
    uint32_t schedules[96];
    WvDesCopy3Key(&context, schedules);
    for (uint32_t w : schedules)
        ASSERT_EQ(w, 0u);

    // A fresh context has no key.
    EXPECT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 24, nullptr, kDes3Encrypt), 0);
    EXPECT_EQ(buffer, original);

    // A first-stage DES key without key bits (only parity bits set) gives a zero schedule.
    std::vector<unsigned char> parityOnly = key;
    std::memcpy(parityOnly.data(), FromHex("0100010001000100").data(), 8);
    // The other two key parts keep their random bits, so the refusal depends on the first stage
    // alone.
    EXPECT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 24, parityOnly.data(), kDes3Encrypt), 0);
    EXPECT_EQ(buffer, original);

    // Length 0 with a key sets the key and succeeds.
    EXPECT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 0, key.data(), kDes3Encrypt), 1);
    EXPECT_EQ(buffer, original);
    WvDes3Context expected = Keyed(key, kDes3Encrypt);
    // The size is three times that of stage1, so the comparison runs on through stage2 and stage3
    // and relies on the three arrays lying next to each other.
    EXPECT_EQ(0, std::memcmp(context.stage1, expected.stage1, sizeof context.stage1 * 3));
}

TEST(Des3Engine, KeyScheduleWithoutTemporaryMemoryLeavesZeroSchedulesThatAreRefused)
{
    std::mt19937 random(6);
    const std::vector<unsigned char> key = Random(random, 24);
    std::vector<unsigned char> buffer = Random(random, 24), original = buffer;
    // The context starts with a working key. When the new key cannot be set up, the old schedules
    // must be cleared as well, or the buffer would be transformed under the previous key and
    // direction.
    WvDes3Context context = Keyed(key, kDes3Encrypt);

    test_platform::Reset();
    // Armed only after Keyed has run, since setting a key takes a temporary block itself.
    test_platform::FailAllocation(1);
    EXPECT_EQ(WvDes3EncDecBlock(&context, buffer.data(), 24, key.data(), kDes3Decrypt), 0);
    EXPECT_EQ(buffer, original);
    uint32_t schedules[96];
    WvDesCopy3Key(&context, schedules);
    for (uint32_t w : schedules)
        ASSERT_EQ(w, 0u);

    // Normally the temporaries are released again, wiped.
    test_platform::Reset();
    WvDes3Key(&context, key.data(), kDes3Encrypt);
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    // One temporary block serves all three schedules, so one key set-up gives exactly one release.
    ASSERT_EQ(test_platform::Released().size(), 1u);
    EXPECT_TRUE(test_platform::AllBytes(test_platform::Released()[0].bytes, 0));
}

TEST(Des3Engine, CopiedSchedulesReproduceTheTransformInAnotherContext)
{
    std::mt19937 random(96);
    const std::vector<unsigned char> key = Random(random, 24), unit = Random(random, 24);
    WvDes3Context source = Keyed(key, kDes3Decrypt);
    uint32_t schedules[96];
    WvDesCopy3Key(&source, schedules);
    // 128 bytes are 32 words, so the stages start at words 0, 32 and 64 of the copy, in the order
    // in which they are stored in the context.
    EXPECT_EQ(0, std::memcmp(schedules, source.stage1, 128));
    EXPECT_EQ(0, std::memcmp(schedules + 32, source.stage2, 128));
    EXPECT_EQ(0, std::memcmp(schedules + 64, source.stage3, 128));

    WvDes3Context target;
    Wv3DesInit(&target);
    // The target never sees the key: its tables come from Init and its schedules from the copy,
    // and the two together must be enough for the transform. The direction travels with the
    // schedules, so it is not passed either.
    WvDesUse3Key(&target, schedules);
    unsigned char a[24], b[24];
    WvDes3EncDec(&source, unit.data(), a);
    WvDes3EncDec(&target, unit.data(), b);
    EXPECT_EQ(HexUpper(a, 24), HexUpper(b, 24));
}

}  // namespace
