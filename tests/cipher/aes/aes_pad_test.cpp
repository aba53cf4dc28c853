/*
 * Tests padded AES encryption and decryption against OpenSSL and against malformed blocks built by
 * hand. PadKeys holds one context, a key for each direction and a single cipher state that both
 * directions share. Its Encrypt and Decrypt fill the output with 0xEE before they call the
 * library, so a test can tell which bytes were written. CBC decryption moves the chaining value in
 * the shared state, so a test that goes on with CBC calls Reset first. The last test calls the
 * library directly and pins the return codes for refused arguments.
 */
#include <cstring>

#include "aes/rijndael_api.h"
#include "aes_test_support.h"

namespace {

using namespace aes_test;

// Both keys come from the same key bytes, made with direction 0 for encryption and 1 for
// decryption. The IV is kept so that Reset can start the chain again from the same value.
struct PadKeys {
    RijndaelContext context{};
    RijndaelKey encrypt{};
    RijndaelKey decrypt{};
    RijndaelCipher cipher{};
    Bytes iv;

    PadKeys(const Bytes& key, uint8_t mode, Bytes ivBytes) : iv(std::move(ivBytes))
    {
        // The library takes the key as hexadecimal text while the length counts bits of the binary
        // key: 16 bytes become 32 characters and bits is 128.
        const std::string text = Hex(key);
        const int bits = static_cast<int>(key.size() * 8);
        EXPECT_EQ(rijndael_makeKey(&context, &encrypt, 0, bits, text.c_str()), 1);
        EXPECT_EQ(rijndael_makeKey(&context, &decrypt, 1, bits, text.c_str()), 1);
        Reset(mode);
    }
    // Puts the chaining value back to the stored IV. ECB passes null instead, so an empty IV is
    // fine in that mode.
    void Reset(uint8_t mode)
    {
        const std::string text = Hex(iv);
        EXPECT_EQ(rijndael_cipherInit(&cipher, mode, mode == kRijndaelModeEcb ? nullptr : text.c_str()), 1);
    }
    int Encrypt(const Bytes& in, Bytes& out)
    {
        // Padding adds between 1 and 16 bytes, so the output is the next multiple of 16 above the
        // input: 5 bytes need 16, and 16 bytes need 32.
        out.assign(16 * (in.size() / 16 + 1), 0xEE);
        return rijndael_padEncrypt(&context, &cipher, &encrypt, in.data(), static_cast<int>(in.size()), out.data());
    }
    int Decrypt(const Bytes& in, Bytes& out)
    {
        // The buffer is as long as the ciphertext and is not shortened afterwards. The return
        // value, not out.size(), tells how many bytes are plaintext.
        out.assign(in.size(), 0xEE);
        return rijndael_padDecrypt(&context, &cipher, &decrypt, in.data(), static_cast<int>(in.size()), out.data());
    }
};

// PKCS #7 padding of a length, as OpenSSL adds it when its padding is on.
Bytes OpenSslPadded(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    Bytes padded = data;
    // The result runs from 1 to 16 and is never 0: 5 bytes get eleven bytes of value 11, and 16
    // bytes get a further block of sixteen 16s. The padding is added here because the OpenSsl
    // helper switches OpenSSL's own off.
    const size_t pad = 16 - data.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    return OpenSsl(name, true, key, iv, padded);
}

class AesPad : public PathTest {};
AES_EVERY_PATH(AesPad);

TEST_P(AesPad, RoundTripsAndMatchesOpenSsl)
{
    std::mt19937 random(1234);
    for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc}) {
        for (int bits : {128, 256}) {
            const Bytes key = RandomBytes(random, static_cast<size_t>(bits / 8));
            PadKeys k(key, mode, RandomBytes(random, 16));
            // The lengths fall just below, on and just above block boundaries, where the pad size
            // jumps from 1 to 16.
            for (size_t length : {1u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 128u}) {
                const Bytes plain = RandomBytes(random, length);
                Bytes cipherText, back;
                const int written = k.Encrypt(plain, cipherText);
                ASSERT_EQ(written, static_cast<int>(16 * (length / 16 + 1)));
                const std::string name = OpenSslName(bits, mode == 1 ? "ecb" : "cbc");
                ASSERT_EQ(cipherText, OpenSslPadded(name, key, mode == 1 ? Bytes{} : k.iv, plain))
                    << name << " " << length;
                // Padded encryption leaves the chaining value as it was.
                EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), mode == 1 ? Bytes(16, 0) : k.iv);
                // No Reset is needed before this call, since the check above shows that the chain
                // still holds the IV.
                ASSERT_EQ(k.Decrypt(cipherText, back), static_cast<int>(length));
                EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(length)), plain);
                // CBC decryption has advanced the chain. Without this the next length would be
                // encrypted from the wrong starting value and differ from OpenSSL.
                k.Reset(mode);
            }
        }
    }
}

TEST_P(AesPad, WholeBlockGetsAFullPadBlock)
{
    const Bytes key(16, 0x2A);
    PadKeys k(key, kRijndaelModeEcb, {});
    const Bytes plain(16, 0x61);
    Bytes out, back;
    ASSERT_EQ(k.Encrypt(plain, out), 32);
    // ECB encrypts each block on its own, so the expected pad block can be computed without the
    // data block before it.
    const Bytes padBlock = OpenSsl("aes-128-ecb", true, key, {}, Bytes(16, 16));
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), padBlock);
    EXPECT_EQ(k.Decrypt(out, back), 16);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), plain);

    const Bytes five = {1, 2, 3, 4, 5};
    ASSERT_EQ(k.Encrypt(five, out), 16);
    EXPECT_EQ(k.Decrypt(out, back), 5);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 5), five);
}

// Every malformed input: wrong length, pad byte 0 or above 16, pad bytes that differ.
TEST_P(AesPad, MalformedInputGivesBadData)
{
    const Bytes key(16, 0x07);
    for (uint8_t mode : {kRijndaelModeEcb, kRijndaelModeCbc}) {
        PadKeys k(key, mode, Bytes(16, 0x99));
        Bytes out;
        // None of these is a multiple of 16, so none can be the length of a padded ciphertext.
        for (size_t length : {20u, 1u, 15u, 33u}) {
            EXPECT_EQ(k.Decrypt(Bytes(length, 0), out), kRijndaelBadData) << length;
            EXPECT_EQ(out, Bytes(length, 0xEE));  // nothing written
        }

        struct Tail {
            const char* what;
            Bytes last;  // the plaintext of the last block
        };
        Bytes endsIn3(16, 0x41);
        endsIn3[15] = 3;
        endsIn3[14] = 3;  // byte 13 is not 3
        // A last byte of 16 makes the whole block padding, so the check has to reach byte 0, the
        // only one that differs.
        Bytes endsIn16Bad(16, 16);
        endsIn16Bad[0] = 15;
        Bytes endsIn0(16, 0x41);
        endsIn0[15] = 0;
        // The bytes agree with each other, so only the upper limit of 16 on the pad value can
        // reject this block. The 255 case works the same way.
        Bytes endsIn17(16, 17);
        Bytes endsIn255(16, 0xFF);
        const Tail tails[] = {
            {"0", endsIn0}, {"17", endsIn17}, {"255", endsIn255}, {"3 3 x", endsIn3}, {"16 with a 15", endsIn16Bad}};
        for (const Tail& t : tails) {
            // First block good data, second block the malformed plaintext, encrypted unpadded.
            Bytes plain(32, 0x30);
            std::copy(t.last.begin(), t.last.end(), plain.begin() + 16);
            k.Reset(mode);
            Bytes cipherText(32);
            // The unpadded call counts in bits, 256 for these 32 bytes, while the padded calls
            // count in bytes.
            ASSERT_EQ(rijndael_blockEncrypt(&k.context, &k.cipher, &k.encrypt, plain.data(), 256, cipherText.data()),
                      256);
            // Both directions use this cipher state, so decryption starts from the IV whatever the
            // block call left in the chain.
            k.Reset(mode);
            EXPECT_EQ(k.Decrypt(cipherText, out), kRijndaelBadData) << t.what;
            // The blocks before the last stay written.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0x30)) << t.what;
            EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(16, 0xEE)) << t.what;
        }
    }
}

// The 40 bytes pad to 48, which is three blocks. After decryption the chain holds the second
// ciphertext block, bytes 16 to 31, and not the third.
TEST_P(AesPad, CbcDecryptionAdvancesChainButNotPastTheLastBlock)
{
    std::mt19937 random(8);
    PadKeys k(RandomBytes(random, 16), kRijndaelModeCbc, RandomBytes(random, 16));
    const Bytes plain = RandomBytes(random, 40);
    Bytes cipherText, back;
    ASSERT_EQ(k.Encrypt(plain, cipherText), 48);
    ASSERT_EQ(k.Decrypt(cipherText, back), 40);
    EXPECT_EQ(Bytes(k.cipher.chain, k.cipher.chain + 16), Bytes(cipherText.begin() + 16, cipherText.begin() + 32));
}

TEST(AesPadCodes, Refusals)
{
    RijndaelContext context;
    RijndaelKey enc{}, dec{};
    ASSERT_EQ(rijndael_makeKey(&context, &enc, 0, 128, "000102030405060708090a0b0c0d0e0f"), 1);
    ASSERT_EQ(rijndael_makeKey(&context, &dec, 1, 128, "000102030405060708090a0b0c0d0e0f"), 1);
    RijndaelCipher cipher{};
    ASSERT_EQ(rijndael_cipherInit(&cipher, kRijndaelModeEcb, nullptr), 1);
    uint8_t in[32] = {}, out[48];

    // A missing cipher, a missing key or a key made for the other direction gives the bad state
    // code. Missing input and a length of zero or less give 0 instead.
    EXPECT_EQ(rijndael_padEncrypt(&context, nullptr, &enc, in, 5, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, nullptr, in, 5, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, &dec, in, 5, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, &enc, nullptr, 5, out), 0);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, &enc, in, 0, out), 0);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, &enc, in, -3, out), 0);

    EXPECT_EQ(rijndael_padDecrypt(&context, nullptr, &dec, in, 16, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padDecrypt(&context, &cipher, nullptr, in, 16, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padDecrypt(&context, &cipher, &enc, in, 16, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padDecrypt(&context, &cipher, &dec, nullptr, 16, out), 0);
    EXPECT_EQ(rijndael_padDecrypt(&context, &cipher, &dec, in, 0, out), 0);

    // Initialisation accepts this mode, so the refusal comes from the padded calls themselves.
    ASSERT_EQ(rijndael_cipherInit(&cipher, kRijndaelModeCfb1, nullptr), 1);
    EXPECT_EQ(rijndael_padEncrypt(&context, &cipher, &enc, in, 5, out), kRijndaelBadCipherState);
    EXPECT_EQ(rijndael_padDecrypt(&context, &cipher, &dec, in, 16, out), kRijndaelBadCipherState);
}

}  // namespace
