/*
 * Keys a record from raw bytes and runs whole blocks through the Twofish engine in bounded pieces.
 * DoKeyMaterial must succeed first, since it fills the key record and sets the mode that both
 * transforms rely on. A transform may reorder the record's subkeys, so concurrent calls must not
 * share one.
 */
#include "twofish/twofish_fast.h"

#include "cipher/wipe.h"
#include "twofish/twofish_internal.h"

namespace {

using BlockFunction = int32_t (*)(TwofishCipher*, TwofishKey*, const unsigned char*, int32_t, unsigned char*);

// Largest piece handed to the engine at once, so that its bit count stays within 32 bits.
constexpr int32_t kPieceBytes = 1 << 27;

int Transform(BlockFunction f, const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
              TwofishCipher* cipher)
{
    // Clearing the low four bits keeps whole blocks: 40 becomes 32 and 15 becomes 0.
    int32_t remaining = length > 0 ? length & ~15 : 0;
    while (remaining > 0) {
        int32_t piece = remaining < kPieceBytes ? remaining : kPieceBytes;
        // At most 2^27 * 8 = 2^30 bits, which fits int32_t; pieces are multiples of 16 bytes, so
        // no block is split.
        int32_t bits = piece * 8;
        if (f(cipher, keyRecord, input, bits, output) != bits)
            return kTwofishFastFailed;
        input += piece;
        output += piece;
        remaining -= piece;
    }
    return kTwofishFastOk;
}

}  // namespace

int DoKeyMaterial(const unsigned char* key, TwofishKey* keyRecord, TwofishCipher* cipher, TwofishMdsTable* mds)
{
    if (twofish_detail::MakeKeyFromBytes(keyRecord, key, 16, mds) != kTwofishOk)
        return kTwofishFastFailed;
    cipher->mode = kTwofishModeEcb;
    return kTwofishFastOk;
}

int FastEncrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher)
{
    return Transform(twofish_blockEncrypt, input, output, length, keyRecord, cipher);
}

int FastDecrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher)
{
    return Transform(twofish_blockDecrypt, input, output, length, keyRecord, cipher);
}
