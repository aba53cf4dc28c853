/*
 * Runs XTS over Twofish-256: init keys one record from each half of the 64-byte key, and the
 * transforms pass both records with ECB adapters to xts::TransformUnits, which computes the
 * tweaks.
 */
#include "twofish/twofish_xts.h"

#include "cipher/wipe.h"
#include "twofish/twofish_internal.h"
#include "xts/xts_units.h"

namespace {

// One 32-byte half as a Twofish-256 key.
bool KeyHalf(TwofishKey* record, const uint8_t* half, TwofishMdsTable* mds)
{
    return twofish_detail::MakeKeyFromBytes(record, half, 32, mds) == kTwofishOk;
}

// Narrowing the count loses nothing: TransformUnits asks for 1 tweak block or the 32 blocks of a
// unit.
void EncryptBlocks(const void* key, const uint8_t* in, uint8_t* out, size_t blocks)
{
    twofish_ecbEncrypt(static_cast<const TwofishKey*>(key), in, out, static_cast<uint32_t>(blocks));
}

void DecryptBlocks(const void* key, const uint8_t* in, uint8_t* out, size_t blocks)
{
    twofish_ecbDecrypt(static_cast<const TwofishKey*>(key), in, out, static_cast<uint32_t>(blocks));
}

}  // namespace

bool twofish_xtsInit(TwofishXtsKeys* keys, const uint8_t key[64])
{
    uint8_t differ = 0;
    for (int i = 0; i < 32; ++i)
        differ |= static_cast<uint8_t>(key[i] ^ key[32 + i]);
    TwofishMdsTable mds;
    // Equal halves leave differ at 0 and stop before keying. If only the second half fails, the
    // first record is already filled, so the wipe covers both.
    const bool keyed = differ != 0 && KeyHalf(&keys->data, key, &mds) && KeyHalf(&keys->tweak, key + 32, &mds);
    if (!keyed)
        cipher::SecureWipe(keys, sizeof *keys, 0);
    return keyed;
}

void twofish_xtsEncrypt(const TwofishXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    xts::TransformUnits(EncryptBlocks, &keys->data, EncryptBlocks, &keys->tweak, firstUnit, data, units);
}

void twofish_xtsDecrypt(const TwofishXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    // The tweak is still encrypted, since decryption must XOR the same mask as encryption did.
    xts::TransformUnits(DecryptBlocks, &keys->data, EncryptBlocks, &keys->tweak, firstUnit, data, units);
}
