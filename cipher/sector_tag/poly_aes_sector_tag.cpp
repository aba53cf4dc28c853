// The second tag kind, hash then encrypt: h = Poly1305 under the fixed key Kp over the tag's
// message, used only as an almost-universal hash, and the tag = AES-256 under Ka of the one
// block h. The tag is a deterministic PRF of the message, so a (sector, counter) pair used twice
// gives equal tags for equal messages and reveals nothing more; Kp and h never leave the state
// and the stack of a call.
#include <sodium.h>

#include <cstring>

#include "aes/rijndael_engine.h"
#include "cipher/sector_tag.h"
#include "sector_tag/tag_message.h"

namespace {

constexpr int kAesRounds = 14;
constexpr char kContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraTg";
constexpr uint64_t kPolyKeyId = 1;
constexpr uint64_t kAesKeyId = 2;

// The keyed state: a Poly1305 state keyed with Kp, copied for each tag (libsodium's keying also
// prepares powers of r), then the AES-256 encryption schedule of Ka. Read at byte offsets, since
// the state may be less aligned than libsodium's type.
using PolyState = crypto_onetimeauth_poly1305_state;
constexpr size_t kRoundKeysAt = sizeof(PolyState);
constexpr size_t kStateBytes = kRoundKeysAt + sizeof(uint32_t) * kRijndaelMaxRoundKeyWords;
static_assert(kRoundKeysAt % alignof(uint32_t) == 0);

bool KeyState(void* keyed, const uint8_t* macKey)
{
    if (sodium_init() < 0)
        return false;
    PolyState poly;
    uint32_t roundKeys[kRijndaelMaxRoundKeyWords];
    uint8_t polyKey[crypto_onetimeauth_poly1305_KEYBYTES], aesKey[32];
    crypto_kdf_derive_from_key(polyKey, sizeof polyKey, kPolyKeyId, kContext, macKey);
    crypto_kdf_derive_from_key(aesKey, sizeof aesKey, kAesKeyId, kContext, macKey);
    crypto_onetimeauth_poly1305_init(&poly, polyKey);
    RijndaelContext context;
    rijndael_contextInit(&context);
    const bool keyed256 = rijndaelKeySetupEnc(&context, roundKeys, aesKey, 256) == kAesRounds;
    rijndael_contextDone(&context);
    auto* bytes = static_cast<uint8_t*>(keyed);
    std::memcpy(bytes, &poly, sizeof poly);
    std::memcpy(bytes + kRoundKeysAt, roundKeys, sizeof roundKeys);
    sodium_memzero(polyKey, sizeof polyKey);
    sodium_memzero(aesKey, sizeof aesKey);
    sodium_memzero(&poly, sizeof poly);
    sodium_memzero(roundKeys, sizeof roundKeys);
    return keyed256;
}

void Tag(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, uint8_t* tag)
{
    const auto* state = static_cast<const uint8_t*>(keyed);
    uint8_t prefix[16];
    cipher::TagMessagePrefix(sector, counter, prefix);
    crypto_onetimeauth_poly1305_state poly;
    uint8_t hash[crypto_onetimeauth_poly1305_BYTES];
    std::memcpy(&poly, state, sizeof poly);
    crypto_onetimeauth_poly1305_update(&poly, prefix, sizeof prefix);
    crypto_onetimeauth_poly1305_update(&poly, ciphertext, 512);
    crypto_onetimeauth_poly1305_final(&poly, hash);
    RijndaelContext context;
    rijndaelEncrypt(&context, reinterpret_cast<const uint32_t*>(state + kRoundKeysAt), kAesRounds, hash, tag);
    sodium_memzero(&poly, sizeof poly);
    sodium_memzero(hash, sizeof hash);
}

bool Verify(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, const uint8_t* tag)
{
    uint8_t expected[cipher::kSectorTagBytes];
    Tag(keyed, sector, counter, ciphertext, expected);
    const bool same = sodium_memcmp(expected, tag, sizeof expected) == 0;
    sodium_memzero(expected, sizeof expected);
    return same;
}

}  // namespace

namespace cipher {

const SectorTagKind kPolyAesSectorTag = {kStateBytes, KeyState, Tag, Verify};

}  // namespace cipher
