// The 512-byte header of an image made by the management tool, in two versions.
//
// Version 1: the cipher and one passphrase derivation in the clear, the image's master secret
// sealed under a key derived from the passphrase, and the driver's partition type
// (kPartitionTypeOffset, image_layout.h).
//
// Version 2: a random image ID, a label, the cipher, flags and four key slots, each sealing
// the same master secret under a key derived (Argon2id) from its own passphrase or key file
// with its own salt and costs; a MAC keyed from the master secret covers every byte but the
// partition type and the MAC itself, so nothing can be changed without a secret
// that opens a slot. Both versions derive the volume's key and whitening the same way from
// the master secret: a header can change version or slots without touching the volume.
//
// The volume starts at image offset 512 in both versions, unless a version-2 header names
// another offset in its data-offset field (480, authenticated like the rest): images made with
// the tweaked ciphers put it at 4096, so that 4 KiB of volume is 4 KiB of image, aligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_format/image_layout.h"
#include "image_format/kdf_limits.h"

namespace veldractl {

constexpr size_t kKeyMaterialSize = 64;
constexpr size_t kWhiteningSize = 512;
constexpr size_t kMasterSize = 32;
constexpr size_t kImageIdSize = 16;
constexpr size_t kLabelSize = 48;  // bytes of UTF-8, NUL-padded
constexpr int kKeySlots = 4;

// Header flags (version 2).
constexpr uint32_t kFlagReencrypting = 1;  // the volume is being re-encrypted: do not mount
constexpr uint32_t kFlagHeaderCopy = 2;    // the image's last 512 bytes, after the volume, copy this header

// True for a version-2 header whose image holds a second copy of it after the volume (the flag
// is read without a secret; the MAC covers it).
bool HeaderHasCopy(const uint8_t header[kHeaderSize]);
// The bytes at the start of a header that name it: magic, version, cipher, flags and image ID.
constexpr size_t kHeaderPrefixSize = 32;

enum class HeaderStatus {
    Ok,
    NotAnImageHeader,  // no magic: not made by this tool, or overwritten
    UnknownVersion,
    Damaged,          // impossible parameters or cipher, or the header's MAC fails
    WrongPassphrase,  // no slot opens with this secret, or the header was changed
    OutOfMemory,
    NoRandom,
    KdfAboveCap,   // the only slots that could open ask for more than the accepted cost
    Reencrypting,  // an interrupted re-encryption must be resumed first
    NoFreeSlot,
    NoSuchSlot,
    NeedsVersion2,  // the change needs a version-2 header (upgrade first)
    LabelTooLong,
};

const char* HeaderStatusText(HeaderStatus status);

// The cheapest parameters the header accepts, for tests.
KdfParameters MinimumKdfParameters();
// True when a header may hold kdf (the format's limits, not the accepted cap).
bool ValidKdfParameters(const KdfParameters& kdf);

enum class SlotKind : uint8_t {
    Empty = 0,
    Passphrase = 1,
    KeyFile = 2
};
const char* SlotKindName(SlotKind kind);

struct SlotInfo {
    SlotKind kind;
    KdfParameters kdf;
};

struct HeaderInfo {
    uint16_t version;
    int32_t algorithm;  // the crypto service's algorithm number
    KdfParameters kdf;  // version 1: its derivation; version 2: that of the first used slot
    uint8_t partitionType;
    uint32_t flags;              // version 2
    uint8_t id[kImageIdSize];    // zeros in version 1
    char label[kLabelSize + 1];  // empty in version 1
    SlotInfo slots[kKeySlots];   // version 1: slot 0 is its passphrase
    int usedSlots;
    uint32_t dataOffset;  // image offset of the volume: kDefaultDataOffset unless the header names one
};

// What a mounted image needs: the key record's 64 bytes and the whitening block. The caller
// keeps it in locked memory and wipes it.
struct ImageSecrets {
    uint8_t keyMaterial[kKeyMaterialSize];
    uint8_t whitening[kWhiteningSize];
};

// The secret every slot seals; kept in locked memory by the caller.
struct MasterSecret {
    uint8_t bytes[kMasterSize];
};

// A passphrase or the content of a key file; a secret opens only slots of its kind.
struct SlotSecret {
    const char* data;
    size_t length;
    SlotKind kind;
};

struct OpenOptions {
    KdfCap cap = kAcceptedKdfCap;    // slots asking for more are not tried
    int onlySlot = -1;               // >= 0: try that slot only
    int skipSlot = -1;               // >= 0: do not try that slot
    bool allowReencrypting = false;  // the re-encryption itself opens a flagged header
};

// True when two headers differ at most in the partition type, the one unauthenticated field.
bool SameAuthenticatedHeader(const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize]);

// Reads the clear fields; no secret needed.
HeaderStatus ReadHeaderInfo(const uint8_t header[kHeaderSize], HeaderInfo* info);

// Opens the master secret: version 1 with its passphrase; version 2 with each slot of the
// secret's kind in turn (or only onlySlot), checking the header's MAC. slot receives the slot
// that opened (0 for version 1); master is untouched on failure.
HeaderStatus OpenMasterSecret(const uint8_t header[kHeaderSize], const SlotSecret& secret, const OpenOptions& options,
                              MasterSecret* master, int* slot);

// True when header is a version-2 header whose MAC master keys, i.e. it seals that master secret
// and is intact. A version-1 header has no MAC: false.
bool HeaderMacMatches(const uint8_t header[kHeaderSize], const MasterSecret& master);

// The volume's key material and whitening, the same for both versions.
void DeriveImageSecrets(const MasterSecret& master, ImageSecrets* secrets);

// Makes a version-2 header with a fresh ID and master secret sealed in slot 0, for an image that
// holds its copy (kFlagHeaderCopy) unless withCopy is false (a block device, which cannot grow).
// dataOffset: where the volume will start (a multiple of 512, at least 512).
HeaderStatus CreateImageHeader(const SlotSecret& secret, int32_t algorithm, const KdfParameters& kdf, const char* label,
                               uint8_t header[kHeaderSize], MasterSecret* master,
                               uint32_t dataOffset = kDefaultDataOffset, bool withCopy = true);

// The changes of a version-2 header. Each takes the opened master secret, writes the result to
// newHeader (header is not changed) and keeps the partition type, the ID and every other field.
// slot -1 takes the first empty slot; used receives the slot written.
HeaderStatus AddKeySlot(const uint8_t header[kHeaderSize], const MasterSecret& master, const SlotSecret& secret,
                        const KdfParameters& kdf, int slot, uint8_t newHeader[kHeaderSize], int* used);
HeaderStatus RemoveKeySlot(const uint8_t header[kHeaderSize], const MasterSecret& master, int slot,
                           uint8_t newHeader[kHeaderSize]);
HeaderStatus SetLabel(const uint8_t header[kHeaderSize], const MasterSecret& master, const char* label,
                      uint8_t newHeader[kHeaderSize]);
// Sets the state flags (kFlagReencrypting); whether the image holds a copy is kept.
HeaderStatus SetFlags(const uint8_t header[kHeaderSize], const MasterSecret& master, uint32_t flags,
                      uint8_t newHeader[kHeaderSize]);
// Sets or clears kFlagHeaderCopy.
HeaderStatus SetHeaderCopy(const uint8_t header[kHeaderSize], const MasterSecret& master, bool present,
                           uint8_t newHeader[kHeaderSize]);
// A header for a volume re-encrypted under newMaster with newAlgorithm: same ID, label and
// header copy, only slot 0 holding secret with kdf; the same data offset unless dataOffset
// names another (the volume moves there).
HeaderStatus ReplaceMasterSecret(const uint8_t header[kHeaderSize], const MasterSecret& newMaster, int32_t newAlgorithm,
                                 const SlotSecret& secret, const KdfParameters& kdf, uint32_t flags,
                                 uint8_t newHeader[kHeaderSize], uint32_t dataOffset = 0);

// Version 1 to version 2: a fresh ID, the same cipher, master secret and partition type, slot 0
// sealing the master secret under secret (the version-1 passphrase) with kdf, and
// kFlagHeaderCopy (the image is to gain its copy).
HeaderStatus UpgradeHeader(const uint8_t header[kHeaderSize], const MasterSecret& master, const SlotSecret& secret,
                           const KdfParameters& kdf, uint8_t newHeader[kHeaderSize]);

// The older interfaces, passphrase only.
// A version-1 header with a fresh master secret (the older format: its tests and fixtures).
HeaderStatus CreateHeader(const char* passphrase, size_t passphraseLength, int32_t algorithm, const KdfParameters& kdf,
                          uint8_t header[kHeaderSize], ImageSecrets* secrets);
// Opens either version with a passphrase, within the accepted cost.
HeaderStatus UnlockHeader(const uint8_t header[kHeaderSize], const char* passphrase, size_t passphraseLength,
                          ImageSecrets* secrets);
// A new passphrase for the slot the old one opens (version 1: its only one), new salt and nonce;
// cipher, partition type and the other slots are kept. The image's sectors stay valid.
HeaderStatus RewrapHeader(const uint8_t header[kHeaderSize], const char* oldPassphrase, size_t oldLength,
                          const char* newPassphrase, size_t newLength, const KdfParameters& kdf,
                          uint8_t newHeader[kHeaderSize]);

}  // namespace veldractl
