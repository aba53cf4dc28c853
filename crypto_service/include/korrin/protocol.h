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
};

constexpr uint32_t kTweakedKeyLength = kKeyBytes;

constexpr bool IsTweakedAlgorithm(int32_t algorithm) { return algorithm == kAesXts || algorithm == kTwofishXts; }

// Every algorithm number create-key takes (5 names none).
inline constexpr Algorithm kAlgorithms[] = {kPassThrough, kRc4, kAes,    kTwofish,   kBlowfish,
                                            kTripleDes,   kXor, kAesXts, kTwofishXts};

constexpr bool IsKnownAlgorithm(int32_t algorithm)
{
    for (Algorithm known : kAlgorithms)
        if (known == algorithm)
            return true;
    return false;
}

}  // namespace korrin
