// Reads and writes of the image's 512-byte header sector at image offset 0, through the disk's
// image I/O method.
#include "disk_extension.h"
#include "image_io.h"

NTSTATUS TransferHeader(PDEVICE_OBJECT device, bool write, UCHAR* header)
{
    const ImageIo* io = DiskOf(device)->Io;
    IO_STATUS_BLOCK iosb;
    ImageTransfer transfer{header, kHeaderBytes, 0, 0, 0};
    NTSTATUS status = write ? io->Write(device, transfer, &iosb) : io->Read(device, transfer, &iosb);
    if (!NT_SUCCESS(status))
        return status;
    // Only a whole header counts: a header that was not read whole is never written back.
    if (iosb.Information < kHeaderBytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}
