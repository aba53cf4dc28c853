// The Twofish engine: published known answers, agreement with nettle in ECB and CBC, CFB1
// bit handling, subkey reordering between directions, and keying and IV parsing rules.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "twofish/twofish.h"
#include "twofish/twofish_fast.h"
#include "twofish_test_util.h"

using namespace twofish_test;

namespace {

// Everything one keyed cipher needs: the key record with its subkeys, the mode with its chaining
// state, and the MDS table that the key schedule fills and reads. All of it starts at zero.
struct Keyed {
    TwofishKey key{};
    TwofishCipher cipher{};
    TwofishMdsTable mds{};
};

// Keys a fresh record from hex text and then sets the mode. The direction only selects the order
// in which the subkeys are first stored; later calls change it as needed. Without an IV the
// chaining state keeps the zeros it was created with.
std::unique_ptr<Keyed> MakeKeyed(const std::string& keyHex, int bits, uint8_t direction = 0,
                                 uint8_t mode = kTwofishModeEcb, const char* iv = nullptr)
{
    auto k = std::make_unique<Keyed>();
    EXPECT_EQ(twofish_makeKey(&k->key, direction, bits, keyHex.c_str(), &k->mds), kTwofishOk);
    EXPECT_EQ(twofish_cipherInit(&k->cipher, mode, iv), kTwofishOk);
    return k;
}

// Encrypts a whole buffer, or just the given number of bits, and checks that the engine reports
// exactly that number. The record is not const: a call may reorder the subkeys, and in the chained
// modes it moves the chaining state on, so a second call continues from the first.
Bytes Encrypt(Keyed& k, const Bytes& in, int32_t bits = -1)
{
    Bytes out(in.size(), 0);
    if (bits < 0)
        bits = static_cast<int32_t>(in.size() * 8);
    EXPECT_EQ(twofish_blockEncrypt(&k.cipher, &k.key, in.data(), bits, out.data()), bits);
    return out;
}

// The counterpart of Encrypt, with the same rule for bits. After CBC or CFB1 encryption the caller
// must run twofish_cipherInit again before using it on the same record, or decryption starts from
// the wrong chaining value.
Bytes Decrypt(Keyed& k, const Bytes& in, int32_t bits = -1)
{
    Bytes out(in.size(), 0);
    if (bits < 0)
        bits = static_cast<int32_t>(in.size() * 8);
    EXPECT_EQ(twofish_blockDecrypt(&k.cipher, &k.key, in.data(), bits, out.data()), bits);
    return out;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key length is given in bits next to the key text, because twofish_makeKey takes both. Texts
// are upper case to match HexUpper.
struct KnownAnswer {
    int bits;
    const char* key;
    const char* plain;
    const char* cipher;
};

// From the Twofish paper's test vectors (the first entries of the iterated 128-bit table,
// and the zero-plaintext vectors of the 192- and 256-bit tables).
const KnownAnswer kKnownAnswers[] = {
    {128, "00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
    {128, "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
    {128, "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419", "019F9809DE1711858FAAC3A3BA20FBC3"},
    {192, "000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "EFA71F788965BD4453F860178FC19101"},
    {192, "0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
     "CFD1D2E5A9BE9CDF501F13B892BD2248"},
    {256, "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "57FF739D4DC92C1BD7FC01700CC8216F"},
    {256, "0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
     "37527BE0052334B89F0CFCCAE87CFA20"},
};

TEST(TwofishEngine, PublishedKnownAnswersBothCasesAndDirections)
{
    for (const auto& v : kKnownAnswers) {
        SCOPED_TRACE(v.key);
        for (const std::string& text : {std::string(v.key), Lower(v.key)}) {
            // A record keyed for one direction must still work in both, so for each start one of
            // the two calls below has to reorder the subkeys first.
            for (uint8_t direction : {kTwofishEncrypt, kTwofishDecrypt}) {
                auto k = MakeKeyed(text, v.bits, direction);
                EXPECT_EQ(HexUpper(Encrypt(*k, FromHex(v.plain))), v.cipher);
                EXPECT_EQ(HexUpper(Decrypt(*k, FromHex(v.cipher))), v.plain);
            }
        }
    }
}

TEST(TwofishEngine, DoKeyMaterialAndFastFunctionsGiveKnownAnswers)
{
    Keyed k;
    // Set to CBC beforehand so the check below proves that DoKeyMaterial itself switches the mode
    // to ECB.
    k.cipher.mode = kTwofishModeCbc;
    const Bytes zero(16, 0);
    ASSERT_EQ(DoKeyMaterial(zero.data(), &k.key, &k.cipher, &k.mds), 0);
    EXPECT_EQ(k.cipher.mode, kTwofishModeEcb);
    EXPECT_EQ(std::string(k.key.keyText), "00000000000000000000000000000000");

    Bytes c1(16), c2(16), back(16);
    EXPECT_EQ(FastEncrypt(zero.data(), c1.data(), 16, &k.key, &k.cipher), 0);
    EXPECT_EQ(HexUpper(c1), "9F589F5CF6122C32B6BFEC2F2AE8C35A");
    // The first ciphertext is the next plaintext, as in the published iterated table, so this
    // result matches its second row.
    EXPECT_EQ(FastEncrypt(c1.data(), c2.data(), 16, &k.key, &k.cipher), 0);
    EXPECT_EQ(HexUpper(c2), "D491DB16E7B1C39E86CB086B789F5419");
    EXPECT_EQ(FastDecrypt(c2.data(), back.data(), 16, &k.key, &k.cipher), 0);
    EXPECT_EQ(back, c1);

    // The key is the sixteen bytes in order; the record keeps them as upper-case text.
    const Bytes key = FromHex("9f589f5cf6122c32b6bfec2f2ae8c35a");
    // The same record is keyed again after use. Its key is now the first ciphertext and its
    // plaintext the second, which gives the third row of the table only if nothing of the zero key
    // survives.
    ASSERT_EQ(DoKeyMaterial(key.data(), &k.key, &k.cipher, &k.mds), 0);
    EXPECT_EQ(std::string(k.key.keyText), "9F589F5CF6122C32B6BFEC2F2AE8C35A");
    Bytes c3(16);
    EXPECT_EQ(FastEncrypt(c2.data(), c3.data(), 16, &k.key, &k.cipher), 0);
    EXPECT_EQ(HexUpper(c3), "019F9809DE1711858FAAC3A3BA20FBC3");
}

TEST(TwofishEngine, FastFunctionsTransformWholeBlocksOnly)
{
    std::mt19937 rng(7);
    Keyed k;
    const Bytes key = RandomBytes(rng, 16);
    ASSERT_EQ(DoKeyMaterial(key.data(), &k.key, &k.cipher, &k.mds), 0);
    // 40 bytes are two and a half blocks, so the longest case below ends in the middle of a block.
    const Bytes in = RandomBytes(rng, 40);
    const Oracle oracle(key);
    struct Case {
        int32_t length;
        size_t transformed;
    };
    // A length is cut down to a multiple of 16: 20 gives 16 and 40 gives 32. Lengths 15, 0 and -16
    // transform nothing, and the functions still return 0.
    for (Case c : {Case{20, 16}, Case{15, 0}, Case{0, 0}, Case{-16, 0}, Case{40, 32}}) {
        SCOPED_TRACE(c.length);
        for (bool decrypt : {false, true}) {
            Bytes out(40, 0xA5);
            int r = decrypt ? FastDecrypt(in.data(), out.data(), c.length, &k.key, &k.cipher)
                            : FastEncrypt(in.data(), out.data(), c.length, &k.key, &k.cipher);
            EXPECT_EQ(r, 0);
            // The expected buffer has the same 0xA5 fill, so comparing all 40 bytes also proves
            // that nothing is written behind the last whole block.
            Bytes expected(40, 0xA5);
            if (c.transformed) {
                Bytes part = oracle.Ecb(Bytes(in.begin(), in.begin() + c.transformed), decrypt);
                std::copy(part.begin(), part.end(), expected.begin());
            }
            EXPECT_EQ(HexUpper(out), HexUpper(expected));
        }
    }
}

TEST(TwofishEngine, AgreesWithNettleInEcbAndCbc)
{
    std::mt19937 rng(2024);
    for (int bits : {64, 128, 192, 256}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(bits);
            const Bytes key = RandomBytes(rng, bits / 8);
            const Bytes iv = RandomBytes(rng, 16);
            // Between 1 and 8 blocks, 16 to 128 bytes, so that odd and even block counts both come
            // up.
            const Bytes plain = RandomBytes(rng, 16 * (1 + rng() % 8));
            const Oracle oracle(key);
            std::string keyText = HexUpper(key);
            // Odd rounds use lower-case key text, and the ECB record below is then also keyed with
            // direction 1.
            if (round % 2)
                keyText = Lower(keyText);

            auto ecb = MakeKeyed(keyText, bits, static_cast<uint8_t>(round % 2));
            EXPECT_EQ(HexUpper(Encrypt(*ecb, plain)), HexUpper(oracle.Ecb(plain)));
            // Decryption is applied to the plaintext and compared with nettle directly. A round
            // trip alone would miss an error that encryption and decryption share.
            EXPECT_EQ(HexUpper(Decrypt(*ecb, plain)), HexUpper(oracle.Ecb(plain, true)));

            const std::string ivText = HexUpper(iv);
            auto cbc = MakeKeyed(keyText, bits, 0, kTwofishModeCbc, ivText.c_str());
            const Bytes ct = Encrypt(*cbc, plain);
            EXPECT_EQ(HexUpper(ct), HexUpper(oracle.Cbc(plain, iv)));
            // Encryption has left the last ciphertext block as the chaining value. The IV must be
            // loaded again, or the first decrypted block comes out wrong.
            ASSERT_EQ(twofish_cipherInit(&cbc->cipher, kTwofishModeCbc, ivText.c_str()), kTwofishOk);
            EXPECT_EQ(HexUpper(Decrypt(*cbc, ct)), HexUpper(plain));
        }
    }
}

// The read-only ECB functions agree with nettle for a record in either subkey order, odd block
// counts included, and leave the record exactly as it was.
TEST(TwofishEngine, ReadOnlyEcbAgreesWithNettleInBothOrdersAndLeavesTheRecord)
{
    std::mt19937 rng(2025);
    for (int bits : {128, 256}) {
        for (uint8_t direction : {kTwofishEncrypt, kTwofishDecrypt}) {
            SCOPED_TRACE(bits * 10 + direction);
            const Bytes key = RandomBytes(rng, bits / 8);
            const Oracle oracle(key);
            auto k = MakeKeyed(HexUpper(key), bits, direction);
            // A copy of the whole record, subkey order included, for the byte comparison after all
            // calls.
            const TwofishKey before = k->key;
            for (uint32_t blocks : {1u, 2u, 7u, 32u}) {
                const Bytes plain = RandomBytes(rng, 16 * blocks);
                Bytes out(plain.size());
                // These functions count in blocks, whereas twofish_blockEncrypt counts in bits.
                // They take no cipher record, so neither mode nor chaining plays a part.
                twofish_ecbEncrypt(&k->key, plain.data(), out.data(), blocks);
                EXPECT_EQ(HexUpper(out), HexUpper(oracle.Ecb(plain)));
                // The key record is still in the order it was keyed in, so for each direction one
                // of these two calls has to use the subkeys against their stored order without
                // rearranging them.
                twofish_ecbDecrypt(&k->key, plain.data(), out.data(), blocks);
                EXPECT_EQ(HexUpper(out), HexUpper(oracle.Ecb(plain, true)));
            }
            EXPECT_EQ(0, std::memcmp(&k->key, &before, sizeof before));
        }
    }
}

TEST(TwofishEngine, ShortKeysArePaddedWithZeros)
{
    auto k64 = MakeKeyed("0011223344556677", 64);
    auto k128 = MakeKeyed("00112233445566770000000000000000", 128);
    // The record keeps the length of 64 bits as given; only the missing key bytes count as zero.
    // That makes the cipher equal to the 128-bit one with eight zero bytes appended.
    EXPECT_EQ(k64->key.keyLength, 64);
    const Bytes block = FromHex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Encrypt(*k64, block), Encrypt(*k128, block));
    // A length that is not a multiple of 64 is stored rounded up; only length / 4 characters
    // are read.
    auto k72 = MakeKeyed("001122334455667788FFFF", 72);
    // For 72 bits, 72 / 4 = 18 characters are read, which ends after 88. The FFFF that follows is
    // ignored, so the matching 128-bit key has zeros in its place.
    auto k128b = MakeKeyed("00112233445566778800000000000000", 128);
    EXPECT_EQ(k72->key.keyLength, 128);
    EXPECT_EQ(Encrypt(*k72, block), Encrypt(*k128b, block));
}

TEST(TwofishEngine, CbcContinuesAcrossCalls)
{
    std::mt19937 rng(5);
    const std::string keyText = HexUpper(RandomBytes(rng, 16));
    const std::string ivText = HexUpper(RandomBytes(rng, 16));
    const Bytes plain = RandomBytes(rng, 48);
    auto one = MakeKeyed(keyText, 128, 0, kTwofishModeCbc, ivText.c_str());
    auto split = MakeKeyed(keyText, 128, 0, kTwofishModeCbc, ivText.c_str());
    const Bytes whole = Encrypt(*one, plain);
    // One block goes in the first call and two in the second. The joined output equals the single
    // call only if the second call starts from the last ciphertext block of the first, not from
    // the IV.
    Bytes parts = Encrypt(*split, Bytes(plain.begin(), plain.begin() + 16));
    const Bytes rest = Encrypt(*split, Bytes(plain.begin() + 16, plain.end()));
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(HexUpper(parts), HexUpper(whole));
    // The record keeps the last ciphertext block as its chaining value.
    EXPECT_EQ(std::memcmp(one->cipher.chaining, Bytes(whole.end() - 16, whole.end()).data(), 16), 0);

    // Decryption in two calls restores the plaintext.
    ASSERT_EQ(twofish_cipherInit(&split->cipher, kTwofishModeCbc, ivText.c_str()), kTwofishOk);
    // Here the cut is after two blocks. The third block needs the second ciphertext block, so
    // decryption must save its last input block, not its last output, between calls.
    Bytes back = Decrypt(*split, Bytes(whole.begin(), whole.begin() + 32));
    const Bytes tail = Decrypt(*split, Bytes(whole.begin() + 32, whole.end()));
    back.insert(back.end(), tail.begin(), tail.end());
    EXPECT_EQ(HexUpper(back), HexUpper(plain));
}

TEST(TwofishEngine, InPlaceMatchesSeparateBuffers)
{
    std::mt19937 rng(11);
    const std::string keyText = HexUpper(RandomBytes(rng, 32));
    const std::string ivText = HexUpper(RandomBytes(rng, 16));
    const Bytes plain = RandomBytes(rng, 64);
    // Each mode has its own difficulty in place. CBC decryption, for example, must keep a
    // ciphertext block before overwriting it, because the next block is XORed with it.
    for (uint8_t mode : {kTwofishModeEcb, kTwofishModeCbc, kTwofishModeCfb1}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto a = MakeKeyed(keyText, 256, 0, mode, ivText.c_str());
        auto b = MakeKeyed(keyText, 256, 0, mode, ivText.c_str());
        const Bytes separate = Encrypt(*a, plain);
        Bytes buf = plain;
        // 512 bits are the full 64 bytes. The call is made directly because the Encrypt helper
        // always writes to a new buffer.
        ASSERT_EQ(twofish_blockEncrypt(&b->cipher, &b->key, buf.data(), 512, buf.data()), 512);
        EXPECT_EQ(buf, separate);

        // Both records have moved their chaining state on, so both go back to the same IV before
        // decrypting.
        ASSERT_EQ(twofish_cipherInit(&a->cipher, mode, ivText.c_str()), kTwofishOk);
        ASSERT_EQ(twofish_cipherInit(&b->cipher, mode, ivText.c_str()), kTwofishOk);
        const Bytes back = Decrypt(*a, separate);
        ASSERT_EQ(twofish_blockDecrypt(&b->cipher, &b->key, buf.data(), 512, buf.data()), 512);
        EXPECT_EQ(buf, back);
        EXPECT_EQ(back, plain);
    }
}

TEST(TwofishEngine, DirectionFlipsReorderRoundSubkeysOnly)
{
    std::mt19937 rng(3);
    const std::string keyText = HexUpper(RandomBytes(rng, 16));
    const Bytes block = RandomBytes(rng, 16);
    for (uint8_t start : {kTwofishEncrypt, kTwofishDecrypt}) {
        SCOPED_TRACE(static_cast<int>(start));
        auto k = MakeKeyed(keyText, 128, start);
        // Flipping the lowest bit gives the other direction, so the two records hold the same key
        // in opposite subkey orders.
        auto other = MakeKeyed(keyText, 128, start ^ 1);
        EXPECT_EQ(k->key.direction, start);
        // Whitening words are shared; the round pairs are mirrored between the orders.
        EXPECT_EQ(std::memcmp(k->key.subKeys, other->key.subKeys, 8 * 4), 0);
        // After 8 whitening words come 16 round pairs. Pair i of one order is pair 15 - i of the
        // other: words 8 and 9 match words 38 and 39. The pairs change places, but the two words
        // within a pair do not.
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(k->key.subKeys[8 + 2 * i], other->key.subKeys[8 + 2 * (15 - i)]);
            EXPECT_EQ(k->key.subKeys[9 + 2 * i], other->key.subKeys[9 + 2 * (15 - i)]);
        }

        // The calls from here on cover both changes of direction and a repeated decryption. The
        // subkeys may be mirrored only when the direction really changes; mirroring them again on
        // a repeat would put them back in the wrong order.
        const Bytes c1 = Encrypt(*k, block);
        EXPECT_EQ(k->key.direction, kTwofishEncrypt);
        EXPECT_EQ(Decrypt(*k, c1), block);
        EXPECT_EQ(k->key.direction, kTwofishDecrypt);
        EXPECT_EQ(Encrypt(*k, block), c1);
        EXPECT_EQ(Decrypt(*k, c1), block);
        EXPECT_EQ(Decrypt(*k, c1), block);
        EXPECT_EQ(Encrypt(*k, block), c1);
        EXPECT_EQ(Encrypt(*other, block), c1);
    }
}

// CFB1 as a plain model over nettle's block function.
struct Cfb1Model {
    Oracle oracle;
    // The 16-byte shift register. It starts as the IV, and after a run it must equal the engine's
    // cfbRegister.
    Bytes reg;
    // Handles the given number of bits from the start of both buffers and changes no other bit of
    // out. The register carries over, so a further run would continue the stream.
    void Run(const Bytes& in, Bytes& out, int bits, bool decrypt)
    {
        for (int n = 0; n < bits; ++n) {
            // One block encryption yields a single key bit, the top bit of the first byte. The
            // register is encrypted for decryption as well, since both directions need the same
            // key bits.
            const unsigned keyBit = oracle.Ecb(reg)[0] >> 7;
            // Bits are numbered from the top of each byte: bit 13 is in byte 1 at shift 7 - 5 = 2.
            const int shift = 7 - n % 8;
            const unsigned inBit = (in[n / 8] >> shift) & 1;
            const unsigned outBit = inBit ^ keyBit;
            // Clears the one target bit and sets it anew, so the neighbouring bits of a partly
            // used byte survive.
            out[n / 8] = static_cast<unsigned char>((out[n / 8] & ~(1u << shift)) | (outBit << shift));
            // The ciphertext bit enters the register in both directions. It is the output when
            // encrypting and the input when decrypting; feeding back anything else would make the
            // two registers drift apart.
            const unsigned entering = decrypt ? inBit : outBit;
            // Shifts all 128 bits left by one, with byte 0 at the top. Going upwards, each byte
            // takes the top bit of the next one before that one is itself shifted.
            for (int i = 0; i < 15; ++i)
                reg[i] = static_cast<unsigned char>((reg[i] << 1) | (reg[i + 1] >> 7));
            reg[15] = static_cast<unsigned char>((reg[15] << 1) | entering);
        }
    }
};

TEST(TwofishEngine, Cfb1FollowsTheBitRules)
{
    std::mt19937 rng(99);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 16);
    const Bytes plain = RandomBytes(rng, 40);
    const std::string ivText = HexUpper(iv);
    // The counts cover a single bit, a stop inside the second byte, exactly 16 bytes, and 293
    // bits, which is 36 bytes and 5 bits.
    for (int bits : {1, 13, 128, 37 + 256}) {
        SCOPED_TRACE(bits);
        // Starting in decryption order: CFB1 always encrypts the register.
        auto k = MakeKeyed(HexUpper(key), 128, kTwofishDecrypt, kTwofishModeCfb1, ivText.c_str());
        EXPECT_EQ(Bytes(k->cipher.cfbRegister, k->cipher.cfbRegister + 16), iv);

        Cfb1Model model{Oracle(key), iv};
        // Model and engine start from the same fill, so comparing whole buffers also checks the
        // bits that must not be touched.
        Bytes expected(40, 0x5A);
        model.Run(plain, expected, bits, false);
        Bytes out(40, 0x5A);
        // Two calls continue through the register; each starts at bit 0 of its own buffer.
        const int first = 8 * (bits / 16);
        ASSERT_EQ(twofish_blockEncrypt(&k->cipher, &k->key, plain.data(), first, out.data()), first);
        ASSERT_EQ(
            twofish_blockEncrypt(&k->cipher, &k->key, plain.data() + first / 8, bits - first, out.data() + first / 8),
            bits - first);
        EXPECT_EQ(HexUpper(out), HexUpper(expected));
        EXPECT_EQ(k->cipher.mode, kTwofishModeCfb1);
        EXPECT_EQ(Bytes(k->cipher.cfbRegister, k->cipher.cfbRegister + 16), model.reg);

        // Decryption shifts the ciphertext bits in and restores the plaintext bits; the other
        // bits of a partly written byte stay as they were.
        auto d = MakeKeyed(HexUpper(key), 128, 0, kTwofishModeCfb1, ivText.c_str());
        Bytes back(40, 0xC3);
        // Decryption takes all bits in one call although encryption took two, so the split must
        // leave no trace in the ciphertext.
        ASSERT_EQ(twofish_blockDecrypt(&d->cipher, &d->key, out.data(), bits, back.data()), bits);
        Bytes wanted(40, 0xC3);
        Cfb1Model decryptModel{Oracle(key), iv};
        decryptModel.Run(out, wanted, bits, true);
        EXPECT_EQ(HexUpper(back), HexUpper(wanted));
        EXPECT_EQ(Bytes(d->cipher.cfbRegister, d->cipher.cfbRegister + 16), decryptModel.reg);
        // Only the processed bits are compared with the plaintext, because the rest of the buffer
        // still holds its 0xC3 fill.
        for (int n = 0; n < bits; ++n)
            ASSERT_EQ((back[n / 8] >> (7 - n % 8)) & 1, (plain[n / 8] >> (7 - n % 8)) & 1) << n;
        EXPECT_EQ(d->cipher.mode, kTwofishModeCfb1);
    }
}

TEST(TwofishEngine, MakeKeyPreparesAndRefuses)
{
    TwofishMdsTable mds;
    struct Case {
        int32_t bits;
        const char* text;
        int result;
    };
    // Null and empty text both mean that no key is given yet, which is accepted. A bad length is
    // reported ahead of bad text: the two characters given for 257 bits would be too few as well.
    const Case cases[] = {
        {128, "0G000000000000000000000000000000", kTwofishBadKeyText},
        {128, "00000000000000000000000000000 00", kTwofishBadKeyText},
        {128, "", kTwofishOk},
        {128, nullptr, kTwofishOk},
        {256, "", kTwofishOk},
        {257, "00", kTwofishBadKeyLength},
        {0, "00", kTwofishBadKeyLength},
        {-64, nullptr, kTwofishBadKeyLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        TwofishKey key;
        // The fill shows what each outcome writes. After a bad length, keyLength still holds it;
        // after a call without key text the other fields are set, but the subkeys still hold it.
        std::memset(&key, 0x77, sizeof key);
        EXPECT_EQ(twofish_makeKey(&key, 1, c.bits, c.text, &mds), c.result);
        if (c.result == kTwofishOk) {
            // Prepared but not keyed: the schedule did not run.
            EXPECT_EQ(key.direction, 1);
            EXPECT_EQ(key.keyLength, c.bits);
            EXPECT_EQ(key.rounds, 16);
            for (uint32_t w : key.keyWords)
                EXPECT_EQ(w, 0u);
            EXPECT_EQ(key.keyText[64], 0);
            EXPECT_EQ(key.subKeys[0], 0x77777777u);
        } else if (c.result == kTwofishBadKeyLength) {
            EXPECT_EQ(key.keyLength, 0x77777777);
        }
    }
}

TEST(TwofishEngine, MakeKeyStoresKeyWordsAndText)
{
    auto k = MakeKeyed("0123456789abcdefFEDCBA9876543210", 128);
    // The text is kept in the case it was given. Only 32 characters are compared, as a 128-bit key
    // fills just that much of the field, whose terminator sits at index 64.
    EXPECT_EQ(std::string(k->key.keyText, 32), "0123456789abcdefFEDCBA9876543210");
    EXPECT_EQ(k->key.keyText[64], 0);
    // Key bytes go into words with the lowest byte first: the text 01234567 is the bytes 01 23 45
    // 67 and becomes 0x67452301.
    EXPECT_EQ(k->key.keyWords[0], 0x67452301u);
    EXPECT_EQ(k->key.keyWords[1], 0xEFCDAB89u);
    EXPECT_EQ(k->key.keyWords[2], 0x98BADCFEu);
    EXPECT_EQ(k->key.keyWords[3], 0x10325476u);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(k->key.keyWords[i], 0u);
    // A 128-bit key has two 64-bit halves and each gives one S-box word, so the last two of the
    // four words stay zero.
    for (int i = 2; i < 4; ++i)
        EXPECT_EQ(k->key.sboxKeys[i], 0u);
}

TEST(TwofishEngine, ShortTextIsRefusedWithoutReadingPastItsEnd)
{
    // Exactly sized heap copies: a read past the terminator shows up under the sanitizers.
    TwofishMdsTable mds;
    TwofishKey key;
    TwofishCipher cipher{};
    // One text is far too short and the other has 31 characters, just one less than a 128-bit key
    // or an IV needs.
    for (const char* text : {"0123", "0123456789abcdef0123456789abcde"}) {
        SCOPED_TRACE(text);
        const size_t n = std::strlen(text) + 1;
        auto copy = std::make_unique<char[]>(n);
        std::memcpy(copy.get(), text, n);
        EXPECT_EQ(twofish_makeKey(&key, 0, 128, copy.get(), &mds), kTwofishBadKeyText);
        cipher.mode = kTwofishModeEcb;
        EXPECT_EQ(twofish_cipherInit(&cipher, kTwofishModeCbc, copy.get()), kTwofishBadIvText);
        // A refused IV must leave the mode as it was, so the record stays usable in its earlier
        // mode.
        EXPECT_EQ(cipher.mode, kTwofishModeEcb);
    }
}

TEST(TwofishEngine, CipherInitLoadsIvOnlyOutsideEcb)
{
    TwofishCipher cipher;
    std::memset(&cipher, 0x11, sizeof cipher);
    const char* iv = "000102030405060708090a0b0c0d0e0F";
    ASSERT_EQ(twofish_cipherInit(&cipher, kTwofishModeEcb, iv), kTwofishOk);
    // In ECB mode the IV is ignored although it is valid, so both forms of the chaining state keep
    // the fill.
    EXPECT_EQ(cipher.chaining[0], 0x11111111u);
    EXPECT_EQ(cipher.cfbRegister[0], 0x11);

    ASSERT_EQ(twofish_cipherInit(&cipher, kTwofishModeCbc, iv), kTwofishOk);
    EXPECT_EQ(cipher.mode, kTwofishModeCbc);
    // One IV is stored twice: as words with the lowest byte first for CBC, and as plain bytes in
    // cfbRegister for CFB1.
    EXPECT_EQ(cipher.chaining[0], 0x03020100u);
    EXPECT_EQ(cipher.chaining[3], 0x0F0E0D0Cu);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(cipher.cfbRegister[i], i);

    // A bad character leaves the mode; no IV keeps the chaining state; any mode is stored.
    EXPECT_EQ(twofish_cipherInit(&cipher, kTwofishModeCfb1, "000102030405060708090a0b0c0d0eZZ"), kTwofishBadIvText);
    EXPECT_EQ(cipher.mode, kTwofishModeCbc);
    ASSERT_EQ(twofish_cipherInit(&cipher, 9, nullptr), kTwofishOk);
    EXPECT_EQ(cipher.mode, 9);
    EXPECT_EQ(cipher.chaining[0], 0x03020100u);
}

TEST(TwofishEngine, UnknownModesActAsEcb)
{
    std::mt19937 rng(8);
    const std::string keyText = HexUpper(RandomBytes(rng, 16));
    const Bytes plain = RandomBytes(rng, 32);
    auto ecb = MakeKeyed(keyText, 128);
    // The IV is passed so that any chaining would show from the first block on.
    auto odd = MakeKeyed(keyText, 128, 0, 0, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(Encrypt(*odd, plain), Encrypt(*ecb, plain));
    EXPECT_EQ(Decrypt(*odd, plain), Decrypt(*ecb, plain));
}

TEST(TwofishEngine, KeyScheduleReusesOrRebuildsTheMdsTable)
{
    auto k = MakeKeyed("0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", 256);
    auto copy = std::make_unique<Keyed>();
    // Copies the finished record and its table. The derived parts are then cleared, and the
    // schedule must bring them back from the key words and length alone.
    std::memcpy(copy.get(), k.get(), sizeof *copy);
    // Without the build flag the table filled by the first keying is used as it stands.
    std::memset(copy->key.subKeys, 0, sizeof copy->key.subKeys);
    std::memset(copy->key.sboxTable, 0, sizeof copy->key.sboxTable);
    copy->key.direction = 0;
    // The first argument is 0, so the schedule relies on the table being filled already. It must
    // then give a key record equal to the original in every byte.
    ASSERT_EQ(twofish_keySchedule(0, &copy->key, &copy->mds), kTwofishOk);
    EXPECT_EQ(std::memcmp(&copy->key, &k->key, sizeof k->key), 0);
    // Refilling gives the same constants.
    auto fresh = std::make_unique<TwofishMdsTable>();
    // This table starts out as zeros, so the match below proves that the build flag fills it
    // completely.
    ASSERT_EQ(twofish_keySchedule(1, &copy->key, fresh.get()), kTwofishOk);
    EXPECT_EQ(std::memcmp(fresh.get(), &k->mds, sizeof *fresh), 0);
    EXPECT_EQ(std::memcmp(&copy->key, &k->key, sizeof k->key), 0);
    // A record whose length is out of range is not scheduled.
    copy->key.keyLength = 320;
    // 320 bits is above the limit of 256. The schedule checks the stored length itself and does
    // not rely on twofish_makeKey having done so.
    EXPECT_EQ(twofish_keySchedule(1, &copy->key, fresh.get()), kTwofishBadKeyLength);
}

}  // namespace
