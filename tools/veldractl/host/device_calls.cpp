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
    NTSTATUS status = UcDeviceIoControl(client, crypto, korrin::kIoctlCreateKey, record, sizeof *record, record,
                                        sizeof *record, &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (record->Header.ErrorCode != korrin::kErrorNone || record->KeyHandle == 0)
        return STATUS_UNSUCCESSFUL;
    *keyHandle = record->KeyHandle;
    return STATUS_SUCCESS;
}

NTSTATUS TransformSectors(const UserClient& client, UcHandle crypto, bool encrypt, uint32_t keyHandle,
                          uint64_t firstSector, uint8_t* data, uint32_t length)
{
    korrin::TransformRequest request{};
    korrin::SignRequest(&request.Header);
    request.KeyHandle = keyHandle;
    // All 64 bits, as the disk driver states them for a tweaked key; the other ciphers ignore it.
    for (int i = 0; i < 8; ++i)
        request.StartValue[i] = static_cast<uint8_t>(firstSector >> (8 * i));
    request.Length = length;
    ULONG returned = 0;
    return UcDeviceIoControl(client, crypto, encrypt ? korrin::kIoctlEncrypt : korrin::kIoctlDecrypt, &request,
                             sizeof request, data, length, &returned);
}

}  // namespace veldractl
