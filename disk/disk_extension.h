// The records of the disk driver's devices and the routines its files share.
#pragma once

#include <atomic>

#include "kernel/ntddk.h"
#include "veldra_disk/protocol.h"

struct ImageIo;

constexpr ULONG kDiskPoolTag = PoolTag("Ddk ");
constexpr int kDiskSlotCount = 26;
// Bytes of each name buffer of a disk.
constexpr USHORT kNameBufferBytes = 520;

// Both extensions begin with IsControlDevice, so a dispatch routine tells them apart by it.
struct DiskControlExtension {
    UCHAR IsControlDevice;  // 1
    PDEVICE_OBJECT DiskSlots[kDiskSlotCount];
    BOOLEAN ControlOpen;
    KSPIN_LOCK ControlOpenLock;
    // Control requests run one at a time under this lock (a synchronisation event, signalled
    // when free). No worker thread takes it.
    KEVENT ControlLock;
};

struct DiskExtension {
    UCHAR IsControlDevice;  // 0
    FAST_MUTEX NameLock;    // guards LinkName and RemovedLetter
    WCHAR RemovedLetter;
    UNICODE_STRING LinkName;
    UNICODE_STRING DeviceName;
    BOOLEAN OpenedAsCreator;
    BOOLEAN CachedImage;  // the image is opened with the host's caching (kCreateOptionCachedImage)
    WCHAR ImagePath[veldra::kImagePathChars];
    LONGLONG DiskSize;
    ULONG DataOffset;
    ULONG KeyHandle;
    BOOLEAN ImageOpen;
    PDEVICE_OBJECT CryptoDevice;
    PFILE_OBJECT CryptoFileObject;
    PEPROCESS CreatorProcess;
    PFILE_OBJECT ImageFileObject;
    HANDLE ImageHandle;
    const ImageIo* Io;  // how the image is read, written and flushed; set when it is opened
    LIST_ENTRY QueueHead;
    KSPIN_LOCK QueueLock;
    BOOLEAN StopWorker;  // set under QueueLock; once set the intake queues nothing more
    KSEMAPHORE QueueSemaphore;
    PKTHREAD WorkerThread;
    BOOLEAN ImageLost;  // written by the worker, read by the intake; never cleared
    ULONG PartitionType;
    // Set by the worker as the last thing it does, for a worker that could not be referenced.
    KEVENT WorkerEnded;
};

// Flags read by one thread while another sets them.
inline bool ReadFlag(BOOLEAN& flag) { return std::atomic_ref<BOOLEAN>(flag).load() != 0; }
inline void SetFlag(BOOLEAN& flag) { std::atomic_ref<BOOLEAN>(flag).store(1); }

inline DiskExtension* DiskOf(PDEVICE_OBJECT device)
{
    return static_cast<DiskExtension*>(device->DeviceExtension);
}

inline NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, boost);
    return status;
}

// Entry and slots.
PDEVICE_OBJECT* FindSlot(DiskControlExtension* control, WCHAR letter, bool byRemovedLetter);
// The drive letter of a link name "\DosDevices\X:", or 0 when the name is too short to hold one.
WCHAR LinkLetter(const UNICODE_STRING& link);

// Control requests.
NTSTATUS ManageDeviceControl(PDEVICE_OBJECT control, PIRP irp);

// Disk creation.
NTSTATUS CreateDisk(PDRIVER_OBJECT driver, PUNICODE_STRING linkName, PCWSTR imagePath, LONGLONG diskSize,
                    PUNICODE_STRING deviceName, ULONG keyHandle, ULONG options, PDEVICE_OBJECT* slot);

// Intake and queue.
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS QueueDiskControl(PDEVICE_OBJECT device, PIRP irp);
// A flush is queued like a transfer, so it is served after every request queued before it.
NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp);
// Makes the intake refuse every request from now on.
void CloseQueue(DiskExtension* disk);
// Completes every request still queued with the status.
void DrainQueue(DiskExtension* disk, NTSTATUS status);

// Worker and image.
void DiskWorker(PVOID context);
void ReportImageLoss(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);

// Transfers: reads, writes and flushes of the volume, and the verify request, through the
// disk's image I/O method. Completes the request.
void ServeTransfer(PDEVICE_OBJECT device, PIRP irp);
// Sector number carried to the crypto service for sector i of a request at offset.
inline ULONG SectorNumber(LONGLONG offset, ULONG i)
{
    return (static_cast<ULONG>(static_cast<ULONGLONG>(offset)) + veldra::kSectorBytes * i) / veldra::kSectorBytes;
}
NTSTATUS DirectCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Disk device-control requests.
constexpr ULONG kHeaderBytes = veldra::kSectorBytes;
// Reads or writes the whole header sector; a header moved short fails with
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS TransferHeader(PDEVICE_OBJECT device, bool write, UCHAR* header);
void ServeDiskControl(PDEVICE_OBJECT device, PIRP irp);

// Crypto service client.
bool GetCO(PDEVICE_OBJECT device);
// Encrypt or decrypt length bytes (whole sectors) in place; firstSector is the sector number of
// the first of them.
bool Encrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONG firstSector);
bool Decrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONG firstSector);
