// The crypto service's request protocol: control codes, signatures and records, shared by the
// driver, the disk driver and user-mode tools. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korrin {

// Device-control codes: device type 0x22, METHOD_IN_DIRECT, any access.
constexpr uint32_t kIoctlProbe = 0x222001;
constexpr uint32_t kIoctlCreateKey = 0x222041;
constexpr uint32_t kIoctlTestKey = 0x222045;
constexpr uint32_t kIoctlFreeKey = 0x222049;
constexpr uint32_t kIoctlEncrypt = 0x22204D;
constexpr uint32_t kIoctlDecrypt = 0x222051;
// The authenticated transforms of sealed keys (see kAesXtsSealed): a TransformRequest whose
// output buffer holds the sectors followed by their seal records. Apart from the six codes
// above, whose neighbours stay unknown.
constexpr uint32_t kIoctlSeal = 0x222101;
constexpr uint32_t kIoctlUnseal = 0x222105;

// The eight characters that begin every request, and every reply of probe, create, test, free.
constexpr char kRequestSignature[8] = {'K', 'O', 'R', 'R', 'I', 'N', 'R', 'Q'};
constexpr char kReplySignature[8] = {'K', 'O', 'R', 'R', 'I', 'N', 'R', 'P'};

constexpr char16_t kDeviceName[] = u"\\Device\\KORRIN";
constexpr char16_t kLinkName[] = u"\\DosDevices\\KORRIN";
constexpr char16_t kUserName[] = u"\\\\.\\KORRIN";

// ErrorCode values of a reply.
constexpr uint8_t kErrorNone = 0;
constexpr uint8_t kErrorKeyNotCreated = 1;
constexpr uint8_t kErrorBadHandle = 0x10;

struct CryptoRequestHeader {
    char Signature[8];
    uint8_t ErrorCode;
    uint8_t Success;
    uint8_t ProbeFlag;
};
static_assert(sizeof(CryptoRequestHeader) == 11);

struct KeyHandleRequest {
    CryptoRequestHeader Header;
    uint8_t Reserved;
    uint32_t KeyHandle;
};
static_assert(sizeof(KeyHandleRequest) == 16 && offsetof(KeyHandleRequest, KeyHandle) == 12);

struct TransformRequest {
    CryptoRequestHeader Header;
    uint8_t Reserved;
    uint32_t KeyHandle;
    uint8_t StartValue[8];
    uint32_t Length;
};
static_assert(sizeof(TransformRequest) == 28 && offsetof(TransformRequest, StartValue) == 16 &&
              offsetof(TransformRequest, Length) == 24);

constexpr uint32_t kKeyBytes = 64;
constexpr uint32_t kWhiteningBytes = 512;

struct CreateKeyRequest {
    CryptoRequestHeader Header;
    uint8_t Reserved;
    uint32_t KeyLength;
    uint32_t KeyHandle;
    uint8_t Key[kKeyBytes];
    uint8_t Whitening[kWhiteningBytes];
    int32_t Algorithm;
};
static_assert(sizeof(CreateKeyRequest) == 600 && offsetof(CreateKeyRequest, KeyLength) == 12 &&
              offsetof(CreateKeyRequest, KeyHandle) == 16 && offsetof(CreateKeyRequest, Key) == 20 &&
              offsetof(CreateKeyRequest, Whitening) == 84 && offsetof(CreateKeyRequest, Algorithm) == 596);

// Puts the request signature at the head of a request record.
inline void SignRequest(CryptoRequestHeader* header)
{
    std::memcpy(header->Signature, kRequestSignature, sizeof kRequestSignature);
}

// Fills a create-key record in place (so a caller may keep it in memory of its choosing): the
// signature, the key length, kKeyBytes of key, kWhiteningBytes of whitening and the algorithm;
// everything else, the reply fields included, is zero.
inline void FillCreateKeyRequest(CreateKeyRequest* record, int32_t algorithm, uint32_t keyLength, const uint8_t* key,
                                 const uint8_t* whitening)
{
    std::memset(record, 0, sizeof *record);
    SignRequest(&record->Header);
    record->KeyLength = keyLength;
    std::memcpy(record->Key, key, kKeyBytes);
    std::memcpy(record->Whitening, whitening, kWhiteningBytes);
    record->Algorithm = algorithm;
}

// Algorithm numbers of create-key.
enum Algorithm : int32_t {
    kPassThrough = 0,
    kRc4 = 1,
    kAes = 2,
    kTwofish = 3,
    kBlowfish = 4,
    kTripleDes = 6,
    kXor = 7,
    // The tweaked modes (XTS, IEEE 1619): all 64 key bytes are two 256-bit keys (data key, then
    // tweak key), the whitening block is not applied, and the transform reads StartValue as the
    // 64-bit little-endian number of the request's first 512-byte sector; lengths are whole
    // sectors. A client states kTweakedKeyLength or more, so that the zero byte falls on the
    // unused whitening block.
    kAesXts = 16,
    kTwofishXts = 17,
    // The sealed modes: XTS as above for the data, and a 16-byte tag per sector under the MAC
    // key, the 32 bytes at kMacKeyOffset of the whitening block, over the sector's 64-bit
    // number, the write's 64-bit counter and its 512 bytes of ciphertext (all little-endian);
    // TagKindOf says which tag. Only the seal and unseal requests transform with them; a client
    // states a key length from kTweakedKeyLength to kMacKeyOffset + kTweakedKeyLength - 1, so
    // that the zero byte falls on the unused start of the whitening block.
    kAesXtsSealed = 32,
    kTwofishXtsSealed = 33,
    kAesXtsPolySealed = 34,
    kTwofishXtsPolySealed = 35,
};

// The tag of a sealed algorithm's sectors (cipher/sector_tag.h has their definitions).
enum TagKind : uint8_t {
    kNoTag = 0,
    kBlake2bTag = 1,  // keyed BLAKE2b-128: algorithms 32 and 33
    kPolyAesTag = 2,  // AES-256 of a Poly1305 hash: algorithms 34 and 35
};

constexpr TagKind TagKindOf(int32_t algorithm)
{
    switch (algorithm) {
    case kAesXtsSealed:
    case kTwofishXtsSealed:
        return kBlake2bTag;
    case kAesXtsPolySealed:
    case kTwofishXtsPolySealed:
        return kPolyAesTag;
    default:
        return kNoTag;
    }
}

constexpr uint32_t kTweakedKeyLength = kKeyBytes;
constexpr uint32_t kMacKeyOffset = 32;
constexpr uint32_t kMacKeyBytes = 32;
constexpr uint32_t kTagBytes = 16;

constexpr bool IsSealedAlgorithm(int32_t algorithm) { return TagKindOf(algorithm) != kNoTag; }

// The tweaked module of a sealed algorithm's data transform.
constexpr int32_t SealedDataAlgorithm(int32_t algorithm)
{
    return algorithm == kAesXtsSealed || algorithm == kAesXtsPolySealed ? kAesXts : kTwofishXts;
}

// One tag of one sector: the counter of the write it was made for (0 in a slot never written,
// which nothing verifies against) and the tag.
struct SectorSeal {
    uint64_t Counter;
    uint8_t Tag[kTagBytes];
};
static_assert(sizeof(SectorSeal) == 24);

// A sector's two slots, written alternately so that one of them always matches the stored
// sector, whatever a power cut left.
struct SectorSlots {
    SectorSeal Slot[2];
};
static_assert(sizeof(SectorSlots) == 48);

// Seal: StartValue is the 64-bit first sector, Length the bytes of n whole sectors; the output
// buffer holds the sectors, then n SectorSeal records whose counters the caller set. The
// sectors are encrypted in place and each record gets its tag.
constexpr uint32_t SealBufferBytes(uint32_t sectorBytes) { return sectorBytes + sectorBytes / 512 * 24; }
// Unseal: the output buffer holds the sectors, then n SectorSlots, then n result bytes. Each
// sector is checked against the slot with the higher counter, then the other; its result byte
// becomes the slot that verified, or kNoSlot. When every sector verified they are decrypted in
// place and the request succeeds; otherwise every sector is zeroed and the request fails with
// STATUS_DATA_CHECKSUM_ERROR.
constexpr uint8_t kNoSlot = 0xFF;
constexpr uint32_t UnsealBufferBytes(uint32_t sectorBytes) { return sectorBytes + sectorBytes / 512 * (48 + 1); }

constexpr bool IsTweakedAlgorithm(int32_t algorithm) { return algorithm == kAesXts || algorithm == kTwofishXts; }

// Every algorithm number create-key takes (5 names none).
inline constexpr Algorithm kAlgorithms[] = {
    kPassThrough, kRc4,        kAes,          kTwofish,          kBlowfish,         kTripleDes,           kXor,
    kAesXts,      kTwofishXts, kAesXtsSealed, kTwofishXtsSealed, kAesXtsPolySealed, kTwofishXtsPolySealed};

constexpr bool IsKnownAlgorithm(int32_t algorithm)
{
    for (Algorithm known : kAlgorithms)
        if (known == algorithm)
            return true;
    return false;
}

}  // namespace korrin
