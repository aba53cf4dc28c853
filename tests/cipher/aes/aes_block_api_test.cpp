/*
 * Drives the AES calls that work on records: rijndael_makeKey turns hex text into a key record,
 * rijndael_cipherInit sets the mode and chaining value, and the block calls take a length in bits
 * and return the bits processed or a refusal code. The first tests compare results with published
 * vectors and with OpenSSL, in separate buffers and in place. The next ones pin down what the
 * cipher record carries from one call to the next, which decides when a test must reset it. The
 * rest cover refusals, looking at both the code returned and the fields left behind.
 */
#include "aes/rijndael_api.h"

#include <cstring>

#include "aes_test_support.h"
#include "guarded_text.h"

namespace {

using namespace aes_test;

// Indexed by the mode value itself, from 1 for ECB to 3 for CFB1. Slot 0 is a filler, because
// rijndael_cipherInit refuses mode 0.
const char* kModeName[] = {"", "ecb", "cbc", "cfb1"};

// Holds one key set up for both directions, with a single cipher record between them. Whatever
// chaining value one call leaves is where the next call starts, in either direction, so a test
// that wants a fresh start must call Reset.
struct Keyed {
    RijndaelContext context{};
    RijndaelKey encrypt{};
    RijndaelKey decrypt{};
    RijndaelCipher cipher{};

    // The key goes in as bytes but is handed over as hex text, so 16 bytes become 32 characters
    // and 128 bits. The checks are EXPECT because the ASSERT forms return from the function, which
    // a constructor cannot do; a failed setup is reported and the test goes on.
    Keyed(const Bytes& key, uint8_t mode, const Bytes& iv = {})
    {
        const std::string text = Hex(key);
        const int bits = static_cast<int>(key.size() * 8);
        EXPECT_EQ(rijndael_makeKey(&context, &encrypt, kRijndaelDirEncrypt, bits, text.c_str()), 1);
        EXPECT_EQ(rijndael_makeKey(&context, &decrypt, kRijndaelDirDecrypt, bits, text.c_str()), 1);
        Reset(mode, iv);
    }
    // Sets the mode and chaining value again and leaves both key records alone, so it costs no new
    // key setup.
    void Reset(uint8_t mode, const Bytes& iv = {})
    {
        const std::string ivText = Hex(iv);
        // An empty value must become a null pointer, which means sixteen zero bytes. An empty
        // string would be refused as a text that is too short.
        EXPECT_EQ(rijndael_cipherInit(&cipher, mode, iv.empty() ? nullptr : ivText.c_str()), 1);
    }
    // Sizes the output to match the input and passes the length in bits, so 32 bytes go in as 256.
    // The result is returned unchecked for the caller to compare.
    int Encrypt(const Bytes& in, Bytes& out)
    {
        out.resize(in.size());
        return rijndael_blockEncrypt(&context, &cipher, &encrypt, in.data(), static_cast<int>(in.size() * 8),
                                     out.data());
    }
    // Uses the decryption record unless another is given. The CFB1 test passes the encryption
    // record here to show that either one works in that mode.
    int Decrypt(const Bytes& in, Bytes& out, const RijndaelKey* key = nullptr)
    {
        out.resize(in.size());
        return rijndael_blockDecrypt(&context, &cipher, key ? key : &decrypt, in.data(),
                                     static_cast<int>(in.size() * 8), out.data());
    }
};

class AesBlockApi : public PathTest {};
AES_EVERY_PATH(AesBlockApi);

// Directions and mode are written as plain numbers here, so the test also ties 0 to encryption, 1
// to decryption and mode 1 to ECB.
TEST_P(AesBlockApi, Fips197AppendixC)
{
    const struct {
        const char* key;
        const char* ciphertext;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        // Each hex digit is four bits: 32, 48 and 64 digits give 128, 192 and 256.
        const int bits = static_cast<int>(std::strlen(c.key) * 4);
        RijndaelContext context;
        RijndaelKey enc, dec;
        RijndaelCipher cipher;
        ASSERT_EQ(rijndael_makeKey(&context, &enc, 0, bits, c.key), 1);
        ASSERT_EQ(rijndael_makeKey(&context, &dec, 1, bits, c.key), 1);
        // AES has 10, 12 or 14 rounds: 128 / 32 + 6 = 10, 192 / 32 + 6 = 12, 256 / 32 + 6 = 14.
        EXPECT_EQ(enc.rounds, bits / 32 + 6);
        ASSERT_EQ(rijndael_cipherInit(&cipher, 1, nullptr), 1);
        const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
        Bytes out(16), back(16);
        EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &enc, plain.data(), 128, out.data()), 128);
        EXPECT_EQ(Hex(out), c.ciphertext);
        EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &dec, out.data(), 128, back.data()), 128);
        EXPECT_EQ(back, plain);
    }
}

// The seed is fixed, so a failing trial comes up again on the next run. Each trial checks
// encryption against OpenSSL first, then decrypts OpenSSL's ciphertext, so the two directions are
// not merely consistent with each other.
TEST_P(AesBlockApi, AgreesWithOpenSslInEveryModeAndDirection)
{
    std::mt19937 random(0xAE5);
    for (int bits : {128, 192, 256}) {
        for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc, kRijndaelModeCfb1}) {
            for (int trial = 0; trial < 12; ++trial) {
                const Bytes key = RandomBytes(random, static_cast<size_t>(bits / 8));
                const Bytes iv = RandomBytes(random, 16);
                const size_t blocks = std::uniform_int_distribution<size_t>(1, 40)(random);
                const Bytes plain = RandomBytes(random, 16 * blocks);
                const std::string name = OpenSslName(bits, kModeName[mode]);
                // ECB has no chaining value, so OpenSSL gets an empty one in that mode, and the
                // record below is set up the same way.
                const Bytes expected = OpenSsl(name, true, key, mode == 1 ? Bytes{} : iv, plain);

                Keyed k(key, mode, mode == 1 ? Bytes{} : iv);
                Bytes ours, back;
                ASSERT_EQ(k.Encrypt(plain, ours), static_cast<int>(128 * blocks));
                ASSERT_EQ(ours, expected) << name << " blocks " << blocks;

                // CFB1 encryption has moved the chaining value on to the last ciphertext block, so
                // decryption would start from the wrong place without this reset. CBC encryption
                // leaves the value alone, but the reset is harmless there.
                k.Reset(mode, mode == 1 ? Bytes{} : iv);
                ASSERT_EQ(k.Decrypt(expected, back), static_cast<int>(128 * blocks));
                ASSERT_EQ(back, plain) << name;
                // OpenSSL must also undo its own ciphertext under the same name, key and value,
                // which confirms that the reference was asked for the right thing.
                ASSERT_EQ(OpenSsl(name, false, key, mode == 1 ? Bytes{} : iv, expected), plain);
            }
        }
    }
}

// ECB over every block count up to 40 and some large ones (each group size of the wide loop and
// its tails), with input and output at every offset within a block from an aligned start, out
// of place and in place, in both directions, against OpenSSL.
TEST_P(AesBlockApi, EcbAgreesWithOpenSslOverManyLengthsAndAlignments)
{
    std::mt19937 random(0xEC8);
    for (int bits : {128, 192, 256}) {
        const Bytes key = RandomBytes(random, static_cast<size_t>(bits / 8));
        Keyed k(key, kRijndaelModeEcb);
        const std::string name = OpenSslName(bits, "ecb");
        std::vector<size_t> counts;
        for (size_t blocks = 1; blocks <= 40; ++blocks)
            counts.push_back(blocks);
        // The counts 63, 64 and 65 sit on both sides of a power of two, and 8199 blocks make
        // 131184 bytes with seven blocks left over after the last group of eight.
        for (size_t blocks : {63, 64, 65, 256, 8192 + 7})
            counts.push_back(blocks);
        for (size_t blocks : counts) {
            const Bytes plain = RandomBytes(random, 16 * blocks);
            const Bytes expected = OpenSsl(name, true, key, {}, plain);
            // Since 7 and 16 share no factor, both offsets run through all sixteen values as the
            // count grows, mostly in different pairs: 1 block gives 1 and 7, 2 blocks give 2 and
            // 14, 3 blocks give 3 and 5.
            const size_t inAt = blocks % 16, outAt = (blocks * 7) % 16;
            SCOPED_TRACE(testing::Message() << name << " blocks " << blocks << " offsets " << inAt << "," << outAt);
            // The 64-byte alignment makes the offsets exact, as the arrays start on a block
            // boundary. The largest case ends at 16 * 8199 + 15 = 131199 bytes, within the 132864
            // available. Static storage keeps arrays of this size off the stack.
            alignas(64) static uint8_t in[16 * 8300 + 64], out[16 * 8300 + 64];
            std::memcpy(in + inAt, plain.data(), plain.size());
            const int length = static_cast<int>(128 * blocks);
            ASSERT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, in + inAt, length, out + outAt), length);
            ASSERT_EQ(0, std::memcmp(out + outAt, expected.data(), expected.size()));
            ASSERT_EQ(rijndael_blockDecrypt(&k.context, &k.cipher, &k.decrypt, out + outAt, length, in + inAt), length);
            // The in-place step that follows encrypts from this same spot, so it relies on the
            // plaintext being here again.
            ASSERT_EQ(0, std::memcmp(in + inAt, plain.data(), plain.size()));
            // In place, at the output's offset.
            ASSERT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, in + inAt, length, in + inAt), length);
            ASSERT_EQ(0, std::memcmp(in + inAt, expected.data(), expected.size()));
            ASSERT_EQ(rijndael_blockDecrypt(&k.context, &k.cipher, &k.decrypt, in + inAt, length, in + inAt), length);
            ASSERT_EQ(0, std::memcmp(in + inAt, plain.data(), plain.size()));
        }
    }
}

// Encrypts once into a separate buffer as the reference, then repeats the work with input and
// output at the same address, and finally decrypts in place back to the plaintext.
TEST_P(AesBlockApi, InPlaceEqualsOutOfPlace)
{
    std::mt19937 random(77);
    const Bytes key = RandomBytes(random, 32);
    const Bytes iv = RandomBytes(random, 16);
    const Bytes plain = RandomBytes(random, 16 * 19);  // eight-block groups and a tail
    for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc, kRijndaelModeCfb1}) {
        Keyed k(key, mode, iv);
        Bytes separate;
        k.Encrypt(plain, separate);
        // Both encryptions must start from the same chaining value to be comparable, and the CFB1
        // call above has moved it.
        k.Reset(mode, iv);
        Bytes buffer = plain;
        EXPECT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, buffer.data(),
                                        static_cast<int>(buffer.size() * 8), buffer.data()),
                  static_cast<int>(buffer.size() * 8));
        EXPECT_EQ(buffer, separate) << int(mode);
        k.Reset(mode, iv);
        // Decrypting in place is the delicate direction: CBC and CFB1 need ciphertext as chaining
        // input for what follows, so it has to be kept before the plaintext overwrites it.
        EXPECT_EQ(rijndael_blockDecrypt(&k.context, &k.cipher, &k.decrypt, buffer.data(),
                                        static_cast<int>(buffer.size() * 8), buffer.data()),
                  static_cast<int>(buffer.size() * 8));
        EXPECT_EQ(buffer, plain) << int(mode);
    }
}

// CBC encryption starts from the record's value every call; decryption moves it on to the last
// ciphertext block.
TEST_P(AesBlockApi, CbcChainingRules)
{
    std::mt19937 random(3);
    const Bytes key = RandomBytes(random, 16);
    const Bytes iv = RandomBytes(random, 16);
    const Bytes plain = RandomBytes(random, 64);
    Keyed k(key, kRijndaelModeCbc, iv);

    Bytes first, second;
    k.Encrypt(plain, first);
    // The record still holds the original value, which is why the second encryption below gives
    // the same ciphertext without a reset.
    EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), iv);
    k.Encrypt(plain, second);
    EXPECT_EQ(first, second);

    Bytes back1, back2;
    // Four blocks of 16 bytes, so 64 * 8 = 512 bits.
    EXPECT_EQ(k.Decrypt(first, back1), 512);
    EXPECT_EQ(back1, plain);
    EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), Bytes(first.end() - 16, first.end()));
    // There is no reset on purpose. The first block is now combined with the last ciphertext block
    // instead of the starting value and comes out wrong, while the later blocks take their
    // chaining input from the ciphertext passed in and stay right.
    k.Decrypt(first, back2);
    EXPECT_NE(back2, plain);
    // Only the first block differs: it is chained from the moved value.
    EXPECT_TRUE(std::equal(back2.begin() + 16, back2.end(), plain.begin() + 16));

    // Decrypting in two calls equals one call, because the value carries over.
    k.Reset(kRijndaelModeCbc, iv);
    // The split is one block and then three. The second call can only be right if the first left
    // ciphertext block one in the record.
    Bytes a, b;
    k.Decrypt(Bytes(first.begin(), first.begin() + 16), a);
    k.Decrypt(Bytes(first.begin() + 16, first.end()), b);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, plain);
}

// CFB1 advances the chaining value bit by bit in both directions; after a call it holds the
// last 128 ciphertext bits, so consecutive calls continue one stream.
TEST_P(AesBlockApi, Cfb1CarriesOverBetweenCalls)
{
    std::mt19937 random(11);
    const Bytes key = RandomBytes(random, 24);
    const Bytes iv = RandomBytes(random, 16);
    const Bytes plain = RandomBytes(random, 80);
    const Bytes expected = OpenSsl("aes-192-cfb1", true, key, iv, plain);

    Keyed k(key, kRijndaelModeCfb1, iv);
    Bytes joined;
    // The 80 bytes are cut into pieces of 16, 32 and 32 at offsets 0, 16 and 48. There is no reset
    // between them, so the joined output matches OpenSSL's single call only if the stream
    // continues.
    for (size_t at : {0u, 16u, 48u}) {
        const size_t end = at == 48 ? 80 : (at == 0 ? 16 : 48);
        Bytes part;
        ASSERT_EQ(k.Encrypt(Bytes(plain.begin() + at, plain.begin() + end), part), static_cast<int>(8 * (end - at)));
        // CFB1 shifts one ciphertext bit into the value per step, so a piece of at least 128 bits
        // replaces all of it with the last 16 bytes of output.
        EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), Bytes(part.end() - 16, part.end()));
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, expected);

    // Decryption with either key record (only the CFB1 schedule is used), also in pieces.
    for (const RijndaelKey* key : {&k.encrypt, &k.decrypt}) {
        // Needed on each pass: encryption, and then the pass with the first key, leave the value
        // at the end of the stream.
        k.Reset(kRijndaelModeCfb1, iv);
        Bytes first, rest;
        // The cut falls after two of the five blocks, so the calls report 32 * 8 = 256 and 48 * 8
        // = 384 bits.
        ASSERT_EQ(k.Decrypt(Bytes(expected.begin(), expected.begin() + 32), first, key), 256);
        ASSERT_EQ(k.Decrypt(Bytes(expected.begin() + 32, expected.end()), rest, key), 384);
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first, plain);
        EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), Bytes(expected.end() - 16, expected.end()));
    }
}

// Lengths are rounded down to whole 128-bit blocks, and the output past the last whole block must
// stay untouched. The 0xEE filler makes a stray write visible.
TEST_P(AesBlockApi, PartialBlocksAreIgnored)
{
    std::mt19937 random(9);
    const Bytes key = RandomBytes(random, 16);
    for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc, kRijndaelModeCfb1}) {
        Keyed k(key, mode);
        const Bytes in = RandomBytes(random, 48);
        Bytes out(48, 0xEE);
        // 100 bits hold no whole block, so the call returns 0 and writes nothing; a short length
        // is not an error.
        EXPECT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, in.data(), 100, out.data()), 0);
        EXPECT_EQ(out, Bytes(48, 0xEE));
        // 300 bits are two blocks with 44 bits over, so 256 bits are processed and only the first
        // 32 bytes change.
        EXPECT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, in.data(), 300, out.data()), 256);
        EXPECT_NE(Bytes(out.begin(), out.begin() + 32), Bytes(in.begin(), in.begin() + 32));
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(16, 0xEE)) << int(mode);
        // The filler is put back so that output from the encryption is not mistaken for a write by
        // the decryption.
        std::fill(out.begin(), out.end(), 0xEE);
        // One bit short of two blocks, so just one is processed and the last 32 bytes keep the
        // filler.
        EXPECT_EQ(rijndael_blockDecrypt(&k.context, &k.cipher, &k.decrypt, in.data(), 255, out.data()), 128);
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(32, 0xEE)) << int(mode);
    }
}

// Besides the codes, this fixes the order in which the record is filled: a bad direction stores
// nothing, a bad length leaves only the direction stored, and a bad digit leaves the round keys as
// they were.
TEST(AesMakeKey, ResultCodesAndWhatStays)
{
    RijndaelContext context;
    const char* text = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(rijndael_makeKey(&context, nullptr, 0, 128, text), kRijndaelBadKeyInstance);

    RijndaelKey key;
    // A known pattern in every byte shows which fields a refused call has written; a four-byte
    // field then reads 0x11111111.
    std::memset(&key, 0x11, sizeof key);
    EXPECT_EQ(rijndael_makeKey(&context, &key, 2, 128, text), kRijndaelBadKeyDirection);
    EXPECT_EQ(key.direction, 0x11);  // nothing stored
    EXPECT_EQ(key.keyLength, 0x11111111);

    // The direction passed is valid, so it is stored before the length is refused, whereas the
    // refused length never reaches keyLength.
    for (int bits : {0, 64, 100, 127, 512, -128}) {
        EXPECT_EQ(rijndael_makeKey(&context, &key, 1, bits, text), kRijndaelBadKeyMaterial) << bits;
        EXPECT_EQ(key.direction, 1);  // the direction stays stored
        EXPECT_EQ(key.keyLength, 0x11111111);
    }

    const uint32_t before = key.roundKeys[0];
    // The text has the full 32 characters, so it is the letter g, not the length, that causes the
    // refusal.
    EXPECT_EQ(rijndael_makeKey(&context, &key, 0, 128, "0001020304050607g8090a0b0c0d0e0f"), kRijndaelBadKeyMaterial);
    EXPECT_EQ(key.roundKeys[0], before);  // no schedule from a bad text
    // Spaces are not skipped. This one takes the place of a digit in a text that is again 32
    // characters long.
    EXPECT_EQ(rijndael_makeKey(&context, &key, 0, 128, "00010203040506070809 a0b0c0d0e0f"), kRijndaelBadKeyMaterial);

    // Upper-case digits are accepted and give the same key; only keyLength / 4 characters count.
    RijndaelKey lower{}, upper{};
    ASSERT_EQ(rijndael_makeKey(&context, &lower, 0, 128, "a0b1c2d3e4f5a6b7c8d9eaebecedeeef"), 1);
    // A 128-bit key uses 128 / 4 = 32 characters, so the two letters after them are never judged
    // as digits.
    ASSERT_EQ(rijndael_makeKey(&context, &upper, 0, 128, "A0B1C2D3E4F5A6B7C8D9EAEBECEDEEEFzz"), 1);
    // Comparing the whole arrays works because both records started zeroed, so words beyond the
    // 128-bit schedule are equal too.
    EXPECT_EQ(std::memcmp(lower.roundKeys, upper.roundKeys, sizeof lower.roundKeys), 0);
    EXPECT_EQ(lower.rounds, 10);
}

// With a null text, rijndael_makeKey takes the digits from keyText in the record, so that field
// must already hold enough of them for the requested length.
TEST(AesMakeKey, NullTextReusesTheRecordsText)
{
    RijndaelContext context;
    RijndaelKey first{}, reused{};
    const char* text = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
    ASSERT_EQ(rijndael_makeKey(&context, &first, 1, 192, text), 1);
    // 192 / 4 = 48 digits are put in place by hand, standing for what an earlier call with a text
    // would have left.
    std::memcpy(reused.keyText, text, 48);
    ASSERT_EQ(rijndael_makeKey(&context, &reused, 1, 192, nullptr), 1);
    EXPECT_EQ(std::memcmp(first.roundKeys, reused.roundKeys, sizeof first.roundKeys), 0);
    EXPECT_EQ(std::memcmp(first.cfb1RoundKeys, reused.cfb1RoundKeys, sizeof first.cfb1RoundKeys), 0);
    // Rekeying the first record in the other direction from its own text.
    ASSERT_EQ(rijndael_makeKey(&context, &first, 0, 192, nullptr), 1);
    // CFB1 runs the cipher forwards even when decrypting, so a decryption record keeps an
    // encryption schedule in cfb1RoundKeys. Rekeying for encryption must give those same words in
    // roundKeys.
    EXPECT_EQ(std::memcmp(first.roundKeys, reused.cfb1RoundKeys, sizeof first.roundKeys), 0);
}

// A text of exactly the needed length may end at the edge of readable memory; a shorter one is
// refused at its terminator, without reading past it.
TEST(AesMakeKey, ShortTextIsNeverOverRead)
{
    RijndaelContext context;
    RijndaelKey key{};
    const std::string full = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    for (int bits : {128, 192, 256}) {
        GuardedText exact(full.substr(0, static_cast<size_t>(bits / 4)));
        EXPECT_EQ(rijndael_makeKey(&context, &key, 0, bits, exact.get()), 1) << bits;
        // Covers an empty text, a single digit, 31 digits, and one digit less than the key needs,
        // which is 31, 47 or 63.
        for (size_t shortLength : {size_t{0}, size_t{1}, size_t{31}, static_cast<size_t>(bits / 4 - 1)}) {
            GuardedText shortText(full.substr(0, shortLength), true);
            EXPECT_EQ(rijndael_makeKey(&context, &key, 0, bits, shortText.get()), kRijndaelBadKeyMaterial)
                << bits << " " << shortLength;
        }
    }
}

TEST(AesCipherInit, ResultCodesAndStoredValues)
{
    RijndaelCipher cipher;
    std::memset(&cipher, 0x44, sizeof cipher);
    // Valid modes are 1 to 3, so 0 and 4 are the nearest values outside and 255 is the largest the
    // type can hold.
    for (uint8_t mode : {0, 4, 255}) {
        EXPECT_EQ(rijndael_cipherInit(&cipher, mode, nullptr), kRijndaelBadCipherMode);
        EXPECT_EQ(cipher.mode, 0x44);  // nothing stored
        EXPECT_EQ(cipher.chain[0], 0x44);
    }
    EXPECT_EQ(rijndael_cipherInit(nullptr, 1, nullptr), kRijndaelBadCipherState);

    EXPECT_EQ(rijndael_cipherInit(&cipher, kRijndaelModeCbc, nullptr), 1);
    EXPECT_EQ(cipher.mode, kRijndaelModeCbc);
    // A null value text is accepted and clears the chaining value, replacing the 0x44 pattern.
    EXPECT_EQ(Bytes(cipher.chain, cipher.chain + 16), Bytes(16, 0));

    EXPECT_EQ(rijndael_cipherInit(&cipher, kRijndaelModeCfb1, "00112233445566778899AABBCCDDEEFF"), 1);
    EXPECT_EQ(Hex(cipher.chain, 16), "00112233445566778899aabbccddeeff");

    std::memset(cipher.chain, 0x55, 16);
    EXPECT_EQ(rijndael_cipherInit(&cipher, kRijndaelModeEcb, "0a0b0cx00000000000000000000000000"), kRijndaelBadIv);
    EXPECT_EQ(cipher.mode, kRijndaelModeEcb);  // mode and the bytes before the bad one stay
    // The digits are converted byte by byte straight into the record: 0a, 0b and 0c are stored,
    // then x stops the work and the fourth byte keeps its 0x55. A refused call can therefore leave
    // a half-changed chaining value.
    EXPECT_EQ(Hex(cipher.chain, 4), "0a0b0c55");
}

TEST(AesCipherInit, ShortIvTextIsNeverOverRead)
{
    RijndaelCipher cipher{};
    const std::string iv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    GuardedText exact(iv);
    EXPECT_EQ(rijndael_cipherInit(&cipher, 2, exact.get()), 1);
    EXPECT_EQ(Hex(cipher.chain, 16), iv);
    // Odd lengths end the text between the two digits of a byte and even ones between bytes, so
    // the terminator is met in both digit positions.
    for (size_t n : {0u, 1u, 2u, 17u, 31u}) {
        GuardedText shortText(iv.substr(0, n), true);
        EXPECT_EQ(rijndael_cipherInit(&cipher, 2, shortText.get()), kRijndaelBadIv) << n;
    }
}

// Two kinds of outcome are kept apart: a missing or unsuitable record gives a refusal code, while
// a missing input or a length of zero or less gives 0, as if there were nothing to do.
TEST(AesBlockCodes, EveryRefusal)
{
    RijndaelContext context;
    RijndaelKey enc{}, dec{};
    const char* text = "2b7e151628aed2a6abf7158809cf4f3c";
    ASSERT_EQ(rijndael_makeKey(&context, &enc, 0, 128, text), 1);
    ASSERT_EQ(rijndael_makeKey(&context, &dec, 1, 128, text), 1);
    uint8_t in[32] = {1, 2, 3}, out[32];
    RijndaelCipher cipher{};

    for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc, kRijndaelModeCfb1}) {
        ASSERT_EQ(rijndael_cipherInit(&cipher, mode, nullptr), 1);
        EXPECT_EQ(rijndael_blockEncrypt(&context, nullptr, &enc, in, 128, out), kRijndaelBadCipherState);
        EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, nullptr, in, 128, out), kRijndaelBadCipherState);
        // A decryption key is refused for encryption in all three modes, CFB1 included, even
        // though it carries a forward schedule.
        EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &dec, in, 128, out), kRijndaelBadCipherState);
        EXPECT_EQ(rijndael_blockDecrypt(&context, nullptr, &dec, in, 128, out), kRijndaelBadCipherState);
        EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, nullptr, in, 128, out), kRijndaelBadCipherState);
        for (int length : {0, -128, -1})
            EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &enc, in, length, out), 0);
        EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &enc, nullptr, 128, out), 0);
        EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &dec, nullptr, 128, out), 0);
        EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &dec, in, 0, out), 0);
    }
    // An encryption key decrypts only in CFB1.
    rijndael_cipherInit(&cipher, kRijndaelModeEcb, nullptr);
    EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &enc, in, 128, out), kRijndaelBadCipherState);
    rijndael_cipherInit(&cipher, kRijndaelModeCbc, nullptr);
    EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &enc, in, 128, out), kRijndaelBadCipherState);
    rijndael_cipherInit(&cipher, kRijndaelModeCfb1, nullptr);
    EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &enc, in, 128, out), 128);

    // A mode the functions do not handle (the record was changed behind the API).
    cipher.mode = 7;
    EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &enc, in, 256, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &dec, in, 256, out), kRijndaelBadCipherState);
    // In a valid mode 100 bits would give 0, so the code here shows that the mode is refused even
    // when there is no whole block to process.
    EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &enc, in, 100, out), kRijndaelBadCipherState);

    // A key record that was never set up has no valid round count and is refused.
    RijndaelKey blank;
    // Zeroing gives direction 0, which is right for encryption, so the refusal comes from the
    // round count of 0.
    std::memset(&blank, 0, sizeof blank);
    rijndael_cipherInit(&cipher, kRijndaelModeEcb, nullptr);
    EXPECT_EQ(rijndael_blockEncrypt(&context, &cipher, &blank, in, 128, out), kRijndaelBadCipherState);
    // Changing the direction lets the record pass as a decryption key, so that the round count of
    // 99 is what gets refused.
    blank.direction = 1;
    blank.rounds = 99;
    EXPECT_EQ(rijndael_blockDecrypt(&context, &cipher, &blank, in, 128, out), kRijndaelBadCipherState);
}

}  // namespace
