// Key and cipher records and the whole-block transforms of the block API.
#include "aes/rijndael_api.h"

#include <cstring>

#include "aes/rijndael_backend.h"
#include "cipher/hex_text.h"
#include "cipher/wipe.h"

namespace {

// The round count indexes the schedule, and 14 rounds use all 15 slots of the AES-NI backend's
// RoundKeys, so any other value must be turned away before a backend runs.
bool ValidRounds(int rounds) { return rounds == 10 || rounds == 12 || rounds == 14; }

}  // namespace

// Fills the key record in steps: direction, length, hex text, then two schedules. A failure
// returns midway and leaves the fields set so far in place. A null keyText means the digits
// already in key->keyText are used.
int rijndael_makeKey(RijndaelContext*, RijndaelKey* key, uint8_t direction, int keyLength, const char* keyText)
{
    if (!key)
        return kRijndaelBadKeyInstance;
    if (direction != kRijndaelDirEncrypt && direction != kRijndaelDirDecrypt)
        return kRijndaelBadKeyDirection;
    key->direction = direction;
    if (keyLength != 128 && keyLength != 192 && keyLength != 256)
        return kRijndaelBadKeyMaterial;
    key->keyLength = keyLength;

    // One hex digit carries 4 bits, so 128, 192 and 256 bits take 32, 48 and 64 digits, and the
    // longest fills the 32 bytes of cipherKey exactly.
    const int characters = keyLength / 4;
    if (keyText) {
        // Copy up to the terminator and zero-fill the rest: a short text is never over-read,
        // and the zeros fail as digits below.
        int i = 0;
        for (; i < characters && keyText[i]; ++i)
            key->keyText[i] = keyText[i];
        for (; i < characters; ++i)
            key->keyText[i] = 0;
    }

    uint8_t cipherKey[32];
    if (cipher::DecodeHexText(key->keyText, characters, cipherKey) != characters) {
        // A failed decode may still have written leading key bytes, so this exit wipes the buffer
        // too.
        cipher::SecureWipe(cipherKey, sizeof cipherKey, 0);
        return kRijndaelBadKeyMaterial;
    }

    const RijndaelBackend* backend = rijndael_backend();
    key->rounds = direction == kRijndaelDirEncrypt ? backend->keySetupEnc(key->roundKeys, cipherKey, keyLength)
                                                   : backend->keySetupDec(key->roundKeys, cipherKey, keyLength);
    // One-bit feedback runs the forward cipher in both directions, so it needs an encryption
    // schedule even when roundKeys holds the decryption one.
    backend->keySetupEnc(key->cfb1RoundKeys, cipherKey, keyLength);
    cipher::SecureWipe(cipherKey, sizeof cipherKey, 0);
    return kRijndaelSuccess;
}

// Sets the mode and the starting chain value; a null ivText gives an all-zero chain.
int rijndael_cipherInit(RijndaelCipher* cipher, uint8_t mode, const char* ivText)
{
    if (!cipher)
        return kRijndaelBadCipherState;
    if (mode != kRijndaelModeEcb && mode != kRijndaelModeCbc && mode != kRijndaelModeCfb1)
        return kRijndaelBadCipherMode;
    cipher->mode = mode;
    if (!ivText) {
        std::memset(cipher->chain, 0, sizeof cipher->chain);
        return kRijndaelSuccess;
    }
    // A terminator ends the reading; the whole bytes decoded before a bad character are kept.
    uint8_t iv[16];
    const int digits = cipher::DecodeHexText(ivText, 32, iv);
    // With 7 good digits, 3 bytes are copied, chain bytes 3 to 15 keep their earlier contents, and
    // the call returns kRijndaelBadIv.
    std::memcpy(cipher->chain, iv, static_cast<size_t>(digits / 2));
    return digits == 32 ? kRijndaelSuccess : kRijndaelBadIv;
}

// Lengths and the result are in bits. Only whole blocks are processed: an inputLength of 300 gives
// 2 blocks and returns 256, and anything under 128 returns 0.
int rijndael_blockEncrypt(RijndaelContext*, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                          int inputLength, uint8_t* output)
{
    if (!cipher || !key || key->direction != kRijndaelDirEncrypt || !ValidRounds(key->rounds))
        return kRijndaelBadCipherState;
    if (!input || inputLength <= 0)
        return 0;
    const size_t blocks = static_cast<size_t>(inputLength / 128);
    const RijndaelBackend* backend = rijndael_backend();
    switch (cipher->mode) {
    case kRijndaelModeEcb:
        backend->ecbEncrypt(key->roundKeys, key->rounds, input, output, blocks);
        break;
    case kRijndaelModeCbc:
        // The AES-NI backend only reads the chain here, whereas its CBC decryption and both
        // one-bit feedback routines write the advanced value back for the next call.
        backend->cbcEncrypt(key->roundKeys, key->rounds, cipher->chain, input, output, blocks);
        break;
    case kRijndaelModeCfb1:
        backend->cfb1Encrypt(key->cfb1RoundKeys, key->rounds, cipher->chain, input, output, blocks);
        break;
    default:
        return kRijndaelBadCipherState;
    }
    return static_cast<int>(128 * blocks);
}

int rijndael_blockDecrypt(RijndaelContext*, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                          int inputLength, uint8_t* output)
{
    if (!cipher || !key || !ValidRounds(key->rounds))
        return kRijndaelBadCipherState;
    // A key made for either direction will do for one-bit feedback, since cfb1RoundKeys is built
    // the same way for both; ECB and CBC need the decryption schedule.
    if (key->direction != kRijndaelDirDecrypt && cipher->mode != kRijndaelModeCfb1)
        return kRijndaelBadCipherState;
    if (!input || inputLength <= 0)
        return 0;
    const size_t blocks = static_cast<size_t>(inputLength / 128);
    const RijndaelBackend* backend = rijndael_backend();
    switch (cipher->mode) {
    case kRijndaelModeEcb:
        backend->ecbDecrypt(key->roundKeys, key->rounds, input, output, blocks);
        break;
    case kRijndaelModeCbc:
        backend->cbcDecrypt(key->roundKeys, key->rounds, cipher->chain, input, output, blocks);
        break;
    case kRijndaelModeCfb1:
        backend->cfb1Decrypt(key->cfb1RoundKeys, key->rounds, cipher->chain, input, output, blocks);
        break;
    default:
        return kRijndaelBadCipherState;
    }
    return static_cast<int>(128 * blocks);
}
