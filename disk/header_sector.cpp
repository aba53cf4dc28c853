// Reads and writes of the image's 512-byte header sector at image offset 0: through the image
// handle, or as a packet sent straight to the file system for an image opened as creator.
#include "disk_extension.h"

NTSTATUS TransferHeader(PDEVICE_OBJECT device, bool direct, bool write, UCHAR* header)
{
    DiskExtension* disk = DiskOf(device);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status;
    if (direct) {
        status = SendDirect(device, {write ? UCHAR(IRP_MJ_WRITE) : UCHAR(IRP_MJ_READ), header, kHeaderBytes, 0, 0, 0},
                            &iosb);
    } else {
        LARGE_INTEGER at;
        at.QuadPart = 0;
        status = write ? ZwWriteFile(disk->ImageHandle, nullptr, nullptr, nullptr, &iosb, header, kHeaderBytes, &at,
                                     nullptr)
                       : ZwReadFile(disk->ImageHandle, nullptr, nullptr, nullptr, &iosb, header, kHeaderBytes, &at,
                                    nullptr);
    }
    if (!NT_SUCCESS(status))
        return status;
    // Only a whole header counts: a header that was not read whole is never written back.
    if (iosb.Information < kHeaderBytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}
