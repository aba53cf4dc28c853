// Blowfish engine: published vectors, agreement with OpenSSL's Blowfish, the cyclic key rule and
// the buffer functions' byte order.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "blowfish/blowfish.h"
#include "bytes.h"
#include "test_platform.h"

namespace {

// The fields are hexadecimal text with the most significant byte of each half first. The word
// tests use that order directly, and the buffer test reverses each half.
struct EcbVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Eric Young's ECB table for Schneier's Blowfish (8-byte keys, big-endian halves).
const EcbVector kEcb[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The same author's variable-key table: the first n bytes of one 24-byte key, n = 1 to 24,
// encrypting FEDCBA9876543210.
const char kVariableKey[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
// Entry n - 1 belongs to the key of n bytes: the first is for the key F0, the second for F0E1.
const char* const kVariableKeyCipher[24] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
    "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
    "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
    "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

// Builds a context from a whole byte vector. A failed initialisation is recorded but does not stop
// the test, because the fatal assertions of GoogleTest cannot be used in a function that returns a
// value.
BlowfishContext Keyed(const std::vector<unsigned char>& key)
{
    BlowfishContext context;
    EXPECT_TRUE(Blowfish_Init(&context, key.data(), static_cast<int32_t>(key.size())));
    return context;
}

// Puts the first byte lowest: 45 97 F9 4E gives 0x4EF99745. Each byte is widened before the shift,
// so the top one cannot run into the sign bit of an int.
uint32_t LittleEndianWord(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A block given as big-endian halves, laid out the way the buffer functions read it.
std::vector<unsigned char> LittleEndianHalves(const std::vector<unsigned char>& block)
{
    // Reverses the bytes within each half but keeps the halves in place: 4EF99745 6198DD78 becomes
    // 4597F94E 78DD9861. The block must have at least 8 bytes.
    return {block[3], block[2], block[1], block[0], block[7], block[6], block[5], block[4]};
}

// Encrypts one block through the word functions, then decrypts the result in the same two
// variables. Decryption therefore starts from the engine's own output, which the checks between
// have compared with the published answer.
void ExpectWordVector(const BlowfishContext& context, const std::vector<unsigned char>& plain,
                      const std::vector<unsigned char>& cipher)
{
    uint32_t left = BigEndianWord(plain.data()), right = BigEndianWord(plain.data() + 4);
    Blowfish_Encrypt(&context, &left, &right);
    EXPECT_EQ(left, BigEndianWord(cipher.data()));
    EXPECT_EQ(right, BigEndianWord(cipher.data() + 4));
    Blowfish_Decrypt(&context, &left, &right);
    EXPECT_EQ(left, BigEndianWord(plain.data()));
    EXPECT_EQ(right, BigEndianWord(plain.data() + 4));
}

TEST(BlowfishEngine, PublishedEcbVectorsThroughTheWordFunctions)
{
    for (const auto& v : kEcb) {
        SCOPED_TRACE(v.key);
        // The vectors are big-endian, and the helper loads them as such, so no byte swapping is
        // needed on this route.
        ExpectWordVector(Keyed(FromHex(v.key)), FromHex(v.plain), FromHex(v.cipher));
    }
}

TEST(BlowfishEngine, PublishedEcbVectorsThroughTheBufferFunctionsInLittleEndianHalves)
{
    for (const auto& v : kEcb) {
        SCOPED_TRACE(v.key);
        BlowfishContext context = Keyed(FromHex(v.key));
        std::vector<unsigned char> buffer = LittleEndianHalves(FromHex(v.plain));
        // The call works in place and takes its length in bytes, so the same buffer goes from
        // plaintext to ciphertext and back.
        BF_Encrypt(&context, buffer.data(), 8);
        EXPECT_EQ(HexUpper(buffer), HexUpper(LittleEndianHalves(FromHex(v.cipher))));
        BF_Decrypt(&context, buffer.data(), 8);
        EXPECT_EQ(HexUpper(buffer), HexUpper(LittleEndianHalves(FromHex(v.plain))));
    }
}

// The answers are written out as literals, so this test does not depend on LittleEndianHalves.
// They are the first two table rows with each half reversed: 51866FD5 B85ECB8A becomes D56F8651
// 8ACB5EB8.
TEST(BlowfishEngine, ZeroAndOnesKeysGiveTheLittleEndianBytesOfThePublishedAnswers)
{
    BlowfishContext zero = Keyed(std::vector<unsigned char>(8, 0x00));
    std::vector<unsigned char> block(8, 0x00);
    BF_Encrypt(&zero, block.data(), 8);
    EXPECT_EQ(HexUpper(block), "4597F94E78DD9861");

    BlowfishContext ones = Keyed(std::vector<unsigned char>(8, 0xFF));
    block.assign(8, 0xFF);
    BF_Encrypt(&ones, block.data(), 8);
    EXPECT_EQ(HexUpper(block), "D56F86518ACB5EB8");
}

TEST(BlowfishEngine, PublishedVariableLengthKeyVectors)
{
    std::vector<unsigned char> full = FromHex(kVariableKey);
    for (size_t n = 1; n <= 24; ++n) {
        SCOPED_TRACE(n);
        // The key is the first n bytes of the full one, so each round of the loop adds one byte,
        // and odd lengths that do not fill a 32-bit word are covered too.
        std::vector<unsigned char> key(full.begin(), full.begin() + static_cast<long>(n));
        ExpectWordVector(Keyed(key), FromHex("FEDCBA9876543210"), FromHex(kVariableKeyCipher[n - 1]));
    }
}

TEST(BlowfishEngine, AgreesWithOpenSslForRandomKeysOfEveryLengthUpTo72)
{
    // A fixed seed makes a failure repeat with the same keys and blocks.
    std::mt19937 random(20240601);
    // Blowfish mixes the key into eighteen 32-bit subkeys, 72 bytes in total, so this range runs
    // from a key repeated 72 times to one that is used exactly once.
    for (int length = 1; length <= 72; ++length) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> key(static_cast<size_t>(length));
        for (auto& b : key)
            b = static_cast<unsigned char>(random());
        BlowfishContext ours = Keyed(key);
        BF_KEY theirs;
        BF_set_key(&theirs, length, key.data());

        for (int block = 0; block < 8; ++block) {
            uint32_t left = static_cast<uint32_t>(random()), right = static_cast<uint32_t>(random());
            // OpenSSL's BF_encrypt works on two native words, left half first. Both sides start
            // from the same numbers, and byte order plays no part in this comparison.
            BF_LONG data[2] = {left, right};
            BF_encrypt(data, &theirs);
            uint32_t l = left, r = right;
            Blowfish_Encrypt(&ours, &l, &r);
            ASSERT_EQ(l, data[0]);
            ASSERT_EQ(r, data[1]);
            BF_decrypt(data, &theirs);
            Blowfish_Decrypt(&ours, &l, &r);
            ASSERT_EQ(l, left);
            ASSERT_EQ(r, right);
        }

        // Five blocks through the buffer functions: pairs and a single block, little-endian.
        std::vector<unsigned char> buffer(40);
        for (auto& b : buffer)
            b = static_cast<unsigned char>(random());
        std::vector<unsigned char> expected = buffer;
        // Builds the expected buffer one block at a time with OpenSSL: read two little-endian
        // words, encrypt them, store them back. No block depends on the one before it.
        for (size_t offset = 0; offset < 40; offset += 8) {
            unsigned char* p = expected.data() + offset;
            BF_LONG data[2] = {LittleEndianWord(p), LittleEndianWord(p + 4)};
            BF_encrypt(data, &theirs);
            // Stores each word low byte first, the reverse of LittleEndianWord: i = 0 writes bits
            // 0 to 7 and i = 3 writes bits 24 to 31.
            for (int i = 0; i < 4; ++i) {
                p[i] = static_cast<unsigned char>(data[0] >> (8 * i));
                p[4 + i] = static_cast<unsigned char>(data[1] >> (8 * i));
            }
        }
        const std::vector<unsigned char> plain = buffer;
        BF_Encrypt(&ours, buffer.data(), 40);
        ASSERT_EQ(HexUpper(buffer), HexUpper(expected));
        BF_Decrypt(&ours, buffer.data(), 40);
        ASSERT_EQ(buffer, plain);
    }
}

TEST(BlowfishEngine, ShortKeysRepeatAndBytesPastThe72ndAreIgnored)
{
    const std::vector<unsigned char> three = {0x9A, 0x00, 0x3C};
    std::vector<unsigned char> repeated;
    // 24 copies of the 3-byte key make exactly 72 bytes, the same sequence that cycling through
    // the short key gives.
    for (int i = 0; i < 24; ++i)
        repeated.insert(repeated.end(), three.begin(), three.end());
    BlowfishContext a = Keyed(three), b = Keyed(repeated);
    // Compares the contexts byte for byte, so equal means that the complete key schedule agrees
    // and not just one encrypted block.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));

    std::vector<unsigned char> longer = repeated;
    // Adds 128 bytes of 0x77 after the 72nd. The context must still match the one from the short
    // key.
    longer.resize(200, 0x77);
    BlowfishContext c = Keyed(longer);
    EXPECT_EQ(0, std::memcmp(&a, &c, sizeof a));

    // The key's length, not a zero byte, bounds it.
    BlowfishContext d = Keyed({0x9A, 0x00});
    // The 2-byte key repeats as 9A 00 9A 00 and the 3-byte key as 9A 00 3C 9A. If a zero byte
    // ended the key, both would shrink to 9A and the contexts would match.
    EXPECT_NE(0, std::memcmp(&a, &d, sizeof a));
}

TEST(BlowfishEngine, InitRefusesEmptyKeysAndMissingTemporaryTables)
{
    BlowfishContext context;
    const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A key without bytes leaves nothing to repeat, so lengths of zero and below are refused even
    // though the pointer is valid.
    EXPECT_FALSE(Blowfish_Init(&context, key, 0));
    EXPECT_FALSE(Blowfish_Init(&context, key, -8));

    // Initialisation makes two temporary allocations. Failing the second is the harder case,
    // because the first block is already held and must be released before the call returns false.
    for (int failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE(failing);
        test_platform::Reset();
        size_t live = test_platform::LiveBlocks();
        test_platform::FailAllocation(failing);
        EXPECT_FALSE(Blowfish_Init(&context, key, 8));
        EXPECT_EQ(test_platform::LiveBlocks(), live);
    }

    test_platform::Reset();
    size_t live = test_platform::LiveBlocks();
    EXPECT_TRUE(Blowfish_Init(&context, key, 8));
    // A successful call makes both allocations and leaves the number of live blocks as it was, so
    // the context keeps no block and needs no release.
    EXPECT_EQ(test_platform::Allocations(), 2u);
    EXPECT_EQ(test_platform::LiveBlocks(), live);
}

TEST(BlowfishEngine, BufferFunctionsTransformBlocksIndependentlyAndLeaveAPartialTailAlone)
{
    BlowfishContext context = Keyed(FromHex("0123456789ABCDEFF0E1D2C3"));
    std::vector<unsigned char> buffer(40);
    // Multiplying by 7 gives 40 different byte values even after the wrap at 256, so a byte that
    // was changed or moved shows up in the comparisons.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memcpy(buffer.data() + 8, buffer.data(), 8);  // blocks 0 and 1 equal
    const std::vector<unsigned char> original = buffer;

    // 21 bytes: two whole blocks and a 5-byte tail; bytes past the length are never touched.
    BF_Encrypt(&context, buffer.data(), 21);
    // Equal plaintext blocks must give equal ciphertext, which shows that nothing is chained from
    // one block to the next. The check after it rules out a call that did nothing.
    EXPECT_EQ(0, std::memcmp(buffer.data(), buffer.data() + 8, 8));
    EXPECT_NE(0, std::memcmp(buffer.data(), original.data(), 8));
    // The 24 bytes from offset 16 are the 5-byte tail and the 19 bytes beyond the given length.
    EXPECT_EQ(0, std::memcmp(buffer.data() + 16, original.data() + 16, 24));

    // Runs the first block through the word function and checks the outer bytes of each half.
    // Those are enough to show that the buffer functions store the low byte first and the left
    // half before the right.
    uint32_t left = LittleEndianWord(original.data()), right = LittleEndianWord(original.data() + 4);
    Blowfish_Encrypt(&context, &left, &right);
    EXPECT_EQ(buffer[0], left & 0xFF);
    EXPECT_EQ(buffer[3], left >> 24);
    EXPECT_EQ(buffer[4], right & 0xFF);
    EXPECT_EQ(buffer[7], right >> 24);

    // The same length must be used again: 21 selects the same two whole blocks, so decryption
    // skips the tail that encryption skipped and the full buffer returns to its original contents.
    BF_Decrypt(&context, buffer.data(), 21);
    EXPECT_EQ(buffer, original);
}

}  // namespace
