// The records of the disk driver's devices and the routines its files share.
#pragma once

#include <atomic>

#include "kernel/ntddk.h"
#include "veldra_disk/disk_records.h"
#include "veldra_disk/protocol.h"

struct ImageIo;
struct TagCache;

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
    // Workers each new disk gets, read from the driver's parameters at entry.
    ULONG WorkersPerDisk;
};

// Most workers one disk may have, and most it gets unless told otherwise: past that many a
// disk waits on its image rather than on processors, and 26 disks would hold hundreds of
// threads.
constexpr ULONG kMaxWorkersPerDisk = 64;
constexpr ULONG kDefaultWorkersCap = 8;
// Requests of one disk that their senders' threads may serve at once (one bit each of a word).
constexpr ULONG kCallerSlots = 64;

// What a worker is serving, as far as the order of requests is concerned.
enum class RequestKind : UCHAR {
    None,  // the worker serves nothing
    Read,
    Write,    // also a trim, over the span of its ranges
    Flush,    // waits for every write that came before it
    Control,  // comes after everything before it and before everything after it
};
struct ServedRequest {
    RequestKind Kind;
    ULONGLONG Sequence;
    LONGLONG Start, End;  // volume bytes of a read or write
};

struct DiskExtension {
    UCHAR IsControlDevice;  // 0
    FAST_MUTEX NameLock;    // guards LinkName and RemovedLetter
    WCHAR RemovedLetter;
    UNICODE_STRING LinkName;
    UNICODE_STRING DeviceName;
    BOOLEAN OpenedAsCreator;
    BOOLEAN CachedImage;    // the image is opened with the host's caching (kCreateOptionCachedImage)
    BOOLEAN ReadOnlyImage;  // the disk refuses writes, so the image is opened for reading only
    BOOLEAN AllowDiscards;  // the disk takes trims (kCreateOptionAllowDiscards)
    WCHAR ImagePath[veldra::kImagePathChars];
    // Set at creation; a size change (GrowDisk) stores it under QueueLock while the intake
    // reads it without, so it is read and written through DiskSizeOf and atomic stores.
    LONGLONG DiskSize;
    ULONG DataOffset;           // image offset of the volume: 512, or what the create request gave
    BOOLEAN FullSectorNumbers;  // kCreateOptionFullSectorNumbers
    TagCache* Tags;             // a sealed disk's tag blocks (kCreateOptionIntegrity), else null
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
    BOOLEAN ImageLost;  // written by a worker, read by the intake; never cleared
    ULONG PartitionType;
    // Several workers serve one disk (a departure from one worker per disk, so that a disk is
    // not held to one processor): they take requests from the one queue, and TakeNext keeps
    // requests whose ranges overlap in arrival order.
    ULONG WorkerCount;                           // workers the disk is made with; set before the first starts
    ULONG WorkersLaunched;                       // threads created, written only by CreateDisk
    PKTHREAD WorkerThreads[kMaxWorkersPerDisk];  // referenced; null for one that could not be
    ServedRequest Served[kMaxWorkersPerDisk];    // what each worker serves, under QueueLock
    // A synchronous read, write or flush that finds the queue empty and nothing it must follow
    // in service is served by the thread that sent it (a departure from handing every request to
    // a worker: the hand-off and wake-up cost more than a small transfer). It takes one of these
    // slots, so that later requests order themselves after it as after a worker's.
    ServedRequest CallerServed[kCallerSlots];  // under QueueLock
    ULONGLONG CallerSlotsInUse;                // bit i: CallerServed[i] is in service, under QueueLock
    // Threads inside a caller-served request, under QueueLock; once StopWorker is set the last
    // one to leave sets CallersLeft, which stopping waits for before the image is closed.
    LONG CallersInside;
    KEVENT CallersLeft;
    ULONGLONG NextSequence;  // arrival number of the next queued request, under QueueLock
    // Semaphore counts taken by workers that found nothing they could start; given back when
    // a request ends, under QueueLock.
    LONG HeldBackWakeups;
    LONG WorkersStarted;  // interlocked: each worker takes its index from it
    LONG LiveWorkers;     // interlocked: the last worker to end closes the image
    // Set once the first worker has tried to open the image; the others wait for it.
    KEVENT ImageReady;
    // Set by the last worker as the last thing it does with the disk.
    KEVENT WorkerEnded;
};

// Flags read by one thread while another sets them.
inline bool ReadFlag(BOOLEAN& flag) { return std::atomic_ref<BOOLEAN>(flag).load() != 0; }
inline void SetFlag(BOOLEAN& flag) { std::atomic_ref<BOOLEAN>(flag).store(1); }

inline DiskExtension* DiskOf(PDEVICE_OBJECT device) { return static_cast<DiskExtension*>(device->DeviceExtension); }
// The control device, told apart from the disks by the first byte of its extension.
inline bool IsControlDevice(PDEVICE_OBJECT device)
{
    return static_cast<const UCHAR*>(device->DeviceExtension)[0] == 1;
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

// Disk creation. A disk gets workers threads (at least 1, at most kMaxWorkersPerDisk).
NTSTATUS CreateDisk(PDRIVER_OBJECT driver, PUNICODE_STRING linkName, PCWSTR imagePath, LONGLONG diskSize,
                    PUNICODE_STRING deviceName, ULONG keyHandle, ULONG workers, ULONG options, ULONG dataOffset,
                    PDEVICE_OBJECT* slot);
// Workers per disk: the driver's WorkersPerDisk parameter when set, else one per processor,
// at least 2 and at most kDefaultWorkersCap.
ULONG WorkersPerDisk(PUNICODE_STRING registryPath);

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
// Stops every worker of the disk and waits until all have ended; the last one closes the image.
// What is still queued is left for DrainQueue.
void StopWorkers(DiskExtension* disk);

// The order in which the workers take requests, all under QueueLock. Stamp gives a request
// its arrival number as it is queued. TakeNext removes the oldest request that may start now
// (one that no earlier request still queued or served must precede) and records it as served
// by the worker; null when there is none. EndServed clears the worker's record and returns
// the wake-ups held back meanwhile, for the caller to give to the semaphore.
void StampRequest(DiskExtension* disk, PIRP irp);
PIRP TakeNext(DiskExtension* disk, ULONG worker);
LONG EndServed(DiskExtension* disk, ULONG worker);
// Under QueueLock, for a stamped request the queue has not seen: when the queue is empty and
// the request may start now, records it as served by its sender in a free slot and returns
// true. EndCallerServed clears that slot and returns the wake-ups held back meanwhile.
bool StartInCaller(DiskExtension* disk, PIRP irp, ULONG* slot);
LONG EndCallerServed(DiskExtension* disk, ULONG slot);
// Serves a request that StartInCaller let start, in the sending thread, and ends its slot.
void ServeInCaller(PDEVICE_OBJECT device, PIRP irp, ULONG slot);
void ReportImageLoss(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);

// Trims. CheckTrimRequest refuses a trim the disk does not take or whose ranges are not
// whole sectors inside the disk, and keeps the span of the ranges in the request (TrimSpan),
// by which the queue orders it like a write; ServeTrim gives back the image blocks and
// completes the request.
NTSTATUS CheckTrimRequest(PDEVICE_OBJECT device, PIRP irp);
inline bool IsTrim(PIO_STACK_LOCATION stack)
{
    return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
           stack->Parameters.DeviceIoControl.IoControlCode == veldra::kIoctlStorageManageDataSetAttributes;
}
inline void SetTrimSpan(PIRP irp, LONGLONG start, LONGLONG end)
{
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(start);
    irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(end);
}
inline void GetTrimSpan(PIRP irp, LONGLONG* start, LONGLONG* end)
{
    *start = reinterpret_cast<LONGLONG>(irp->Tail.Overlay.DriverContext[1]);
    *end = reinterpret_cast<LONGLONG>(irp->Tail.Overlay.DriverContext[2]);
}
void ServeTrim(PDEVICE_OBJECT device, PIRP irp);

// Transfers: reads, writes and flushes of the volume, through the disk's image I/O method.
// Completes the request.
void ServeTransfer(PDEVICE_OBJECT device, PIRP irp);
// Sector number carried to the crypto service for sector i of a request at offset.
inline ULONG SectorNumber(LONGLONG offset, ULONG i)
{
    return (static_cast<ULONG>(static_cast<ULONGLONG>(offset)) + veldra::kSectorBytes * i) / veldra::kSectorBytes;
}
// The number the crypto service gets for the first sector of a request at offset: the full
// volume sector number on a disk made with kCreateOptionFullSectorNumbers, else as above.
inline ULONGLONG CryptoSectorNumber(const DiskExtension* disk, LONGLONG offset)
{
    return disk->FullSectorNumbers ? static_cast<ULONGLONG>(offset) / veldra::kSectorBytes : SectorNumber(offset, 0);
}
// The volume's length as the disk reports it: the image after its header area.
inline LONGLONG DiskSizeOf(const DiskExtension* disk)
{
    return std::atomic_ref<LONGLONG>(const_cast<LONGLONG&>(disk->DiskSize)).load(std::memory_order_acquire);
}
inline LONGLONG VolumeLength(const DiskExtension* disk) { return DiskSizeOf(disk) - disk->DataOffset; }
// The end of the range the intake accepts and the geometry covers: DiskSize on a disk with the
// 512-byte header (the long-standing bound), the volume's length on one given a larger header
// area.
inline LONGLONG VolumeLimit(const DiskExtension* disk)
{
    return disk->DataOffset == veldra::kImageHeaderBytes ? DiskSizeOf(disk) : VolumeLength(disk);
}
// Gives the disk newSize bytes of image (kIoctlSetSize): STATUS_INVALID_PARAMETER for a
// shrink or a size of part of a sector, STATUS_DEVICE_BUSY while a read or write past the present end is queued or
// served.
NTSTATUS GrowDisk(DiskExtension* disk, LONGLONG newSize);
NTSTATUS DirectCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Ends a request whose image call failed (through ReportImageLoss) or moved fewer bytes than
// asked (a shortage; a flush asks for none). Returns true when the request was completed here.
bool EndedByImage(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status, const IO_STATUS_BLOCK& iosb, ULONG length);

// Disk device-control requests.
constexpr ULONG kHeaderBytes = veldra::kSectorBytes;
// Reads or writes the whole header sector; a header moved short fails with
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS TransferHeader(PDEVICE_OBJECT device, bool write, UCHAR* header);
void ServeDiskControl(PDEVICE_OBJECT device, PIRP irp);

// Crypto service client.
// Takes a reference on the crypto service's device ("get crypto object") for the disk. The
// short name stays because the driver's trace line names the routine: "Veldra::GetCO(...)".
bool GetCO(PDEVICE_OBJECT device);
// Encrypt or decrypt length bytes (whole sectors) in place; firstSector is the sector number of
// the first of them. The crypto service's status; STATUS_DEVICE_NOT_READY without its device,
// STATUS_INSUFFICIENT_RESOURCES when no request could be built.
NTSTATUS Encrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONGLONG firstSector);
NTSTATUS Decrypt(PDEVICE_OBJECT device, void* sectors, ULONG length, ULONGLONG firstSector);
// The seal and unseal requests of a sealed disk over a buffer laid out as korrin/protocol.h
// says for length bytes of sectors.
NTSTATUS Seal(PDEVICE_OBJECT device, void* buffer, ULONG length, ULONGLONG firstSector);
NTSTATUS Unseal(PDEVICE_OBJECT device, void* buffer, ULONG length, ULONGLONG firstSector);

// Sealed disks (tag_cache.cpp, sealed_transfer.cpp).
bool NewTagCache(DiskExtension* disk);
void FreeTagCache(DiskExtension* disk);
// A read or write of a sealed disk; completes the request.
void SealedRead(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset);
void SealedWrite(PDEVICE_OBJECT device, PIRP irp, UCHAR* caller, ULONG length, LONGLONG offset);
// Writes back what a sealed disk holds and makes every write so far durable.
NTSTATUS FlushSealed(PDEVICE_OBJECT device);
