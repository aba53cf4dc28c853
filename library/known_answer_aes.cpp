// AES known answers: the example vectors of FIPS-197 for 128-, 192- and 256-bit keys, keyed
// through the block API from hexadecimal key text, in ECB mode, checked in both directions.
#include <cstring>

#include "cipher/hex_text.h"
#include "cipher/platform.h"
#include "known_answer_tests.h"

namespace maelis {
namespace {

// Runs each table entry through the engine's key setup, encryption and decryption and compares the
// bytes. AesKnownAnswerTest allocates one zeroed AesWork, prepares its engine context and hands
// both to AesCheck for one vector after another. AesCheck decodes the block texts with DecodeHex,
// but passes the key on as text. The first failing vector ends the run with 0.
struct AesVector {
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

const AesVector kAesVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

constexpr unsigned kMaxBlockBytes = 16;

// Two digits per byte, high digit first. False for a bad digit or more than capacity bytes.
bool DecodeHex(const char* text, uint8_t* out, unsigned capacity, unsigned* length)
{
    size_t digits = std::strlen(text);
    // 32 digits exactly fill a 16-byte block; an odd count would leave half a byte. On failure the
    // length is not written.
    if (digits % 2 != 0 || digits / 2 > capacity)
        return false;
    for (size_t i = 0; i < digits / 2; ++i) {
        int high = cipher::HexDigitValue(static_cast<unsigned char>(text[2 * i]));
        int low = cipher::HexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    *length = static_cast<unsigned>(digits / 2);
    return true;
}

// The records of one check, allocated together.
struct AesWork {
    RijndaelContext context;
    RijndaelKey encryptKey;
    RijndaelKey decryptKey;
    RijndaelCipher cipher;
    uint8_t plain[kMaxBlockBytes];
    uint8_t expected[kMaxBlockBytes];
    uint8_t encrypted[kMaxBlockBytes];
    uint8_t decrypted[kMaxBlockBytes];
};

bool AesCheck(const KnownAnswerEngine& engine, AesWork* w, const AesVector& v)
{
    unsigned n = 0;
    unsigned expectedLength = 0;
    if (!DecodeHex(v.plaintext, w->plain, kMaxBlockBytes, &n) ||
        !DecodeHex(v.ciphertext, w->expected, kMaxBlockBytes, &expectedLength) || expectedLength != n)
        return false;
    // Each hexadecimal digit carries 4 bits, so keys of 32, 48 and 64 digits give 128, 192 and
    // 256.
    int keyBits = static_cast<int>(std::strlen(v.key) * 4);
    if (engine.aesMakeKey(&w->context, &w->encryptKey, kRijndaelDirEncrypt, keyBits, v.key) != kRijndaelSuccess ||
        engine.aesMakeKey(&w->context, &w->decryptKey, kRijndaelDirDecrypt, keyBits, v.key) != kRijndaelSuccess ||
        engine.aesCipherInit(&w->cipher, kRijndaelModeEcb, nullptr) != kRijndaelSuccess)
        return false;
    int bits = static_cast<int>(n * 8);
    // Lengths are passed in bits and must come back unchanged: 16 bytes go in as 128, and any
    // other return fails the check before the bytes are compared.
    if (engine.aesBlockEncrypt(&w->context, &w->cipher, &w->encryptKey, w->plain, bits, w->encrypted) != bits ||
        std::memcmp(w->encrypted, w->expected, n) != 0)
        return false;
    // Decrypts the engine's own output, which at this point is known to equal the expected
    // ciphertext.
    if (engine.aesBlockDecrypt(&w->context, &w->cipher, &w->decryptKey, w->encrypted, bits, w->decrypted) != bits)
        return false;
    return std::memcmp(w->decrypted, w->plain, n) == 0;
}

}  // namespace

uint8_t AesKnownAnswerTest(const KnownAnswerEngine& engine)
{
    auto* w = static_cast<AesWork*>(cipher::SessionAlloc(sizeof(AesWork)));
    if (!w)
        return 0;
    std::memset(w, 0, sizeof *w);
    // Stays 0 if the context cannot be prepared, so that counts as a failed test, and
    // aesContextDone is then not called.
    uint8_t result = 0;
    if (engine.aesContextInit(&w->context)) {
        for (const AesVector& v : kAesVectors) {
            result = AesCheck(engine, w, v) ? 1 : 0;
            // Comes before the break so that a failed check yields too.
            engine.yield();
            if (!result)
                break;
        }
        engine.aesContextDone(&w->context);
    }
    cipher::SessionFree(w);
    return result;
}

}  // namespace maelis
