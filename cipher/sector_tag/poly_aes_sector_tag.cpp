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

struct State {
    uint8_t polyKey[crypto_onetimeauth_poly1305_KEYBYTES];
    uint32_t aesRoundKeys[kRijndaelMaxRoundKeyWords];
};

bool KeyState(void* keyed, const uint8_t* macKey)
{
    if (sodium_init() < 0)
        return false;
    State state;
    uint8_t aesKey[32];
    crypto_kdf_derive_from_key(state.polyKey, sizeof state.polyKey, kPolyKeyId, kContext, macKey);
    crypto_kdf_derive_from_key(aesKey, sizeof aesKey, kAesKeyId, kContext, macKey);
    RijndaelContext context;
    rijndael_contextInit(&context);
    const bool keyed256 = rijndaelKeySetupEnc(&context, state.aesRoundKeys, aesKey, 256) == kAesRounds;
    rijndael_contextDone(&context);
    std::memcpy(keyed, &state, sizeof state);
    sodium_memzero(aesKey, sizeof aesKey);
    sodium_memzero(&state, sizeof state);
    return keyed256;
}

void Tag(const void* keyed, uint64_t sector, uint64_t counter, const uint8_t* ciphertext, uint8_t* tag)
{
    const auto* state = static_cast<const State*>(keyed);
    uint8_t prefix[16];
    cipher::TagMessagePrefix(sector, counter, prefix);
    crypto_onetimeauth_poly1305_state poly;
    uint8_t hash[crypto_onetimeauth_poly1305_BYTES];
    crypto_onetimeauth_poly1305_init(&poly, state->polyKey);
    crypto_onetimeauth_poly1305_update(&poly, prefix, sizeof prefix);
    crypto_onetimeauth_poly1305_update(&poly, ciphertext, 512);
    crypto_onetimeauth_poly1305_final(&poly, hash);
    RijndaelContext context;
    rijndaelEncrypt(&context, state->aesRoundKeys, kAesRounds, hash, tag);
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

const SectorTagKind kPolyAesSectorTag = {sizeof(State), KeyState, Tag, Verify};

}  // namespace cipher
