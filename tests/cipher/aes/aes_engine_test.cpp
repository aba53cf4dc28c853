#include "aes/rijndael_engine.h"

#include <cstring>

#include "aes_test_support.h"

namespace {

using namespace aes_test;

// The rounds field is the value both key setup calls are expected to return, and it is what the
// block calls are then given.
struct Fips197Case {
    const char* key;
    const char* ciphertext;
    int rounds;
};

const Fips197Case kAppendixC[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 14},
};
const char kPlaintext[] = "00112233445566778899aabbccddeeff";

class AesEngine : public PathTest {};
AES_EVERY_PATH(AesEngine);

TEST_P(AesEngine, Fips197AppendixC)
{
    RijndaelContext context;
    ASSERT_TRUE(rijndael_contextInit(&context));
    for (const auto& c : kAppendixC) {
        const Bytes key = FromHex(c.key);
        const int bits = static_cast<int>(key.size() * 8);
        // Sixty words fit the longest schedule, 4 * (14 + 1) for a 256-bit key. Shorter keys fill
        // 44 or 52 of them.
        uint32_t enc[60], dec[60];
        ASSERT_EQ(rijndaelKeySetupEnc(&context, enc, key.data(), bits), c.rounds);
        ASSERT_EQ(rijndaelKeySetupDec(&context, dec, key.data(), bits), c.rounds);
        Bytes block = FromHex(kPlaintext);
        rijndaelEncrypt(&context, enc, c.rounds, block.data(), block.data());  // in place
        EXPECT_EQ(Hex(block), c.ciphertext) << bits;
        Bytes back(16);
        rijndaelDecrypt(&context, dec, c.rounds, block.data(), back.data());
        EXPECT_EQ(Hex(back), kPlaintext) << bits;
    }
    rijndael_contextDone(&context);
}

// FIPS-197 Appendix A: the last word of each expansion.
TEST_P(AesEngine, KeyExpansionMatchesAppendixA)
{
    struct Case {
        const char* key;
        // The index is 4 * (rounds + 1) - 1, so 10, 12 and 14 rounds give 43, 51 and 59. Each word
        // depends on earlier ones, so a mistake along the way normally shows up in the last.
        int lastWord;
        uint32_t value;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 43, 0xb6630ca6u},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, 0x01002202u},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59, 0x706c631eu},
    };
    RijndaelContext context;
    for (const auto& c : cases) {
        const Bytes key = FromHex(c.key);
        uint32_t enc[60];
        rijndaelKeySetupEnc(&context, enc, key.data(), static_cast<int>(key.size() * 8));
        // Schedule words hold the key with its first byte on top, whatever the processor's byte
        // order: 2b 7e 15 16 becomes 0x2b7e1516.
        EXPECT_EQ(enc[0], (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3]);
        EXPECT_EQ(enc[c.lastWord], c.value) << c.key;
    }
}

TEST_P(AesEngine, OtherKeyLengthsGiveZeroAndWriteNothing)
{
    RijndaelContext context;
    const uint8_t key[32] = {};
    // Includes the neighbours of 128 and also 160, a whole number of words that AES still does not
    // allow. The return value 0 doubles as the refusal, as no valid key has zero rounds.
    for (int bits : {0, 64, 127, 129, 160, 255, 512}) {
        uint32_t rk[60];
        std::memset(rk, 0x77, sizeof rk);
        EXPECT_EQ(rijndaelKeySetupEnc(&context, rk, key, bits), 0) << bits;
        EXPECT_EQ(rijndaelKeySetupDec(&context, rk, key, bits), 0) << bits;
        EXPECT_EQ(rk[0], 0x77777777u);
    }
}

TEST_P(AesEngine, AgreesWithOpenSslOnRandomBlocks)
{
    std::mt19937 random(197);
    RijndaelContext context;
    for (int bits : {128, 192, 256}) {
        for (int trial = 0; trial < 50; ++trial) {
            const Bytes key = RandomBytes(random, static_cast<size_t>(bits / 8));
            const Bytes plain = RandomBytes(random, 16);
            uint32_t enc[60], dec[60];
            // The round count depends only on the key length, so the one from the encryption setup
            // serves the decryption schedule too.
            const int rounds = rijndaelKeySetupEnc(&context, enc, key.data(), bits);
            rijndaelKeySetupDec(&context, dec, key.data(), bits);
            Bytes ours(16), back(16);
            rijndaelEncrypt(&context, enc, rounds, plain.data(), ours.data());
            ASSERT_EQ(ours, OpenSsl(OpenSslName(bits, "ecb"), true, key, {}, plain));
            rijndaelDecrypt(&context, dec, rounds, ours.data(), back.data());
            ASSERT_EQ(back, plain);
        }
    }
}

TEST_P(AesEngine, RoundCountOutsideTheScheduleWritesNothing)
{
    RijndaelContext context;
    uint32_t rk[60] = {};
    // A count of 15 would need 4 * 16 = 64 words, more than the 60 in the array, so it must be
    // refused before any round key is read. Zero and negative counts are refused as well.
    for (int rounds : {0, -1, 15, 1000}) {
        uint8_t out[16];
        std::memset(out, 0x33, sizeof out);
        const uint8_t in[16] = {};
        rijndaelEncrypt(&context, rk, rounds, in, out);
        rijndaelDecrypt(&context, rk, rounds, in, out);
        for (uint8_t b : out)
            EXPECT_EQ(b, 0x33) << rounds;
    }
}

// Schedules made on either path are the same words, so records can move between paths.
TEST(AesEngineSchedules, IdenticalOnBothPaths)
{
    if (!RijndaelHardwareAvailable())
        GTEST_SKIP() << "processor has no AES-NI";
    std::mt19937 random(5);
    RijndaelContext context;
    for (int bits : {128, 192, 256}) {
        for (int trial = 0; trial < 20; ++trial) {
            const Bytes key = RandomBytes(random, static_cast<size_t>(bits / 8));
            uint32_t encT[60] = {}, decT[60] = {}, encH[60] = {}, decH[60] = {};
            RijndaelForceTablePath(true);
            rijndaelKeySetupEnc(&context, encT, key.data(), bits);
            rijndaelKeySetupDec(&context, decT, key.data(), bits);
            RijndaelForceTablePath(false);
            ASSERT_TRUE(RijndaelHardwarePathActive());
            rijndaelKeySetupEnc(&context, encH, key.data(), bits);
            rijndaelKeySetupDec(&context, decH, key.data(), bits);
            ASSERT_EQ(std::memcmp(encT, encH, sizeof encT), 0) << bits;
            ASSERT_EQ(std::memcmp(decT, decH, sizeof decT), 0) << bits;
        }
    }
}

}  // namespace
