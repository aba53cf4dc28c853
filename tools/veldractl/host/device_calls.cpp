/*
 * Sends the crypto service its key creation and sector requests as device control calls. CreateKey
 * hands over the key material once and yields a handle; the sector functions then name the key by
 * that handle alone. They all go through Transform, which builds the request record and passes the
 * caller's buffer as the output buffer, so the data is changed in place.
 */
#include "host/device_calls.h"

#include "image_format/register_wipe.h"
#include "korrin/protocol.h"
#include "prompts/secret_memory.h"

namespace veldractl {

NTSTATUS CreateKey(const UserClient& client, UcHandle crypto, int32_t algorithm, uint32_t keyLength,
                   const uint8_t key[64], const uint8_t whitening[512], uint32_t* keyHandle)
{
    *keyHandle = 0;
    SecretBuffer memory(sizeof(korrin::CreateKeyRequest));
    if (!memory.ok())
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* record = memory.as<korrin::CreateKeyRequest>();
    korrin::FillCreateKeyRequest(record, algorithm, keyLength, key, whitening);
    // The copies went through vector registers, which a signal or a later call may save on
    // the stack.
    WipeSecretResidue();
    ULONG returned = 0;
    // The record serves as both input and output, so the reply overwrites the request and the
    // fields read below are the service's answer.
    NTSTATUS status = UcDeviceIoControl(client, crypto, korrin::kIoctlCreateKey, record, sizeof *record, record,
                                        sizeof *record, &returned);
    if (!NT_SUCCESS(status))
        return status;
    // The call can succeed while the service still refuses the key, so its own error code and a
    // zero handle are checked too; *keyHandle stays 0 on every failure.
    if (record->Header.ErrorCode != korrin::kErrorNone || record->KeyHandle == 0)
        return STATUS_UNSUCCESSFUL;
    *keyHandle = record->KeyHandle;
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS Transform(const UserClient& client, UcHandle crypto, uint32_t code, uint32_t keyHandle, uint64_t firstSector,
                   uint8_t* buffer, uint32_t length, uint32_t bufferBytes)
{
    korrin::TransformRequest request{};
    korrin::SignRequest(&request.Header);
    request.KeyHandle = keyHandle;
    // All 64 bits, as the disk driver states them for a tweaked key; the other ciphers ignore it.
    for (int i = 0; i < 8; ++i)
        request.StartValue[i] = static_cast<uint8_t>(firstSector >> (8 * i));
    // Length counts the sector bytes alone, while bufferBytes also covers what follows them in the
    // buffer for sealed keys.
    request.Length = length;
    ULONG returned = 0;
    return UcDeviceIoControl(client, crypto, code, &request, sizeof request, buffer, bufferBytes, &returned);
}

}  // namespace

NTSTATUS TransformSectors(const UserClient& client, UcHandle crypto, bool encrypt, uint32_t keyHandle,
                          uint64_t firstSector, uint8_t* data, uint32_t length)
{
    return Transform(client, crypto, encrypt ? korrin::kIoctlEncrypt : korrin::kIoctlDecrypt, keyHandle, firstSector,
                     data, length, length);
}

NTSTATUS SealSectors(const UserClient& client, UcHandle crypto, uint32_t keyHandle, uint64_t firstSector,
                     uint8_t* buffer, uint32_t length)
{
    // The caller's buffer must have room for SealBufferBytes(length) bytes, not just length.
    return Transform(client, crypto, korrin::kIoctlSeal, keyHandle, firstSector, buffer, length,
                     korrin::SealBufferBytes(length));
}

NTSTATUS UnsealSectors(const UserClient& client, UcHandle crypto, uint32_t keyHandle, uint64_t firstSector,
                       uint8_t* buffer, uint32_t length)
{
    return Transform(client, crypto, korrin::kIoctlUnseal, keyHandle, firstSector, buffer, length,
                     korrin::UnsealBufferBytes(length));
}

}  // namespace veldractl
