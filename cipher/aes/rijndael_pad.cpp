// PKCS #7 padded encryption and decryption of byte strings in ECB or CBC mode.
#include <cstring>

#include "aes/rijndael_api.h"
#include "aes/rijndael_backend.h"
#include "cipher/wipe.h"

namespace {

// Pads and encrypts, or decrypts and unpads, byte strings in a single call per message. Both
// directions pass the leading blocks straight to the backend and take the final block through a
// local buffer, which is wiped before returning. In CBC mode the start value comes from
// cipher->chain, which encryption leaves alone and decryption moves forward.
bool ValidRounds(int rounds) { return rounds == 10 || rounds == 12 || rounds == 14; }

bool PaddedMode(uint8_t mode) { return mode == kRijndaelModeEcb || mode == kRijndaelModeCbc; }

}  // namespace

int rijndael_padEncrypt(RijndaelContext*, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputLength, uint8_t* output)
{
    if (!cipher || !key || key->direction != kRijndaelDirEncrypt || !ValidRounds(key->rounds))
        return kRijndaelBadCipherState;
    if (!input || inputLength <= 0)
        return 0;
    if (!PaddedMode(cipher->mode))
        return kRijndaelBadCipherState;

    const size_t blocks = static_cast<size_t>(inputLength / 16);
    const int remainder = inputLength % 16;
    uint8_t last[16];
    // The tail is copied before any output is written, so encrypting in place cannot overwrite it.
    std::memcpy(last, input + 16 * blocks, static_cast<size_t>(remainder));
    // A 20-byte input leaves 4 bytes, followed by 12 bytes of value 12. A 32-byte input gets a
    // further block of sixteen 16s, so there is always padding to remove.
    std::memset(last + remainder, 16 - remainder, static_cast<size_t>(16 - remainder));

    const RijndaelBackend* backend = rijndael_backend();
    uint8_t* lastOut = output + 16 * blocks;
    if (cipher->mode == kRijndaelModeEcb) {
        backend->ecbEncrypt(key->roundKeys, key->rounds, input, output, blocks);
        backend->ecbEncrypt(key->roundKeys, key->rounds, last, lastOut, 1);
    } else {
        backend->cbcEncrypt(key->roundKeys, key->rounds, cipher->chain, input, output, blocks);
        // cbcEncrypt does not advance its iv, so the final block is chained by hand from the
        // ciphertext just written, or from the record when the input is shorter than one block.
        const uint8_t* previous = blocks ? lastOut - 16 : cipher->chain;
        backend->cbcEncrypt(key->roundKeys, key->rounds, previous, last, lastOut, 1);
    }
    cipher::SecureWipe(last, sizeof last, 0);
    return static_cast<int>(16 * (blocks + 1));
}

int rijndael_padDecrypt(RijndaelContext*, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputLength, uint8_t* output)
{
    if (!cipher || !key || key->direction != kRijndaelDirDecrypt || !ValidRounds(key->rounds))
        return kRijndaelBadCipherState;
    if (!input || inputLength <= 0)
        return 0;
    if (inputLength % 16 != 0)
        return kRijndaelBadData;
    if (!PaddedMode(cipher->mode))
        return kRijndaelBadCipherState;

    const size_t blocks = static_cast<size_t>(inputLength / 16);
    // The length is a positive multiple of 16 here, so blocks is at least 1 and blocks - 1 cannot
    // wrap.
    const uint8_t* lastIn = input + 16 * (blocks - 1);
    uint8_t cipherBlock[16];
    uint8_t last[16];
    std::memcpy(cipherBlock, lastIn, 16);  // kept in case output overlaps input

    const RijndaelBackend* backend = rijndael_backend();
    if (cipher->mode == kRijndaelModeEcb) {
        backend->ecbDecrypt(key->roundKeys, key->rounds, input, output, blocks - 1);
        backend->ecbDecrypt(key->roundKeys, key->rounds, cipherBlock, last, 1);
    } else {
        // Leaves the next-to-last ciphertext block in cipher->chain, or the start value if there
        // is one block; that is what the final block has to be XORed with.
        backend->cbcDecrypt(key->roundKeys, key->rounds, cipher->chain, input, output, blocks - 1);
        // The chaining value is not advanced past the last block.
        uint8_t chain[16];
        std::memcpy(chain, cipher->chain, 16);
        backend->cbcDecrypt(key->roundKeys, key->rounds, chain, cipherBlock, last, 1);
    }

    // Checked without branching on the plaintext bytes.
    const unsigned pad = last[15];
    // Unsigned wraparound does the range test: pad 0 makes the first term nonzero, pad 17 the
    // second, and 1..16 gives zero for both.
    unsigned bad = (pad - 1u) >> 8 | (16u - pad) >> 8;  // pad == 0 or pad > 16
    for (unsigned i = 0; i < 16; ++i) {
        // With pad 4, i = 11 gives 0 and a clear top bit, while i = 12 wraps to all ones and gives
        // 1, so bytes 12..15 are compared.
        const unsigned inPad = (15u - i - pad) >> 31;  // i >= 16 - pad
        bad |= inPad * (last[i] ^ pad);
    }
    int result = kRijndaelBadData;
    if (bad == 0) {
        const size_t kept = 16 - pad;
        std::memcpy(output + 16 * (blocks - 1), last, kept);
        // Two blocks with pad 4 give 28; pad 16 keeps nothing of the last block.
        result = static_cast<int>(16 * blocks - pad);
    }
    cipher::SecureWipe(last, sizeof last, 0);
    return result;
}
