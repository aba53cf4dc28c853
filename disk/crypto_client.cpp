// The client side of the crypto service: finding its device when a disk is made, and the
// encrypt and decrypt requests of a transfer, sent from the worker and awaited.
//
// A transfer goes to the crypto service as one request (or a few, for a very large one), not
// one per sector: the service cuts every request into 512-byte pieces and transforms each by
// itself with the key's whitening and session, whatever the start value, so the stored form is
// byte for byte the one that per-sector requests give, for every cipher. This takes the
// per-sector packet, buffer description, dispatch and key lookup off the data path. The start
// value carries the number of the request's first sector.
#include <cstring>

#include "disk_extension.h"
#include "kernel/request_trace.h"
#include "korrin/protocol.h"

namespace {

// The most one request carries.
constexpr ULONG kMaxRequestBytes = 1u << 20;

NTSTATUS TransformOne(PDEVICE_OBJECT device, ULONG code, void* sector, ULONG length, ULONGLONG sectorNumber,
                      const char* returnTrace, bool traceIrpFailure, ULONG bufferBytes = 0)
{
    DiskExtension* disk = DiskOf(device);
    if (!disk->CryptoDevice)
        return STATUS_DEVICE_NOT_READY;
    korrin::TransformRequest request{};
    std::memcpy(request.Header.Signature, korrin::kRequestSignature, sizeof request.Header.Signature);
    request.KeyHandle = disk->KeyHandle;
    // The low 8 bits, or all 64 on a disk that carries full sector numbers.
    const int bytes = disk->FullSectorNumbers ? 8 : 1;
    for (int i = 0; i < bytes; ++i)
        request.StartValue[i] = static_cast<uint8_t>(sectorNumber >> (8 * i));
    request.Length = length;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, disk->CryptoDevice, &request, sizeof request, sector,
                                             bufferBytes ? bufferBytes : length, FALSE, &event, &iosb);
    if (!irp) {
        if (traceIrpFailure)
            DbgPrint("Veldra::Encrypt: IRP fail\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KsTraceRequest(irp->RequestId, "crypto", "%s %u sector(s) from sector %llu",
                   code == korrin::kIoctlEncrypt ? "encrypt" : "decrypt", length / veldra::kSectorBytes,
                   static_cast<unsigned long long>(sectorNumber));
    NTSTATUS status = IofCallDriver(disk->CryptoDevice, irp);
    if (!NT_SUCCESS(status)) {
        DbgPrint(returnTrace, static_cast<unsigned>(status));
        return status;
    }
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(status)) {
        DbgPrint(returnTrace, static_cast<unsigned>(status));
        return status;
    }
    // Judged by what the call returned: the crypto service completes before it returns.
    return STATUS_SUCCESS;
}

// The whole range in requests of at most kMaxRequestBytes; the first failure ends it.
NTSTATUS Transform(PDEVICE_OBJECT device, ULONG code, void* sectors, ULONG length, ULONGLONG firstSector,
                   const char* returnTrace, bool traceIrpFailure)
{
    auto* at = static_cast<UCHAR*>(sectors);
    for (ULONG done = 0; done < length;) {
        ULONG piece = length - done < kMaxRequestBytes ? length - done : kMaxRequestBytes;
        NTSTATUS status = TransformOne(device, code, at + done, piece, firstSector + done / veldra::kSectorBytes,
                                       returnTrace, traceIrpFailure);
        if (!NT_SUCCESS(status))
            return status;
        done += piece;
    }
    return STATUS_SUCCESS;
}

}  // namespace

bool GetCO(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, korrin::kDeviceName);
    PFILE_OBJECT file;
    PDEVICE_OBJECT crypto;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &crypto);
    disk->CryptoDevice = crypto;
    DbgPrint("Veldra::GetCO(%ws): %08X. return %08X\n", korrin::kDeviceName,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(crypto)), static_cast<unsigned>(status));
    if (!NT_SUCCESS(status) || !crypto)
        return false;
    disk->CryptoFileObject = file;
    return true;
}

NTSTATUS Encrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONGLONG firstSector)
{
    return Transform(device, korrin::kIoctlEncrypt, sectors, length, firstSector, "Veldra::Encrypt: return %08X\n",
                     true);
}

// One request for the whole buffer: the disk keeps its sealed transfers within what one
// request carries.
NTSTATUS Seal(PDEVICE_OBJECT device, void* buffer, ULONG length, ULONGLONG firstSector)
{
    return TransformOne(device, korrin::kIoctlSeal, buffer, length, firstSector, "Veldra::Seal: return %08X\n", true,
                        korrin::SealBufferBytes(length));
}

NTSTATUS Unseal(PDEVICE_OBJECT device, void* buffer, ULONG length, ULONGLONG firstSector)
{
    return TransformOne(device, korrin::kIoctlUnseal, buffer, length, firstSector, "Veldra::Unseal: return %08X\n",
                        false, korrin::UnsealBufferBytes(length));
}

NTSTATUS Decrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONGLONG firstSector)
{
    return Transform(device, korrin::kIoctlDecrypt, sectors, length, firstSector, "Veldra::Decrypt: return %08X\n",
                     false);
}
