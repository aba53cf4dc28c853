// Rijndael session operations of the AES module.
#include "aes/rijndael_session.h"

#include "aes/rijndael_backend.h"
#include "cipher/platform.h"
#include "cipher/session.h"
#include "cipher/wipe.h"

namespace {

using BlockFunction = int (*)(RijndaelContext*, RijndaelCipher*, const RijndaelKey*, const uint8_t*, int, uint8_t*);

// The block API counts bits in a signed 32-bit value; longer buffers go in pieces of 2^27 bytes
// (2^30 bits) so that every whole block is transformed.
constexpr uint32_t kPieceBytes = 1u << 27;

// Runs a block function over the whole blocks of a buffer; a length of 37 transforms 32 bytes.
// Both remaining and kPieceBytes are multiples of 16, so no piece splits a block, and because
// sessions use ECB the cut between pieces does not affect the result. A buffer of 2^28 + 32 bytes
// goes as two full pieces and one of 32 bytes.
void Transform(RijndaelSession* session, const RijndaelKey* key, BlockFunction function, const unsigned char* input,
               uint32_t length, unsigned char* output)
{
    uint32_t remaining = length & ~15u;
    while (remaining > 0) {
        const uint32_t piece = remaining < kPieceBytes ? remaining : kPieceBytes;
        function(&session->context, &session->cipher, key, input, static_cast<int>(piece * 8), output);
        input += piece;
        output += piece;
        remaining -= piece;
    }
}

}  // namespace

namespace Rijndael {

// Builds both schedules at once so that one session serves both directions without further key
// setup.
void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    if (!key && keyLength != 0)
        return nullptr;
    auto* session = static_cast<RijndaelSession*>(cipher::SessionAlloc(sizeof(RijndaelSession)));
    if (!session)
        return nullptr;
    rijndael_contextInit(&session->context);

    char keyText[cipher::kKeyTextSize] = {};
    cipher::MakeKeyText(key, keyLength, keyText);
    // At 128 bits, rijndael_makeKey takes no more than the first 32 characters of the text.
    rijndael_makeKey(&session->context, &session->encryptKey, kRijndaelDirEncrypt, 128, keyText);
    rijndael_makeKey(&session->context, &session->decryptKey, kRijndaelDirDecrypt, 128, keyText);
    // Wiped only now because both key records are made from the same text.
    cipher::SecureWipe(keyText, sizeof keyText, 0);

    rijndael_cipherInit(&session->cipher, kRijndaelModeEcb, nullptr);
    return session;
}

// A null session transforms nothing and reports a length of 0. outputLength itself may be null.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    auto* s = static_cast<RijndaelSession*>(session);
    if (!s) {
        if (outputLength)
            *outputLength = 0;
        return;
    }
    Transform(s, &s->encryptKey, rijndael_blockEncrypt, input, length, output);
    if (outputLength)
        *outputLength = length;
}

// Follows EncryptData, but the key record and the block function change together, since each
// record carries the schedule of its own direction.
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    auto* s = static_cast<RijndaelSession*>(session);
    if (!s) {
        if (outputLength)
            *outputLength = 0;
        return;
    }
    Transform(s, &s->decryptKey, rijndael_blockDecrypt, input, length, output);
    if (outputLength)
        *outputLength = length;
}

namespace {

// The counter m wraps by comparison instead of a division per byte. maskBytes must not be 0, which
// Masked rules out before calling.
void XorMask(const unsigned char* mask, uint32_t maskBytes, unsigned char* data, uint32_t length)
{
    for (uint32_t i = 0, m = 0; i < length; ++i) {
        data[i] ^= mask[m];
        if (++m == maskBytes)
            m = 0;
    }
}

}  // namespace

namespace {

// Tries the backend's one-pass loop and otherwise makes separate XOR and ECB passes. The fallback
// depends on a false result meaning that nothing was written; data already changed would be
// processed twice.
void Masked(const RijndaelKey& key, bool decrypt, const unsigned char* mask, uint32_t maskBytes, unsigned char* data,
            uint32_t length)
{
    const uint32_t whole = length & ~15u;
    if (whole == 0 || maskBytes == 0 || maskBytes % 16 != 0)
        return;
    // Goes to the backend directly, whose size_t block count needs none of the cutting into pieces
    // done by Transform.
    const RijndaelBackend* backend = rijndael_backend();
    const auto fused = decrypt ? backend->ecbDecryptMasked : backend->ecbEncryptMasked;
    // The mask is counted in blocks here: 48 mask bytes make 3, so data block 4 takes mask block
    // 1.
    if (fused && fused(key.roundKeys, key.rounds, mask, maskBytes / 16, data, data, whole / 16))
        return;
    // The mask belongs to the plaintext side in both directions, hence XOR before encryption but
    // after decryption.
    if (!decrypt)
        XorMask(mask, maskBytes, data, whole);
    (decrypt ? backend->ecbDecrypt : backend->ecbEncrypt)(key.roundKeys, key.rounds, data, data, whole / 16);
    if (decrypt)
        XorMask(mask, maskBytes, data, whole);
}

}  // namespace

void EncryptMasked(void* session, const unsigned char* mask, uint32_t maskBytes, unsigned char* data, uint32_t length)
{
    Masked(static_cast<const RijndaelSession*>(session)->encryptKey, false, mask, maskBytes, data, length);
}

void DecryptMasked(void* session, const unsigned char* mask, uint32_t maskBytes, unsigned char* data, uint32_t length)
{
    Masked(static_cast<const RijndaelSession*>(session)->decryptKey, true, mask, maskBytes, data, length);
}

// The records are wiped while the session still owns the memory, before SessionFree. The context
// is not wiped, as the engine stores nothing in it.
void EndSession(void* session)
{
    auto* s = static_cast<RijndaelSession*>(session);
    if (!s)
        return;
    cipher::SecureWipe(&s->encryptKey, sizeof s->encryptKey, cipher::kWipeByte);
    cipher::SecureWipe(&s->decryptKey, sizeof s->decryptKey, cipher::kWipeByte);
    cipher::SecureWipe(&s->cipher, sizeof s->cipher, cipher::kWipeByte);
    rijndael_contextDone(&s->context);
    cipher::SessionFree(s);
}

}  // namespace Rijndael
