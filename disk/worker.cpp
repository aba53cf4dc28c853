// The worker threads of a disk: the first opens the image, then each serves requests from the
// disk's queue, one at a time, in the order TakeNext allows, until they are told to stop;
// the last to end closes the image.
#include "disk_extension.h"
#include "image_io.h"
#include "kernel/executive.h"
#include "kernel/request_trace.h"
#include "tag_cache.h"

namespace {

constexpr ULONG kImageOpenOptions =
    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS;
// A cached image keeps the host's buffering; a flush of the disk makes its data durable.
constexpr ULONG kCachedImageOpenOptions = kImageOpenOptions & ~FILE_NO_INTERMEDIATE_BUFFERING;
constexpr ACCESS_MASK kDataAccess = FILE_READ_DATA | FILE_WRITE_DATA;

// A read-only disk never writes its image, so it asks only to read it: an image on read-only
// storage, or one its user may only read, can still be served.
ACCESS_MASK ImageAccess(const DiskExtension* disk)
{
    return disk->ReadOnlyImage ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
}
ACCESS_MASK DataAccess(const DiskExtension* disk) { return disk->ReadOnlyImage ? FILE_READ_DATA : kDataAccess; }

NTSTATUS CreateImageHandle(const DiskExtension* disk, POBJECT_ATTRIBUTES attributes, HANDLE* handle)
{
    IO_STATUS_BLOCK iosb;
    return ZwCreateFile(handle, ImageAccess(disk), attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                        FILE_OPEN, disk->CachedImage ? kCachedImageOpenOptions : kImageOpenOptions, nullptr, 0);
}

// The image could be opened only in the creator's process: keep its file object and a handle
// to it in the system process, so the disk outlives that process. Runs attached to the creator.
void OpenAsCreator(DiskExtension* disk, POBJECT_ATTRIBUTES attributes)
{
    HANDLE creatorHandle;
    if (!NT_SUCCESS(CreateImageHandle(disk, attributes, &creatorHandle)))
        return;
    disk->OpenedAsCreator = TRUE;
    PVOID file;
    OBJECT_HANDLE_INFORMATION information;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(creatorHandle, DataAccess(disk), IoFileObjectType, KernelMode, &file,
                                              &information))) {
        ZwClose(creatorHandle);
        return;
    }
    KeDetachProcess();
    HANDLE systemHandle;
    NTSTATUS status = ObOpenObjectByPointer(file, information.HandleAttributes, nullptr, DataAccess(disk),
                                            IoFileObjectType, KernelMode, &systemHandle);
    KeAttachProcess(disk->CreatorProcess);
    ZwClose(creatorHandle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(file);
        return;
    }
    disk->ImageFileObject = static_cast<PFILE_OBJECT>(file);
    disk->ImageHandle = systemHandle;
    disk->Io = &kImageDirect;
    disk->ImageOpen = TRUE;
}

void OpenImage(PDEVICE_OBJECT device)
{
    DiskExtension* disk = DiskOf(device);
    WCHAR name[260];
    wcscpy16(name, u"\\DosDevices\\");
    wcscat16(name, disk->ImagePath);
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    disk->ImageOpen = FALSE;

    NTSTATUS status = CreateImageHandle(disk, &attributes, &disk->ImageHandle);
    if (NT_SUCCESS(status)) {
        disk->Io = &kImageByHandle;
        disk->ImageOpen = TRUE;
    } else if (status == STATUS_ACCESS_DENIED) {
        KeAttachProcess(disk->CreatorProcess);
        OpenAsCreator(disk, &attributes);
        KeDetachProcess();
    }
    ObfDereferenceObject(disk->CreatorProcess);
    disk->CreatorProcess = nullptr;
}

void CloseImage(DiskExtension* disk)
{
    if (!disk->ImageOpen)
        return;
    if (disk->OpenedAsCreator) {
        ObfDereferenceObject(disk->ImageFileObject);
        disk->ImageFileObject = nullptr;
    }
    ZwClose(disk->ImageHandle);
    disk->ImageHandle = nullptr;
    disk->ImageOpen = FALSE;
}

}  // namespace

void ReportImageLoss(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    if (status == STATUS_UNEXPECTED_NETWORK_ERROR || status == STATUS_FILE_FORCED_CLOSED ||
        status == STATUS_VIRTUAL_CIRCUIT_CLOSED) {
        device->Flags |= DO_VERIFY_VOLUME;
        irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
        SetFlag(DiskOf(device)->ImageLost);
        IoSetHardErrorOrVerifyDevice(irp, device);
    }
}

namespace {

void Serve(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension* disk = DiskOf(device);
    if (!disk->ImageOpen) {
        CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0, IO_NO_INCREMENT);
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    // The image transfers and crypto requests built for the request carry its id.
    bool traced = KsTracingRequests();
    ULONGLONG outer = 0;
    if (traced) [[unlikely]] {
        outer = KsExchangeThreadRequestId(irp->RequestId);
        KsTraceRequest(irp->RequestId, "worker", "serves %s", KsTracedMajorName(major));
    }
    if (IsTrim(stack))
        ServeTrim(device, irp);
    else if (major == IRP_MJ_DEVICE_CONTROL)
        ServeDiskControl(device, irp);
    else
        ServeTransfer(device, irp);
    if (traced) [[unlikely]]
        KsExchangeThreadRequestId(outer);
}

}  // namespace

namespace {

// Once the queue is closed: returns when no sender serves a request of the disk any more.
void WaitForCallers(DiskExtension* disk)
{
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    bool callersInside = disk->CallersInside != 0;
    KfReleaseSpinLock(&disk->QueueLock, old);
    if (!callersInside)
        return;
    KeWaitForSingleObject(&disk->CallersLeft, Executive, KernelMode, FALSE, nullptr);
    // The last caller set the event holding the lock; once it is ours, that caller is done.
    old = KfAcquireSpinLock(&disk->QueueLock);
    KfReleaseSpinLock(&disk->QueueLock, old);
}

}  // namespace

void DiskWorker(PVOID context)
{
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    DiskExtension* disk = DiskOf(device);
    auto worker = static_cast<ULONG>(InterlockedIncrement(&disk->WorkersStarted) - 1);
    if (worker == 0) {
        OpenImage(device);
        KeSetEvent(&disk->ImageReady, 0, FALSE);
    } else {
        KeWaitForSingleObject(&disk->ImageReady, Executive, KernelMode, FALSE, nullptr);
    }
    for (;;) {
        KeWaitForSingleObject(&disk->QueueSemaphore, Executive, KernelMode, FALSE, nullptr);
        if (ReadFlag(disk->StopWorker))
            break;
        KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
        PIRP irp = TakeNext(disk, worker);
        KfReleaseSpinLock(&disk->QueueLock, old);
        if (!irp)
            continue;
        // The routine called completes the request.
        Serve(device, irp);
        old = KfAcquireSpinLock(&disk->QueueLock);
        LONG wakeups = EndServed(disk, worker);
        KfReleaseSpinLock(&disk->QueueLock, old);
        if (wakeups)
            KeReleaseSemaphore(&disk->QueueSemaphore, 0, wakeups, FALSE);
    }
    // Each stop order is taken by one worker; the last worker out closes the image, and nothing
    // of the disk is touched after its signal. A worker may also end on a wake-up that a sender
    // gave back as it finished, while other senders still serve requests with the image: the
    // image is closed only once they have left.
    if (InterlockedDecrement(&disk->LiveWorkers) == 0) {
        WaitForCallers(disk);
        if (disk->Tags && disk->ImageOpen)
            CloseTags(device);
        CloseImage(disk);
        KeSetEvent(&disk->WorkerEnded, 0, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void ServeInCaller(PDEVICE_OBJECT device, PIRP irp, ULONG slot)
{
    DiskExtension* disk = DiskOf(device);
    // The image handle belongs to the system process, and the image is read and written as the
    // workers do it: in kernel mode.
    KsProcessScope scope;
    KsEnterProcess(PsInitialSystemProcess(), KernelMode, &scope);
    Serve(device, irp);
    KsLeaveProcess(&scope);
    // Rarely any wake-ups: only when a worker met a request that had to wait for this one. They
    // are given under the lock, so that once the last caller has left, none touches the disk.
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    if (LONG wakeups = EndCallerServed(disk, slot))
        KeReleaseSemaphore(&disk->QueueSemaphore, 0, wakeups, FALSE);
    if (--disk->CallersInside == 0 && disk->StopWorker)
        KeSetEvent(&disk->CallersLeft, 0, FALSE);
    KfReleaseSpinLock(&disk->QueueLock, old);
}

void StopWorkers(DiskExtension* disk)
{
    CloseQueue(disk);
    // The image stays open while a sender serves a request with it.
    WaitForCallers(disk);
    if (disk->WorkersLaunched == 0)
        return;
    KeReleaseSemaphore(&disk->QueueSemaphore, 0, static_cast<LONG>(disk->WorkersLaunched), FALSE);
    KeWaitForSingleObject(&disk->WorkerEnded, Executive, KernelMode, FALSE, nullptr);
    for (ULONG w = 0; w < disk->WorkerCount; ++w) {
        if (!disk->WorkerThreads[w])
            continue;
        KeWaitForSingleObject(disk->WorkerThreads[w], Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(disk->WorkerThreads[w]);
        disk->WorkerThreads[w] = nullptr;
    }
}
