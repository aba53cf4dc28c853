// The two tweaked modules: sessions holding the XTS key records of AES-256 or Twofish-256.
#include "aes/rijndael_xts.h"
#include "cipher/platform.h"
#include "cipher/session.h"
#include "cipher/tweaked_module.h"
#include "cipher/wipe.h"
#include "twofish/twofish_xts.h"
#include "xts/xts_units.h"

namespace {

template <class Keys, bool (*Init)(Keys*, const uint8_t*)>
void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    // Init is given no length and twofish_xtsInit reads 64 bytes, so any other size has to stop
    // here.
    if (!key || keyLength != 64)
        return nullptr;
    auto* keys = static_cast<Keys*>(cipher::SessionAlloc(sizeof(Keys)));
    if (!keys)
        return nullptr;
    // On failure twofish_xtsInit has already zeroed its records, so that session is freed without
    // a second wipe.
    if (!Init(keys, key)) {
        cipher::SessionFree(keys);
        return nullptr;
    }
    return keys;
}

template <class Keys, void (*Transform)(const Keys*, uint64_t, uint8_t*, size_t)>
bool Sectors(void* session, uint64_t firstSector, unsigned char* data, uint32_t length)
{
    // Checked before any sector changes: 1024 bytes become 2 units, 1000 are refused with data
    // untouched, and 0 succeeds as zero units.
    if (length % xts::kUnitBytes != 0)
        return false;
    Transform(static_cast<const Keys*>(session), firstSector, data, length / xts::kUnitBytes);
    return true;
}

template <class Keys>
void EndSession(void* session)
{
    if (!session)
        return;
    cipher::SecureWipe(session, sizeof(Keys), cipher::kWipeByte);
    cipher::SessionFree(session);
}

}  // namespace

namespace cipher {

// The four entries of a module must name one Keys type: the session passes between them as a void
// pointer, so the compiler cannot catch a mismatch, and EndSession would wipe the wrong number of
// bytes.
const TweakedModule kXtsAes = {
    InitSession<RijndaelXtsKeys, rijndael_xtsInit>,
    Sectors<RijndaelXtsKeys, rijndael_xtsEncrypt>,
    Sectors<RijndaelXtsKeys, rijndael_xtsDecrypt>,
    EndSession<RijndaelXtsKeys>,
};

const TweakedModule kXtsTwofish = {
    InitSession<TwofishXtsKeys, twofish_xtsInit>,
    Sectors<TwofishXtsKeys, twofish_xtsEncrypt>,
    Sectors<TwofishXtsKeys, twofish_xtsDecrypt>,
    EndSession<TwofishXtsKeys>,
};

}  // namespace cipher
