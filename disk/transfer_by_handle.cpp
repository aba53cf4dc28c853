// Reads and writes of the volume through the image handle, each sector encrypted on its way
// into the image and decrypted on its way out, in a private transfer buffer.
#include <cstring>

#include "disk_extension.h"

namespace {

// Returns null when the pool cannot supply the buffer. The caller frees it with kDiskPoolTag on
// each path.
void* NewTransferBuffer(ULONG length)
{
    void* buffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, length, kDiskPoolTag);
    if (buffer)
        std::memset(buffer, 0, length);
    return buffer;
}

void Fail(PIRP irp, NTSTATUS status) { CompleteRequest(irp, status, 0, IO_NO_INCREMENT); }

// Encrypts a private copy, so the caller's buffer keeps its plain data.
void Write(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    DiskExtension* disk = DiskOf(device);
    irp->IoStatus.Information = length;
    auto* buffer = static_cast<UCHAR*>(NewTransferBuffer(length));
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(buffer, caller, length);
    // DispatchReadWrite admits only whole sectors, so a length of 4096 gives eight rounds. A
    // failure here ends the request before the image is touched.
    for (ULONG i = 0; i < length / veldra::kSectorBytes; ++i)
        if (!Encrypt(device, buffer + i * veldra::kSectorBytes, veldra::kSectorBytes, SectorNumber(offset, i))) {
            ExFreePoolWithTag(buffer, kDiskPoolTag);
            return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    // Sector numbers come from the volume offset; only the file position adds DataOffset. With a
    // DataOffset of 512, volume offset 1024 lies at 1536 in the image.
    at.QuadPart = offset + disk->DataOffset;
    // The handle is opened for synchronous I/O, so the transfer has ended on return and the buffer
    // can be freed.
    NTSTATUS status = ZwWriteFile(disk->ImageHandle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    ExFreePoolWithTag(buffer, kDiskPoolTag);
    if (!NT_SUCCESS(status)) {
        // ReportImageLoss sets the final status, perhaps a different one, but leaves completing
        // the request to the caller.
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    if (iosb.Information < length)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    CompleteRequest(irp, status, length, IO_DISK_INCREMENT);
}

void Read(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset)
{
    DiskExtension* disk = DiskOf(device);
    irp->IoStatus.Information = length;
    auto* buffer = static_cast<UCHAR*>(NewTransferBuffer(length));
    if (!buffer)
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset + disk->DataOffset;
    NTSTATUS status = ZwReadFile(disk->ImageHandle, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kDiskPoolTag);
        ReportImageLoss(device, irp, status);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    // A successful read can still be short; ending here keeps the unfilled tail from being
    // decrypted and handed over.
    if (iosb.Information < length) {
        ExFreePoolWithTag(buffer, kDiskPoolTag);
        return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    for (ULONG i = 0; i < length / veldra::kSectorBytes; ++i)
        if (!Decrypt(device, buffer + i * veldra::kSectorBytes, veldra::kSectorBytes, SectorNumber(offset, i))) {
            ExFreePoolWithTag(buffer, kDiskPoolTag);
            return Fail(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    // Copied only once every sector is decrypted, so a failed read leaves the caller's buffer
    // unchanged.
    std::memcpy(caller, buffer, length);
    ExFreePoolWithTag(buffer, kDiskPoolTag);
    CompleteRequest(irp, status, length, IO_DISK_INCREMENT);
}

}  // namespace

// Both routines have the same signature, so the compiler would not notice them swapped: write
// comes first.
void TransferByHandle(PDEVICE_OBJECT device, PIRP irp) { ServeTransfer(device, irp, Write, Read); }
