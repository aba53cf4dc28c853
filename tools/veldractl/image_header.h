// The 512-byte header of an image made by the management tool: the cipher and the parameters
// of the passphrase derivation in the clear, the image's master secret sealed under a key
// derived from the passphrase, and the driver's partition type at offset 492.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veldractl {

constexpr size_t kHeaderSize = 512;
constexpr size_t kKeyMaterialSize = 64;
constexpr size_t kWhiteningSize = 512;

enum class HeaderStatus {
    Ok,
    NotAnImageHeader,  // no magic: not made by this tool, or overwritten
    UnknownVersion,
    Damaged,           // impossible parameters or cipher
    WrongPassphrase,   // the passphrase does not open it, or it was changed
    OutOfMemory,
    NoRandom,
};

const char* HeaderStatusText(HeaderStatus status);

// Cost of the memory-hard passphrase derivation (Argon2id), kept in the header.
struct KdfParameters {
    uint32_t opsLimit;
    uint32_t memLimitKiB;
};

KdfParameters DefaultKdfParameters();
// The cheapest parameters the header accepts, for tests.
KdfParameters MinimumKdfParameters();

struct HeaderInfo {
    uint16_t version;
    int32_t algorithm;  // the crypto service's algorithm number
    KdfParameters kdf;
    uint8_t partitionType;
};

// What a mounted image needs: the key record's 64 bytes and the whitening block. The caller
// keeps it in locked memory and wipes it.
struct ImageSecrets {
    uint8_t keyMaterial[kKeyMaterialSize];
    uint8_t whitening[kWhiteningSize];
};

// Makes a new header with a fresh master secret; secrets receives what it unlocks to.
HeaderStatus CreateHeader(const char* passphrase, size_t passphraseLength, int32_t algorithm,
                          const KdfParameters& kdf, uint8_t header[kHeaderSize], ImageSecrets* secrets);
// Reads the clear fields; no passphrase needed.
HeaderStatus ReadHeaderInfo(const uint8_t header[kHeaderSize], HeaderInfo* info);
// Opens the header with the passphrase.
HeaderStatus UnlockHeader(const uint8_t header[kHeaderSize], const char* passphrase, size_t passphraseLength,
                          ImageSecrets* secrets);
// Seals the same master secret under a new passphrase (and new salt and nonce) into
// newHeader; the partition type and cipher are kept. The image's sectors stay valid.
HeaderStatus RewrapHeader(const uint8_t header[kHeaderSize], const char* oldPassphrase, size_t oldLength,
                          const char* newPassphrase, size_t newLength, const KdfParameters& kdf,
                          uint8_t newHeader[kHeaderSize]);

}  // namespace veldractl
