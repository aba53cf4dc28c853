// Building a disk device: its names, queue, crypto service reference and worker threads, and
// taking all of it down again when a step fails.
#include <cstring>

#include "disk_extension.h"

namespace {

constexpr ACCESS_MASK kThreadAllAccess = 0x001F03FF;
constexpr KPRIORITY kWorkerPriority = 16;

// Gives the name a zero-filled buffer of its own and copies source into it.
bool CopyName(UNICODE_STRING* name, const UNICODE_STRING* source)
{
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kNameBufferBytes, kDiskPoolTag));
    if (!buffer)
        return false;
    std::memset(buffer, 0, kNameBufferBytes);
    name->Buffer = buffer;
    name->Length = kNameBufferBytes;
    name->MaximumLength = kNameBufferBytes;
    RtlCopyUnicodeString(name, source);
    return true;
}

void FreeName(UNICODE_STRING* name)
{
    if (name->Buffer)
        ExFreePoolWithTag(name->Buffer, kDiskPoolTag);
    name->Buffer = nullptr;
}

// Undoes what the steps so far made. A request that reached the device through its link in
// the meantime is completed, not left queued.
void CleanUp(PDEVICE_OBJECT device, PUNICODE_STRING linkName, bool linkMade, bool workerRan, PDEVICE_OBJECT* slot)
{
    DiskExtension* disk = DiskOf(device);
    if (linkMade)
        IoDeleteSymbolicLink(linkName);
    CloseQueue(disk);
    DrainQueue(disk, STATUS_DEVICE_NOT_READY);
    FreeName(&disk->LinkName);
    FreeName(&disk->DeviceName);
    if (disk->CryptoFileObject) {
        ObfDereferenceObject(disk->CryptoFileObject);
        disk->CryptoFileObject = nullptr;
    }
    FreeTagCache(disk);
    // A worker that ran has released the creator process in OpenImage.
    if (!workerRan && disk->CreatorProcess) {
        ObfDereferenceObject(disk->CreatorProcess);
        disk->CreatorProcess = nullptr;
    }
    IoDeleteDevice(device);
    *slot = nullptr;
}

// Creates the disk's worker threads; each is referenced, its handle closed. Stops at the first
// thread that cannot be had or referenced and returns that status; the ones started so far run.
NTSTATUS StartWorkers(PDEVICE_OBJECT device, ULONG workers)
{
    DiskExtension* disk = DiskOf(device);
    disk->WorkerCount = workers < 1 ? 1 : workers > kMaxWorkersPerDisk ? kMaxWorkersPerDisk : workers;
    // A kernel handle, so that the creating application cannot close it under us.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    for (ULONG w = 0; w < disk->WorkerCount; ++w) {
        // Counted before it exists, so that no worker can think itself the last while more start.
        InterlockedIncrement(&disk->LiveWorkers);
        HANDLE thread;
        NTSTATUS status =
            PsCreateSystemThread(&thread, kThreadAllAccess, &attributes, nullptr, nullptr, DiskWorker, device);
        if (!NT_SUCCESS(status)) {
            InterlockedDecrement(&disk->LiveWorkers);
            return status;
        }
        disk->WorkersLaunched++;
        PVOID object;
        status = ObReferenceObjectByHandle(thread, kThreadAllAccess, nullptr, KernelMode, &object, nullptr);
        ZwClose(thread);
        if (!NT_SUCCESS(status))
            return status;
        disk->WorkerThreads[w] = static_cast<PKTHREAD>(object);
        // Disk requests are served before ordinary work of the system.
        KeSetPriorityThread(disk->WorkerThreads[w], kWorkerPriority);
    }
    return STATUS_SUCCESS;
}

}  // namespace

ULONG WorkersPerDisk(PUNICODE_STRING registryPath)
{
    // The driver's parameters live in the "Parameters" key below its service key.
    constexpr WCHAR kParameters[] = u"\\Parameters";
    WCHAR key[260];
    ULONG workers;
    size_t chars = registryPath && registryPath->Buffer ? registryPath->Length / sizeof(WCHAR) : 0;
    if (chars && chars + sizeof kParameters / sizeof(WCHAR) <= sizeof key / sizeof(WCHAR)) {
        std::memcpy(key, registryPath->Buffer, chars * sizeof(WCHAR));
        std::memcpy(key + chars, kParameters, sizeof kParameters);
        UNICODE_STRING parameters;
        RtlInitUnicodeString(&parameters, key);
        if (NT_SUCCESS(RtlQueryRegistryUlong(&parameters, u"WorkersPerDisk", &workers)) && workers)
            return workers > kMaxWorkersPerDisk ? kMaxWorkersPerDisk : workers;
    }
    ULONG processors = KeQueryActiveProcessorCount(nullptr);
    return processors < 2 ? 2 : processors > kDefaultWorkersCap ? kDefaultWorkersCap : processors;
}

NTSTATUS CreateDisk(PDRIVER_OBJECT driver, PUNICODE_STRING linkName, PCWSTR imagePath, LONGLONG diskSize,
                    PUNICODE_STRING deviceName, ULONG keyHandle, ULONG workers, ULONG options, ULONG dataOffset,
                    PDEVICE_OBJECT* slot)
{
    PDEVICE_OBJECT device;
    // A read-only disk is one before anything can reach it; the intake refuses its writes.
    ULONG characteristics =
        FILE_VIRTUAL_VOLUME | ((options & veldra::kCreateOptionReadOnly) ? FILE_READ_ONLY_DEVICE : 0);
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DiskExtension), deviceName, FILE_DEVICE_DISK, characteristics, FALSE, &device);
    if (!NT_SUCCESS(status))
        return STATUS_UNSUCCESSFUL;
    *slot = device;
    DiskExtension* disk = DiskOf(device);
    disk->LinkName.Buffer = nullptr;
    disk->DeviceName.Buffer = nullptr;
    disk->CreatorProcess = IoGetCurrentProcess();
    ObfReferenceObject(disk->CreatorProcess);
    // The queue is ready before the link exists, so a request that comes through the link early
    // finds a list to wait in (and is completed by the clean-up if creation fails).
    InitializeListHead(&disk->QueueHead);
    KeInitializeSpinLock(&disk->QueueLock);
    KeInitializeSemaphore(&disk->QueueSemaphore, 0, 0x7FFFFFFF);
    KeInitializeEvent(&disk->WorkerEnded, NotificationEvent, FALSE);
    KeInitializeEvent(&disk->ImageReady, NotificationEvent, FALSE);
    KeInitializeEvent(&disk->CallersLeft, NotificationEvent, FALSE);
    disk->CallerSlotsInUse = 0;
    disk->CallersInside = 0;
    disk->StopWorker = FALSE;
    disk->IsControlDevice = 0;

    status = IoCreateSymbolicLink(linkName, deviceName);
    if (!NT_SUCCESS(status)) {
        CleanUp(device, linkName, false, false, slot);
        return status;
    }
    if (!CopyName(&disk->LinkName, linkName) || !CopyName(&disk->DeviceName, deviceName)) {
        CleanUp(device, linkName, true, false, slot);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->Flags |= DO_DIRECT_IO;
    if (!GetCO(device)) {
        CleanUp(device, linkName, true, false, slot);
        return STATUS_UNSUCCESSFUL;
    }

    ExInitializeFastMutex(&disk->NameLock);
    ExAcquireFastMutex(&disk->NameLock);
    disk->DiskSize = diskSize;
    disk->DataOffset = dataOffset;
    disk->FullSectorNumbers = (options & veldra::kCreateOptionFullSectorNumbers) != 0;
    disk->Tags = nullptr;
    disk->RemovedLetter = 0;
    disk->ImageOpen = FALSE;
    disk->OpenedAsCreator = FALSE;
    disk->ImageLost = FALSE;
    std::memset(disk->ImagePath, 0, sizeof disk->ImagePath);
    wcscpy16(disk->ImagePath, imagePath);
    device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
    disk->KeyHandle = keyHandle;
    disk->CachedImage = (options & veldra::kCreateOptionCachedImage) != 0;
    disk->ReadOnlyImage = (options & veldra::kCreateOptionReadOnly) != 0;
    disk->AllowDiscards = (options & veldra::kCreateOptionAllowDiscards) != 0;
    DbgPrint("Veldra::CreateDisk: CO: %08X KH: %08X\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(disk->CryptoDevice)), keyHandle);
    ExReleaseFastMutex(&disk->NameLock);
    if ((options & veldra::kCreateOptionIntegrity) && !NewTagCache(disk)) {
        CleanUp(device, linkName, true, false, slot);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = StartWorkers(device, workers);
    if (!NT_SUCCESS(status)) {
        // Stop the workers that started and let them end before their device goes.
        StopWorkers(disk);
        CleanUp(device, linkName, true, disk->WorkersLaunched != 0, slot);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
