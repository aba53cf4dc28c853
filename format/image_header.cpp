/*
 * Builds, reads, opens and changes the header that keeps an image's random master secret sealed
 * under a passphrase or key file. Argon2id turns the given secret into a wrapping key, which opens
 * the master secret; key material and whitening are derived from that. Version 1 holds one sealed
 * copy with the header as additional data; version 2 holds several slots and a MAC keyed from the
 * master secret. ReadHeaderInfo checks the clear fields before a stored slot is derived. Changes
 * of a version-2 header run on a copy, with the MAC computed last.
 */
#include "image_format/image_header.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "image_format/register_wipe.h"
#include "kernel/little_endian.h"
#include "korrin/protocol.h"
#include "veldra_disk/protocol.h"

namespace veldractl {
namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'D', 'R', 'A', 'H', 'D'};
constexpr size_t kVersionAt = 8;
constexpr size_t kAlgorithmAt = 10;
constexpr size_t kSealedSize = kMasterSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr size_t kWrapKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Version 1. Everything but the sealed secret and the partition type is authenticated as
// additional data, so a changed cipher or parameter fails the unlock.
constexpr size_t kV1OpsAt = 16;
constexpr size_t kV1MemAt = 20;
constexpr size_t kV1SaltAt = 24;
constexpr size_t kV1NonceAt = 40;
constexpr size_t kV1SealedAt = 64;
static_assert(kV1NonceAt + kNonceBytes == kV1SealedAt);
static_assert(kV1SaltAt + kSaltBytes == kV1NonceAt);
static_assert(kV1SealedAt + kSealedSize <= kPartitionTypeOffset);

// Version 2 (docs/veldractl.md draws it).
constexpr size_t kFlagsAt = 12;
// The ID takes 16 bytes, four slots of 100 end at 432, and a label of 48 ends at 480. These places
// are the stored format: moving one makes existing headers unreadable.
constexpr size_t kIdAt = 16;
constexpr size_t kSlotsAt = kIdAt + kImageIdSize;  // 32
constexpr size_t kSlotSize = 100;
constexpr size_t kLabelAt = kSlotsAt + kKeySlots * kSlotSize;  // 432
constexpr size_t kDataOffsetAt = kLabelAt + kLabelSize;        // 480: 0, or the volume's image offset
constexpr size_t kReservedAt = kDataOffsetAt + 4;              // 484
constexpr size_t kMacAt = kHeaderMacOffset;
constexpr size_t kMacBytes = kHeaderMacBytes;
static_assert(kReservedAt <= kPartitionTypeOffset, "the slots and label must fit before the partition type");
static_assert(kMacBytes >= crypto_generichash_BYTES_MIN);
static_assert(kHeaderPrefixSize == kSlotsAt);

// A slot: kind, lanes, two reserved bytes, passes, memory, salt, nonce, sealed master secret.
constexpr size_t kSlotKind = 0;
constexpr size_t kSlotLanes = 1;
constexpr size_t kSlotOps = 4;
constexpr size_t kSlotMem = 8;
constexpr size_t kSlotSalt = 12;
constexpr size_t kSlotNonce = kSlotSalt + kSaltBytes;     // 28
constexpr size_t kSlotSealed = kSlotNonce + kNonceBytes;  // 52
static_assert(kSlotSealed + kSealedSize == kSlotSize);

// The contexts keep the subkeys apart: key material, the first whitening block and the MAC key all
// use subkey number 1 of the same master secret, and differ through the context alone.
constexpr char kKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraKy";
constexpr char kWhiteningContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraWh";
constexpr char kMacContext[crypto_kdf_CONTEXTBYTES + 1] = "VeldraMc";

using little_endian::Get16;
using little_endian::Get32;
using little_endian::Put16;
using little_endian::Put32;

bool Initialised() { return sodium_init() >= 0; }

// The volume offsets a header may name: whole sectors after the header, within the first MiB
// (further for a sealed image, whose volume follows its tag area).
bool ValidDataOffset(uint32_t offset, int32_t algorithm)
{
    const uint32_t most = korrin::IsSealedAlgorithm(algorithm) ? veldra::kMaxSealedDataOffset : veldra::kMaxDataOffset;
    // 1000 is refused whatever the limits, as 1000 % 512 is 488.
    return offset >= kDefaultDataOffset && offset % 512 == 0 && offset <= most;
}

// Slot 2 starts at 32 + 2 * 100 = 232. The number is not checked here; callers keep it within 0 to
// kKeySlots - 1.
uint8_t* SlotAt(uint8_t* header, int slot) { return header + kSlotsAt + kSlotSize * static_cast<size_t>(slot); }
const uint8_t* SlotAt(const uint8_t* header, int slot)
{
    return header + kSlotsAt + kSlotSize * static_cast<size_t>(slot);
}

KdfParameters SlotKdf(const uint8_t* slot)
{
    return {Get32(slot + kSlotOps), Get32(slot + kSlotMem), slot[kSlotLanes]};
}

// The key that seals a slot: Argon2id (version 1.3) with the slot's passes, memory and lanes.
// libargon2 runs the lanes on threads of its own; with one lane the result is what libsodium's
// crypto_pwhash gives for the same parameters, which is how version-1 headers were sealed.
bool WrappingKey(const SlotSecret& secret, const uint8_t* salt, const KdfParameters& kdf, uint8_t key[kWrapKeyBytes])
{
    const uint32_t lanes = kdf.parallelism == 0 ? 1 : kdf.parallelism;
    bool ok = argon2id_hash_raw(kdf.opsLimit, kdf.memLimitKiB, lanes, secret.data, secret.length, salt, kSaltBytes, key,
                                kWrapKeyBytes) == ARGON2_OK;
    WipeSecretResidue();
    return ok;
}

// Additional data of a slot's seal: magic and version, the image ID, the slot's number and its
// clear fields. A slot cannot be moved to another image or position.
void SlotAd(const uint8_t* header, int slot, uint8_t ad[10 + kImageIdSize + 1 + kSlotSealed])
{
    std::memcpy(ad, header, 10);
    std::memcpy(ad + 10, header + kIdAt, kImageIdSize);
    ad[10 + kImageIdSize] = static_cast<uint8_t>(slot);
    // Kind through nonce, the 52 bytes before the sealed secret, so these must be in the slot
    // before this runs. The whole comes to 10 + 16 + 1 + 52 = 79 bytes. Flags, label and algorithm
    // are not among them, so they can change without resealing a slot; the MAC covers them.
    std::memcpy(ad + 11 + kImageIdSize, SlotAt(header, slot), kSlotSealed);
}

void Mac(const uint8_t* header, const MasterSecret& master, uint8_t out[kMacBytes])
{
    uint8_t key[crypto_generichash_KEYBYTES];
    crypto_kdf_derive_from_key(key, sizeof key, 1, kMacContext, master.bytes);
    // Covers the bytes before the partition type, so that type can change without the master
    // secret, while a change of flags, slots, label or data offset needs a new MAC.
    crypto_generichash(out, kMacBytes, header, kPartitionTypeOffset, key, sizeof key);
    sodium_memzero(key, sizeof key);
}

void FinishV2(uint8_t* header, const MasterSecret& master) { Mac(header, master, header + kMacAt); }

bool MacMatches(const uint8_t* header, const MasterSecret& master)
{
    uint8_t mac[kMacBytes];
    Mac(header, master, mac);
    // Compared in constant time, so the time taken does not show how many bytes agree.
    return sodium_memcmp(mac, header + kMacAt, kMacBytes) == 0;
}

// Fills one slot in place: clear fields, fresh salt and nonce, then the sealed secret, in that
// order since the seal authenticates what stands before it. When the derivation fails the slot is
// left half-filled; the callers pass a private copy and drop it then. The MAC is left to FinishV2.
HeaderStatus SealSlot(uint8_t* header, int slot, const MasterSecret& master, const SlotSecret& secret,
                      const KdfParameters& kdf)
{
    uint8_t* s = SlotAt(header, slot);
    std::memset(s, 0, kSlotSize);
    s[kSlotKind] = static_cast<uint8_t>(secret.kind);
    s[kSlotLanes] = static_cast<uint8_t>(kdf.parallelism);
    Put32(s + kSlotOps, kdf.opsLimit);
    Put32(s + kSlotMem, kdf.memLimitKiB);
    randombytes_buf(s + kSlotSalt, kSaltBytes);
    randombytes_buf(s + kSlotNonce, kNonceBytes);
    uint8_t key[kWrapKeyBytes];
    if (!WrappingKey(secret, s + kSlotSalt, kdf, key))
        return HeaderStatus::OutOfMemory;
    uint8_t ad[10 + kImageIdSize + 1 + kSlotSealed];
    SlotAd(header, slot, ad);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(s + kSlotSealed, &sealedLength, master.bytes, kMasterSize, ad, sizeof ad,
                                               nullptr, s + kSlotNonce, key);
    sodium_memzero(key, sizeof key);
    return HeaderStatus::Ok;
}

// Tells two failures apart: derived false means that no key could be computed, derived true with a
// false result that the secret is wrong or the authenticated bytes were changed. master is written
// only on success.
bool OpenSlot(const uint8_t* header, int slot, const SlotSecret& secret, MasterSecret* master, bool* derived)
{
    const uint8_t* s = SlotAt(header, slot);
    uint8_t key[kWrapKeyBytes];
    *derived = WrappingKey(secret, s + kSlotSalt, SlotKdf(s), key);
    if (!*derived)
        return false;
    uint8_t ad[10 + kImageIdSize + 1 + kSlotSealed];
    SlotAd(header, slot, ad);
    MasterSecret opened;
    unsigned long long length = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(opened.bytes, &length, nullptr, s + kSlotSealed, kSealedSize,
                                                        ad, sizeof ad, s + kSlotNonce, key);
    sodium_memzero(key, sizeof key);
    bool ok = rc == 0 && length == kMasterSize;
    if (ok)
        *master = opened;
    sodium_memzero(&opened, sizeof opened);
    return ok;
}

// Version 1: the header as additional data with the sealed secret and the partition type zeroed.
void V1Ad(const uint8_t* header, uint8_t* ad)
{
    // While sealing, the sealed area is still empty; while opening, it holds the ciphertext.
    // Zeroing it in the copy gives the same bytes both times. The partition type is zeroed so that
    // it can change later without a new seal.
    std::memcpy(ad, header, kHeaderSize);
    std::memset(ad + kV1SealedAt, 0, kSealedSize);
    std::memset(ad + kPartitionTypeOffset, 0, 4);
}

HeaderStatus SealV1(const MasterSecret& master, const SlotSecret& secret, int32_t algorithm, const KdfParameters& kdf,
                    uint8_t partitionType, uint8_t* header)
{
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    Put16(header + kVersionAt, 1);
    Put16(header + kAlgorithmAt, static_cast<uint16_t>(algorithm));
    Put32(header + kV1OpsAt, kdf.opsLimit);
    Put32(header + kV1MemAt, kdf.memLimitKiB);
    randombytes_buf(header + kV1SaltAt, kSaltBytes);
    randombytes_buf(header + kV1NonceAt, kNonceBytes);
    header[kPartitionTypeOffset] = partitionType;
    uint8_t key[kWrapKeyBytes];
    // The lane count is fixed at 1 because version 1 has no field for it, and ReadHeaderInfo
    // assumes 1 when the header is opened.
    if (!WrappingKey(secret, header + kV1SaltAt, {kdf.opsLimit, kdf.memLimitKiB, 1}, key))
        return HeaderStatus::OutOfMemory;
    uint8_t ad[kHeaderSize];
    V1Ad(header, ad);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(header + kV1SealedAt, &sealedLength, master.bytes, kMasterSize, ad,
                                               sizeof ad, nullptr, header + kV1NonceAt, key);
    sodium_memzero(key, sizeof key);
    return HeaderStatus::Ok;
}

HeaderStatus OpenV1(const uint8_t* header, const HeaderInfo& info, const SlotSecret& secret, const OpenOptions& options,
                    MasterSecret* master)
{
    // A version-1 header counts as having one passphrase slot, number 0. Asking for slot 1 or
    // higher, or skipping slot 0, leaves nothing to try, so the answer comes without a derivation.
    if (secret.kind != SlotKind::Passphrase || options.onlySlot > 0 || options.skipSlot == 0)
        return HeaderStatus::WrongPassphrase;
    // Checked before deriving: the parameters come from the header, and the derivation would spend
    // the time and memory they ask for.
    if (!WithinCap(info.kdf, options.cap))
        return HeaderStatus::KdfAboveCap;
    uint8_t key[kWrapKeyBytes];
    if (!WrappingKey(secret, header + kV1SaltAt, info.kdf, key))
        return HeaderStatus::OutOfMemory;
    uint8_t ad[kHeaderSize];
    V1Ad(header, ad);
    MasterSecret opened;
    unsigned long long length = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(opened.bytes, &length, nullptr, header + kV1SealedAt,
                                                        kSealedSize, ad, sizeof ad, header + kV1NonceAt, key);
    sodium_memzero(key, sizeof key);
    bool ok = rc == 0 && length == kMasterSize;
    if (ok)
        *master = opened;
    sodium_memzero(&opened, sizeof opened);
    return ok ? HeaderStatus::Ok : HeaderStatus::WrongPassphrase;
}

// Tries the slots in order until one opens, then lets the MAC decide. For version 2, master and
// slot are set only when the result is Ok.
HeaderStatus OpenAny(const uint8_t* header, const SlotSecret& secret, const OpenOptions& options, MasterSecret* master,
                     int* slot)
{
    HeaderInfo info;
    HeaderStatus status = ReadHeaderInfo(header, &info);
    if (status != HeaderStatus::Ok)
        return status;
    if (info.version == 1) {
        *slot = 0;
        return OpenV1(header, info, secret, options, master);
    }
    bool aboveCap = false;
    // One budget for all slots together, so that several costly slots cannot add up without limit.
    // With a budget of 10 and slots of work 6, 6 and 3, all within the cap, the first leaves 4,
    // the second is skipped and sets aboveCap, and the third is still tried and leaves 1.
    uint64_t budget = AttemptBudget(options.cap);
    for (int i = 0; i < kKeySlots; ++i) {
        if ((options.onlySlot >= 0 && i != options.onlySlot) || i == options.skipSlot ||
            info.slots[i].kind != secret.kind)
            continue;
        uint64_t work = KdfWork(info.slots[i].kdf);
        if (!WithinCap(info.slots[i].kdf, options.cap) || work > budget) {
            aboveCap = true;
            continue;
        }
        budget -= work;
        MasterSecret opened;
        bool derived = false;
        bool ok = OpenSlot(header, i, secret, &opened, &derived);
        // A failed derivation ends the search: going on could report a right passphrase as wrong.
        if (!derived)
            return HeaderStatus::OutOfMemory;
        if (!ok)
            continue;
        // The slot is genuine: any other change of the header shows in its MAC. The flags are
        // believed only then: a flag set by hand reads as damage, not as a re-encryption.
        bool intact = MacMatches(header, opened);
        bool usable = intact && (!(info.flags & kFlagReencrypting) || options.allowReencrypting);
        if (usable) {
            *master = opened;
            *slot = i;
        }
        sodium_memzero(&opened, sizeof opened);
        // A slot that opened settles the result, even as Damaged or Reencrypting; later slots are
        // not tried.
        return !intact ? HeaderStatus::Damaged : usable ? HeaderStatus::Ok : HeaderStatus::Reencrypting;
    }
    // A skipped slot may have been the right one, so WrongPassphrase is said only when no slot was
    // passed over for its cost.
    return aboveCap ? HeaderStatus::KdfAboveCap : HeaderStatus::WrongPassphrase;
}

// The clear fields of a header about to be changed, of version wantVersion (0: either);
// wrongVersion for the other one.
HeaderStatus InfoForChange(const uint8_t* header, uint16_t wantVersion, HeaderStatus wrongVersion, HeaderInfo* info)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    HeaderStatus status = ReadHeaderInfo(header, info);
    if (status == HeaderStatus::Ok && wantVersion != 0 && info->version != wantVersion)
        return wrongVersion;
    return status;
}

// A change of a version-2 header: checks the header and the master secret's claim on it, lets
// edit change a copy, then seals the copy with a new MAC into newHeader. header is untouched
// unless edit succeeds.
template <typename Edit>
HeaderStatus EditV2(const uint8_t* header, const MasterSecret& master, uint8_t* newHeader, Edit edit)
{
    HeaderInfo info;
    HeaderStatus status = InfoForChange(header, 2, HeaderStatus::NeedsVersion2, &info);
    if (status != HeaderStatus::Ok)
        return status;
    // The master secret must be the one this header was sealed with; a different one, or a header
    // changed since, gives Damaged.
    if (!MacMatches(header, master))
        return HeaderStatus::Damaged;
    // Because the work is done on this copy, header and newHeader may be the same buffer, and a
    // failing edit leaves newHeader as it was.
    uint8_t edited[kHeaderSize];
    std::memcpy(edited, header, kHeaderSize);
    status = edit(info, edited);
    if (status != HeaderStatus::Ok)
        return status;
    FinishV2(edited, master);
    std::memcpy(newHeader, edited, kHeaderSize);
    return HeaderStatus::Ok;
}

// A label of exactly 48 bytes fills the field and has no terminating zero there; ReadHeaderInfo
// adds one. A longer label is refused, not cut.
bool PutLabel(uint8_t* header, const char* label)
{
    size_t n = label ? std::strlen(label) : 0;
    if (n > kLabelSize)
        return false;
    // Cleared first: putting db over backup would otherwise leave dbckup.
    std::memset(header + kLabelAt, 0, kLabelSize);
    std::memcpy(header + kLabelAt, label, n);
    return true;
}

// A fresh version-2 header around an existing master secret, slot 0 sealing it.
HeaderStatus BuildV2(const MasterSecret& master, const SlotSecret& secret, int32_t algorithm, const KdfParameters& kdf,
                     const uint8_t* id, const char* label, uint32_t flags, uint8_t partitionType, uint32_t dataOffset,
                     uint8_t* header)
{
    // ReadHeaderInfo would later reject such an algorithm, cost or offset, and would pass over a
    // slot of kind Empty, leaving the master secret out of reach.
    if (!korrin::IsKnownAlgorithm(algorithm) || !ValidKdfParameters(kdf) || secret.kind == SlotKind::Empty ||
        !ValidDataOffset(dataOffset, algorithm))
        return HeaderStatus::Damaged;
    uint8_t built[kHeaderSize] = {};
    std::memcpy(built, kMagic, sizeof kMagic);
    Put16(built + kVersionAt, 2);
    Put16(built + kAlgorithmAt, static_cast<uint16_t>(algorithm));
    Put32(built + kFlagsAt, flags);
    if (id)
        std::memcpy(built + kIdAt, id, kImageIdSize);
    else
        randombytes_buf(built + kIdAt, kImageIdSize);
    if (!PutLabel(built, label))
        return HeaderStatus::LabelTooLong;
    // The field stays 0 for the default, so such headers are what they were before it existed.
    Put32(built + kDataOffsetAt, dataOffset == kDefaultDataOffset ? 0 : dataOffset);
    built[kPartitionTypeOffset] = partitionType;
    // The ID must be in place by now, as the seal authenticates it. The MAC below in turn covers
    // the sealed slot, so it follows.
    HeaderStatus status = SealSlot(built, 0, master, secret, kdf);
    if (status != HeaderStatus::Ok)
        return status;
    FinishV2(built, master);
    // Copied out at the end, so header is unchanged on any failure.
    std::memcpy(header, built, kHeaderSize);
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
        return "the image header is damaged or was changed (veldractl check IMAGE compares its two copies)";
    case HeaderStatus::WrongPassphrase:
        return "wrong passphrase, or the image header was changed";
    case HeaderStatus::OutOfMemory:
        return "not enough memory for the passphrase derivation";
    case HeaderStatus::NoRandom:
        return "no random numbers available";
    case HeaderStatus::KdfAboveCap:
        return "the key slot asks for a derivation cost above the accepted cap (use --allow-kdf-above to derive it)";
    case HeaderStatus::Reencrypting:
        return "a re-encryption of the image was interrupted (finish it with veldractl reencrypt --resume)";
    case HeaderStatus::NoFreeSlot:
        return "every key slot is in use (remove one first)";
    case HeaderStatus::NoSuchSlot:
        return "no such key slot";
    case HeaderStatus::NeedsVersion2:
        return "the image has a version-1 header (run veldractl upgrade first)";
    case HeaderStatus::LabelTooLong:
        // The 48 is kLabelSize written out, so the text has to change with it.
        return "the label is too long (at most 48 bytes)";
    }
    return "unknown header status";
}

KdfParameters MinimumKdfParameters() { return {kKdfMinOps, kKdfMinLaneMemKiB, 1}; }

// parallelism is tested for at least 1 before the division uses it. The division rounds down: 100
// KiB over 3 lanes counts as 33 each. Stored headers are held to these bounds too, so narrowing
// them would make ReadHeaderInfo report existing images as Damaged.
bool ValidKdfParameters(const KdfParameters& kdf)
{
    return kdf.opsLimit >= kKdfMinOps && kdf.opsLimit <= kKdfMaxOps && kdf.parallelism >= 1 &&
           kdf.parallelism <= kKdfMaxParallelism && kdf.memLimitKiB <= kKdfMaxMemKiB &&
           kdf.memLimitKiB / kdf.parallelism >= kKdfMinLaneMemKiB;
}

const char* SlotKindName(SlotKind kind)
{
    switch (kind) {
    case SlotKind::Empty:
        return "empty";
    case SlotKind::Passphrase:
        return "passphrase";
    case SlotKind::KeyFile:
        return "key file";
    }
    return "unknown";
}

// Read without a secret, so the flag is just what the header says, not yet confirmed by the MAC.
// Version 1 has no flags and gives false.
bool HeaderHasCopy(const uint8_t header[kHeaderSize])
{
    return std::memcmp(header, kMagic, sizeof kMagic) == 0 && Get16(header + kVersionAt) == 2 &&
           (Get32(header + kFlagsAt) & kFlagHeaderCopy) != 0;
}

// Leaves out the partition type and whatever lies between it and the MAC, so two copies that
// differ only there count as the same.
bool SameAuthenticatedHeader(const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize])
{
    return std::memcmp(a, b, kPartitionTypeOffset) == 0 &&
           std::memcmp(a + kHeaderMacOffset, b + kHeaderMacOffset, kHeaderMacBytes) == 0;
}

// Needs no secret and does not prove the header genuine: it checks that the clear fields are in
// range, so that later code can derive with them. info is untouched when the magic is missing and
// may be half-filled after the other failures.
HeaderStatus ReadHeaderInfo(const uint8_t header[kHeaderSize], HeaderInfo* info)
{
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return HeaderStatus::NotAnImageHeader;
    *info = HeaderInfo{};
    info->version = Get16(header + kVersionAt);
    if (info->version != 1 && info->version != 2)
        return HeaderStatus::UnknownVersion;
    info->algorithm = Get16(header + kAlgorithmAt);
    info->partitionType = header[kPartitionTypeOffset];
    info->dataOffset = kDefaultDataOffset;
    if (!korrin::IsKnownAlgorithm(info->algorithm))
        return HeaderStatus::Damaged;
    if (info->version == 1) {
        info->kdf = {Get32(header + kV1OpsAt), Get32(header + kV1MemAt), 1};
        // Shown as slot 0, so that callers can look at the slots of both versions alike.
        info->slots[0] = {SlotKind::Passphrase, info->kdf};
        info->usedSlots = 1;
        return ValidKdfParameters(info->kdf) ? HeaderStatus::Ok : HeaderStatus::Damaged;
    }
    info->flags = Get32(header + kFlagsAt);
    // 0 stands for the default offset, which dataOffset already holds; any other value must pass
    // the check.
    if (uint32_t offset = Get32(header + kDataOffsetAt); offset != 0) {
        if (!ValidDataOffset(offset, info->algorithm))
            return HeaderStatus::Damaged;
        info->dataOffset = offset;
    }
    std::memcpy(info->id, header + kIdAt, kImageIdSize);
    std::memcpy(info->label, header + kLabelAt, kLabelSize);
    info->label[kLabelSize] = 0;
    // A header whose last slot was removed on purpose is valid: nothing opens it any more.
    for (int i = 0; i < kKeySlots; ++i) {
        const uint8_t* s = SlotAt(header, i);
        uint8_t kind = s[kSlotKind];
        if (kind == 0)
            continue;
        if (kind != static_cast<uint8_t>(SlotKind::Passphrase) && kind != static_cast<uint8_t>(SlotKind::KeyFile))
            return HeaderStatus::Damaged;
        info->slots[i] = {static_cast<SlotKind>(kind), SlotKdf(s)};
        if (!ValidKdfParameters(info->slots[i].kdf))
            return HeaderStatus::Damaged;
        // kdf becomes that of the first used slot: with slots 1 and 3 in use it is slot 1's, and
        // usedSlots ends at 2.
        if (info->usedSlots++ == 0)
            info->kdf = info->slots[i].kdf;
    }
    return HeaderStatus::Ok;
}

// slot may be null and is set only on success. The caller then holds the plain master secret and
// has to wipe it, as UnlockHeader does.
HeaderStatus OpenMasterSecret(const uint8_t header[kHeaderSize], const SlotSecret& secret, const OpenOptions& options,
                              MasterSecret* master, int* slot)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    int opened = 0;
    HeaderStatus status = OpenAny(header, secret, options, master, &opened);
    WipeSecretResidue();  // libsodium leaves derived bytes in registers and its stack
    if (status == HeaderStatus::Ok && slot)
        *slot = opened;
    return status;
}

bool HeaderMacMatches(const uint8_t header[kHeaderSize], const MasterSecret& master)
{
    HeaderInfo info;
    return Initialised() && ReadHeaderInfo(header, &info) == HeaderStatus::Ok && info.version == 2 &&
           MacMatches(header, master);
}

void DeriveImageSecrets(const MasterSecret& master, ImageSecrets* secrets)
{
    crypto_kdf_derive_from_key(secrets->keyMaterial, kKeyMaterialSize, 1, kKeyContext, master.bytes);
    // A libsodium subkey has at most 64 bytes, so the whitening is put together from numbered
    // ones: i = 2 fills bytes 128 to 191 from subkey 3. Only whole blocks are filled, so
    // kWhiteningSize has to be a multiple of 64. Another context or numbering would give existing
    // images different secrets.
    for (uint64_t i = 0; i < kWhiteningSize / 64; ++i)
        crypto_kdf_derive_from_key(secrets->whitening + 64 * i, 64, i + 1, kWhiteningContext, master.bytes);
    WipeSecretResidue();  // the hash states of the derivation stay on the stack otherwise
}

// Makes a random master secret and seals it in slot 0 of a new version-2 header with a random ID
// and partition type 0. master is filled only on success, and wiping it is then up to the caller.
HeaderStatus CreateImageHeader(const SlotSecret& secret, int32_t algorithm, const KdfParameters& kdf, const char* label,
                               uint8_t header[kHeaderSize], MasterSecret* master, uint32_t dataOffset, bool withCopy)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    MasterSecret fresh;
    randombytes_buf(fresh.bytes, kMasterSize);
    HeaderStatus status =
        BuildV2(fresh, secret, algorithm, kdf, nullptr, label, withCopy ? kFlagHeaderCopy : 0, 0, dataOffset, header);
    if (status == HeaderStatus::Ok)
        *master = fresh;
    sodium_memzero(&fresh, sizeof fresh);
    WipeSecretResidue();
    return status;
}

HeaderStatus AddKeySlot(const uint8_t header[kHeaderSize], const MasterSecret& master, const SlotSecret& secret,
                        const KdfParameters& kdf, int slot, uint8_t newHeader[kHeaderSize], int* used)
{
    if (!ValidKdfParameters(kdf) || secret.kind == SlotKind::Empty)
        return HeaderStatus::Damaged;
    HeaderStatus status = EditV2(header, master, newHeader, [&](const HeaderInfo& info, uint8_t* edited) {
        if (slot >= kKeySlots)
            return HeaderStatus::NoSuchSlot;
        // With slot -1 and slots 0 and 1 in use, i = 2 sets slot to 2, and that ends the loop. A
        // slot given as 0 or higher skips the search.
        for (int i = 0; slot < 0 && i < kKeySlots; ++i)
            if (info.slots[i].kind == SlotKind::Empty)
                slot = i;
        // Below 0 here means that the search found none. A slot asked for by number but already in
        // use gives the same status, so none is overwritten.
        if (slot < 0 || info.slots[slot].kind != SlotKind::Empty)
            return HeaderStatus::NoFreeSlot;
        HeaderStatus sealed = SealSlot(edited, slot, master, secret, kdf);
        WipeSecretResidue();
        return sealed;
    });
    if (status == HeaderStatus::Ok && used)
        *used = slot;
    return status;
}

// Any used slot can be removed with the master secret alone, without its own passphrase, the last
// one included. Its kind byte of 0 then marks it unused.
HeaderStatus RemoveKeySlot(const uint8_t header[kHeaderSize], const MasterSecret& master, int slot,
                           uint8_t newHeader[kHeaderSize])
{
    return EditV2(header, master, newHeader, [slot](const HeaderInfo& info, uint8_t* edited) {
        if (slot < 0 || slot >= kKeySlots || info.slots[slot].kind == SlotKind::Empty)
            return HeaderStatus::NoSuchSlot;
        std::memset(SlotAt(edited, slot), 0, kSlotSize);
        return HeaderStatus::Ok;
    });
}

HeaderStatus SetLabel(const uint8_t header[kHeaderSize], const MasterSecret& master, const char* label,
                      uint8_t newHeader[kHeaderSize])
{
    return EditV2(header, master, newHeader, [label](const HeaderInfo&, uint8_t* edited) {
        return PutLabel(edited, label) ? HeaderStatus::Ok : HeaderStatus::LabelTooLong;
    });
}

HeaderStatus SetFlags(const uint8_t header[kHeaderSize], const MasterSecret& master, uint32_t flags,
                      uint8_t newHeader[kHeaderSize])
{
    return EditV2(header, master, newHeader, [flags](const HeaderInfo& info, uint8_t* edited) {
        // The copy bit is taken from the header, whatever the caller passes: flags 0 on a header
        // with a copy still leaves kFlagHeaderCopy set. SetHeaderCopy is the way to change it.
        Put32(edited + kFlagsAt, (flags & ~kFlagHeaderCopy) | (info.flags & kFlagHeaderCopy));
        return HeaderStatus::Ok;
    });
}

HeaderStatus SetHeaderCopy(const uint8_t header[kHeaderSize], const MasterSecret& master, bool present,
                           uint8_t newHeader[kHeaderSize])
{
    return EditV2(header, master, newHeader, [present](const HeaderInfo& info, uint8_t* edited) {
        Put32(edited + kFlagsAt, present ? info.flags | kFlagHeaderCopy : info.flags & ~kFlagHeaderCopy);
        return HeaderStatus::Ok;
    });
}

// Builds a version-2 header around a new master secret. The other slots are dropped, since they
// seal the old secret and their passphrases are not known here. The label, partition type and copy
// flag are kept, and so is the ID when there is one; version 1 has none.
HeaderStatus ReplaceMasterSecret(const uint8_t header[kHeaderSize], const MasterSecret& newMaster, int32_t newAlgorithm,
                                 const SlotSecret& secret, const KdfParameters& kdf, uint32_t flags,
                                 uint8_t newHeader[kHeaderSize], uint32_t dataOffset)
{
    HeaderInfo info;
    HeaderStatus status = InfoForChange(header, 0, HeaderStatus::Ok, &info);
    if (status != HeaderStatus::Ok)
        return status;
    uint8_t id[kImageIdSize];
    if (info.version == 2)
        std::memcpy(id, info.id, kImageIdSize);
    else
        randombytes_buf(id, kImageIdSize);
    const uint32_t copy = info.flags & kFlagHeaderCopy;
    // A dataOffset of 0 keeps the present one. BuildV2 checks it against the new algorithm, so an
    // offset allowed for a sealed algorithm can be refused for another.
    status = BuildV2(newMaster, secret, newAlgorithm, kdf, id, info.label, (flags & ~kFlagHeaderCopy) | copy,
                     info.partitionType, dataOffset ? dataOffset : info.dataOffset, newHeader);
    WipeSecretResidue();
    return status;
}

// Keeps the master secret, so the image's derived secrets stay the same and its data need not be
// encrypted again. Version 1 has no MAC to test master against: the caller must pass the one
// opened from this very header.
HeaderStatus UpgradeHeader(const uint8_t header[kHeaderSize], const MasterSecret& master, const SlotSecret& secret,
                           const KdfParameters& kdf, uint8_t newHeader[kHeaderSize])
{
    HeaderInfo info;
    HeaderStatus status = InfoForChange(header, 1, HeaderStatus::UnknownVersion, &info);
    if (status != HeaderStatus::Ok)
        return status;
    status = BuildV2(master, secret, info.algorithm, kdf, nullptr, "", kFlagHeaderCopy, info.partitionType,
                     kDefaultDataOffset, newHeader);
    WipeSecretResidue();
    return status;
}

HeaderStatus CreateHeader(const char* passphrase, size_t passphraseLength, int32_t algorithm, const KdfParameters& kdf,
                          uint8_t header[kHeaderSize], ImageSecrets* secrets)
{
    if (!Initialised())
        return HeaderStatus::NoRandom;
    // Version 1 cannot store a lane count, so more than one lane is refused rather than dropped.
    if (!korrin::IsKnownAlgorithm(algorithm) || !ValidKdfParameters(kdf) || kdf.parallelism != 1)
        return HeaderStatus::Damaged;
    MasterSecret master;
    randombytes_buf(master.bytes, kMasterSize);
    HeaderStatus status =
        SealV1(master, {passphrase, passphraseLength, SlotKind::Passphrase}, algorithm, kdf, 0, header);
    if (status == HeaderStatus::Ok)
        DeriveImageSecrets(master, secrets);
    sodium_memzero(&master, sizeof master);
    WipeSecretResidue();  // libsodium leaves derived bytes in registers and its stack
    return status;
}

HeaderStatus UnlockHeader(const uint8_t header[kHeaderSize], const char* passphrase, size_t passphraseLength,
                          ImageSecrets* secrets)
{
    MasterSecret master;
    HeaderStatus status =
        OpenMasterSecret(header, {passphrase, passphraseLength, SlotKind::Passphrase}, OpenOptions{}, &master, nullptr);
    if (status == HeaderStatus::Ok)
        DeriveImageSecrets(master, secrets);
    sodium_memzero(&master, sizeof master);
    return status;
}

// Changes a passphrase without changing the master secret. Version 1 is sealed afresh as a whole.
// In version 2 the slot that the old passphrase opened is emptied and filled again under the same
// number: if slot 2 opened, slot 2 gets the new passphrase and the others stay as they are.
HeaderStatus RewrapHeader(const uint8_t header[kHeaderSize], const char* oldPassphrase, size_t oldLength,
                          const char* newPassphrase, size_t newLength, const KdfParameters& kdf,
                          uint8_t newHeader[kHeaderSize])
{
    if (!ValidKdfParameters(kdf))
        return HeaderStatus::Damaged;
    MasterSecret master;
    int slot = 0;
    const SlotSecret fresh{newPassphrase, newLength, SlotKind::Passphrase};
    HeaderStatus status =
        OpenMasterSecret(header, {oldPassphrase, oldLength, SlotKind::Passphrase}, OpenOptions{}, &master, &slot);
    HeaderInfo info;
    if (status == HeaderStatus::Ok)
        status = ReadHeaderInfo(header, &info);
    if (status == HeaderStatus::Ok && info.version == 1) {
        if (kdf.parallelism != 1)
            status = HeaderStatus::Damaged;
        else
            status = SealV1(master, fresh, info.algorithm, kdf, info.partitionType, newHeader);
    } else if (status == HeaderStatus::Ok) {
        // Holds the header between the two steps. RemoveKeySlot gives it a valid MAC, which
        // AddKeySlot checks; newHeader is written only when the second step succeeds too.
        uint8_t emptied[kHeaderSize];
        status = RemoveKeySlot(header, master, slot, emptied);
        if (status == HeaderStatus::Ok)
            status = AddKeySlot(emptied, master, fresh, kdf, slot, newHeader, nullptr);
    }
    sodium_memzero(&master, sizeof master);
    WipeSecretResidue();
    return status;
}

}  // namespace veldractl
