// The image's I/O methods: how the worker reads, writes, flushes and deallocates a disk's image. The table
// of the disk is chosen when its image is opened: by handle for an image the driver opened
// itself, direct (packets sent straight to the file system) for an image opened as creator.
#pragma once

#include "kernel/ntddk.h"

// One read or write of the image.
struct ImageTransfer {
    void* buffer;
    ULONG length;
    LONGLONG imageOffset;
    UCHAR stackFlags;  // of the request being served; 0 for the driver's own requests
    ULONG key;         // likewise
};

// Each operation waits for its outcome, leaves the status and byte count in iosb and returns
// the status.
struct ImageIo {
    NTSTATUS (*Read)(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb);
    NTSTATUS (*Write)(PDEVICE_OBJECT device, const ImageTransfer& transfer, PIO_STATUS_BLOCK iosb);
    // Makes every write done so far durable in the image.
    NTSTATUS (*Flush)(PDEVICE_OBJECT device, PIO_STATUS_BLOCK iosb);
    // Gives back the storage of [imageOffset, imageOffset + length) of the image, which then
    // reads as zeros (FSCTL_SET_ZERO_DATA); the caller passes whole blocks.
    NTSTATUS (*Deallocate)(PDEVICE_OBJECT device, LONGLONG imageOffset, LONGLONG length, PIO_STATUS_BLOCK iosb);
    // Pool of a write's transfer buffer.
    POOL_TYPE WritePool;
    // The partition type lives in the disk's record, learned from the volume's first sector
    // (direct), rather than in the image header (by handle).
    bool TypeInRecord;
};

extern const ImageIo kImageByHandle;
extern const ImageIo kImageDirect;
