/*
 * Keeps a random master secret in the image header, sealed under a key stretched from the
 * passphrase. CreateHeader draws the master and passes it to Seal; UnlockHeader gets it back
 * through OpenMaster; both expand it into the image's secrets with DeriveSecrets. RewrapHeader
 * joins OpenMaster to Seal, so a new passphrase leaves the master, and with it the encrypted
 * volume, unchanged. Those three initialise libsodium before using it, and they wipe the master on
 * success and failure alike. ReadHeaderInfo needs no passphrase and checks the plain fields before
 * any costly derivation.
 */
#include "image_header.h"

#include <sodium.h>

#include <cstring>

#include "register_wipe.h"

namespace veldractl {
namespace {

// Layout. Everything but the sealed secret and the partition type is authenticated as
// additional data, so a changed cipher or parameter fails the unlock.
constexpr char kMagic[8] = {'V', 'E', 'L', 'D', 'R', 'A', 'H', 'D'};
constexpr uint16_t kVersion = 1;
constexpr size_t kVersionAt = 8;
constexpr size_t kAlgorithmAt = 10;
constexpr size_t kOpsAt = 16;
constexpr size_t kMemAt = 20;
constexpr size_t kSaltAt = 24;
constexpr size_t kNonceAt = 40;
constexpr size_t kSealedAt = 64;
constexpr size_t kMasterSize = 32;
// The master plus the 16-byte tag makes 48 bytes, so the sealed secret fills offsets 64 to 111.
constexpr size_t kSealedSize = kMasterSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kPartitionTypeAt = 492;
// The fields must meet exactly: salt 24 + 16 = 40, nonce 40 + 24 = 64. A libsodium constant of
// another size would stop the build instead of letting fields overlap.
static_assert(kNonceAt + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealedAt);
static_assert(kSaltAt + crypto_pwhash_SALTBYTES == kNonceAt);
static_assert(kSealedAt + kSealedSize <= kPartitionTypeAt);

// Contexts separate the two families of derived keys, which both use subkey number 1. Changing
// either text changes the keys of existing images.
constexpr char kKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraKy";
constexpr char kWhiteningContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraWh";

// Upper bounds for parameters read from a header, so a damaged one cannot make us spend
// unbounded time or memory.
constexpr uint32_t kMaxOps = 16;
constexpr uint32_t kMaxMemKiB = 4u << 20;  // 4 GiB

// Numbers are stored low byte first whatever the host's byte order: 0x0102 becomes 02 01.
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p)
{
    // Each byte is widened before shifting, so a top byte of 0x80 or more does not shift into the
    // sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// sodium_init returns 1 when already initialised, so repeated calls also succeed.
bool Initialised() { return sodium_init() >= 0; }

bool ValidAlgorithm(int32_t algorithm) { return algorithm >= 0 && algorithm <= 7 && algorithm != 5; }

// Applied when sealing as well as when reading, so a header that could not be opened again is
// refused before it is made.
bool ValidKdf(const KdfParameters& kdf)
{
    KdfParameters min = MinimumKdfParameters();
    return kdf.opsLimit >= min.opsLimit && kdf.opsLimit <= kMaxOps && kdf.memLimitKiB >= min.memLimitKiB &&
           kdf.memLimitKiB <= kMaxMemKiB;
}

// The header as additional data: the sealed secret and the partition type zeroed.
void AdditionalData(const uint8_t* header, uint8_t* ad)
{
    std::memcpy(ad, header, kHeaderSize);
    // Seal computes this while the sealed area is still zero and OpenMaster when it is full;
    // zeroing it gives both the same bytes. Leaving out the partition type lets it change without
    // the passphrase.
    std::memset(ad + kSealedAt, 0, kSealedSize);
    std::memset(ad + kPartitionTypeAt, 0, 4);
}

bool WrappingKey(const char* passphrase, size_t length, const uint8_t* salt, const KdfParameters& kdf,
                 uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES])
{
    // Widened before multiplying: the 4 GiB maximum is 4194304 KiB, and times 1024 that would wrap
    // to 0 in 32 bits. A failure here is reported by the callers as lack of memory.
    return crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, passphrase, length, salt, kdf.opsLimit,
                         size_t(kdf.memLimitKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

void DeriveSecrets(const uint8_t master[kMasterSize], ImageSecrets* secrets)
{
    crypto_kdf_derive_from_key(secrets->keyMaterial, kKeyMaterialSize, 1, kKeyContext, master);
    // One libsodium subkey holds at most 64 bytes, so the whitening is joined from numbered pieces
    // starting at 1. Its size must be a multiple of 64, or the tail would stay unfilled.
    for (uint64_t i = 0; i < kWhiteningSize / 64; ++i)
        crypto_kdf_derive_from_key(secrets->whitening + 64 * i, 64, i + 1, kWhiteningContext, master);
}

// The plain fields must all be in place before AdditionalData runs, since a later change to an
// authenticated one would make the header impossible to open. When the derivation fails, header
// holds those fields but no sealed secret, so callers may use it only on Ok.
HeaderStatus Seal(const uint8_t master[kMasterSize], const char* passphrase, size_t length, int32_t algorithm,
                  const KdfParameters& kdf, uint8_t partitionType, uint8_t* header)
{
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    Put16(header + kVersionAt, kVersion);
    Put16(header + kAlgorithmAt, static_cast<uint16_t>(algorithm));
    Put32(header + kOpsAt, kdf.opsLimit);
    Put32(header + kMemAt, kdf.memLimitKiB);
    // A new salt and nonce on each call: sealing the same master again under the same passphrase
    // still uses a different key.
    randombytes_buf(header + kSaltAt, crypto_pwhash_SALTBYTES);
    randombytes_buf(header + kNonceAt, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    header[kPartitionTypeAt] = partitionType;
    uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (!WrappingKey(passphrase, length, header + kSaltAt, kdf, key))
        return HeaderStatus::OutOfMemory;
    uint8_t ad[kHeaderSize];
    AdditionalData(header, ad);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(header + kSealedAt, &sealedLength, master, kMasterSize, ad,
                                               sizeof ad, nullptr, header + kNonceAt, key);
    sodium_memzero(key, sizeof key);
    return HeaderStatus::Ok;
}

HeaderStatus OpenMaster(const uint8_t* header, const char* passphrase, size_t length, uint8_t master[kMasterSize])
{
    HeaderInfo info;
    // The cost limits are checked here, before the header's own parameters drive the derivation.
    HeaderStatus status = ReadHeaderInfo(header, &info);
    if (status != HeaderStatus::Ok)
        return status;
    uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (!WrappingKey(passphrase, length, header + kSaltAt, info.kdf, key))
        return HeaderStatus::OutOfMemory;
    uint8_t ad[kHeaderSize];
    AdditionalData(header, ad);
    unsigned long long masterLength = 0;
    int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(master, &masterLength, nullptr, header + kSealedAt,
                                                            kSealedSize, ad, sizeof ad, header + kNonceAt, key);
    sodium_memzero(key, sizeof key);
    // A wrong key and an altered header both fail the same tag check, so one status has to cover
    // both.
    if (opened != 0 || masterLength != kMasterSize) {
        sodium_memzero(master, kMasterSize);
        return HeaderStatus::WrongPassphrase;
    }
    return HeaderStatus::Ok;
}

}  // namespace

const char* HeaderStatusText(HeaderStatus status)
{
    switch (status) {
    case HeaderStatus::Ok:
        return "ok";
    case HeaderStatus::NotAnImageHeader:
        return "not an image made by veldractl (no header)";
    case HeaderStatus::UnknownVersion:
        return "the image header has a version this tool does not know";
    case HeaderStatus::Damaged:
        return "the image header is damaged";
    case HeaderStatus::WrongPassphrase:
        return "wrong passphrase, or the image header was changed";
    case HeaderStatus::OutOfMemory:
        return "not enough memory for the passphrase derivation";
    case HeaderStatus::NoRandom:
        return "no random numbers available";
    }
    return "unknown header status";
}

KdfParameters DefaultKdfParameters()
{
    // libsodium states memory in bytes and the header in KiB: 67108864 / 1024 gives 65536.
    return {static_cast<uint32_t>(crypto_pwhash_OPSLIMIT_INTERACTIVE),
            static_cast<uint32_t>(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024)};
}

KdfParameters MinimumKdfParameters()
{
    // The memory floor is 8 MiB, well above libsodium's own minimum of 8 KiB.
    return {static_cast<uint32_t>(crypto_pwhash_OPSLIMIT_MIN), 8 * 1024};
}

HeaderStatus CreateHeader(const char* passphrase, size_t passphraseLength, int32_t algorithm,
                          const KdfParameters& kdf, uint8_t header[kHeaderSize], ImageSecrets* secrets)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    // Damaged also reports unusable arguments from the caller, not only a bad stored header.
    if (!ValidAlgorithm(algorithm) || !ValidKdf(kdf))
        return HeaderStatus::Damaged;
    uint8_t master[kMasterSize];
    randombytes_buf(master, sizeof master);
    HeaderStatus status = Seal(master, passphrase, passphraseLength, algorithm, kdf, 0, header);
    // On failure the caller's secrets are left untouched, so the status must be checked before
    // they are used.
    if (status == HeaderStatus::Ok)
        DeriveSecrets(master, secrets);
    sodium_memzero(master, sizeof master);
    WipeSecretResidue();  // libsodium leaves derived bytes in registers and its stack
    return status;
}

HeaderStatus ReadHeaderInfo(const uint8_t header[kHeaderSize], HeaderInfo* info)
{
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return HeaderStatus::NotAnImageHeader;
    // On UnknownVersion only the version is filled in, since the other fields may lie elsewhere in
    // another layout. Damaged leaves the rejected values in info.
    info->version = Get16(header + kVersionAt);
    if (info->version != kVersion)
        return HeaderStatus::UnknownVersion;
    info->algorithm = Get16(header + kAlgorithmAt);
    info->kdf = {Get32(header + kOpsAt), Get32(header + kMemAt)};
    info->partitionType = header[kPartitionTypeAt];
    if (!ValidAlgorithm(info->algorithm) || !ValidKdf(info->kdf))
        return HeaderStatus::Damaged;
    return HeaderStatus::Ok;
}

HeaderStatus UnlockHeader(const uint8_t header[kHeaderSize], const char* passphrase, size_t passphraseLength,
                          ImageSecrets* secrets)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    uint8_t master[kMasterSize];
    HeaderStatus status = OpenMaster(header, passphrase, passphraseLength, master);
    if (status == HeaderStatus::Ok)
        DeriveSecrets(master, secrets);
    sodium_memzero(master, sizeof master);
    WipeSecretResidue();  // libsodium leaves derived bytes in registers and its stack
    return status;
}

HeaderStatus RewrapHeader(const uint8_t header[kHeaderSize], const char* oldPassphrase, size_t oldLength,
                          const char* newPassphrase, size_t newLength, const KdfParameters& kdf,
                          uint8_t newHeader[kHeaderSize])
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    // The new parameters are checked before the old passphrase is put through its slow derivation.
    if (!ValidKdf(kdf))
        return HeaderStatus::Damaged;
    uint8_t master[kMasterSize];
    HeaderStatus status = OpenMaster(header, oldPassphrase, oldLength, master);
    if (status == HeaderStatus::Ok) {
        HeaderInfo info;
        // The result can be ignored because OpenMaster has just accepted this same header.
        ReadHeaderInfo(header, &info);
        // Cipher and partition type carry over from the old header; only the passphrase, the
        // derivation cost, the salt and the nonce are new.
        status = Seal(master, newPassphrase, newLength, info.algorithm, kdf, info.partitionType, newHeader);
    }
    sodium_memzero(master, sizeof master);
    WipeSecretResidue();  // libsodium leaves derived bytes in registers and its stack
    return status;
}

}  // namespace veldractl
