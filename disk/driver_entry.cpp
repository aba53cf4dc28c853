// Entry of the disk driver: the exclusive control device, open and close, the routing of
// device-control requests, and the lookup of disks in the slot table.
#include "disk_extension.h"

namespace {

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    auto* control = static_cast<DiskControlExtension*>(device->DeviceExtension);
    NTSTATUS status = STATUS_SUCCESS;
    if (control->IsControlDevice) {
        KIRQL old = KfAcquireSpinLock(&control->ControlOpenLock);
        if (control->ControlOpen)
            status = STATUS_DEVICE_BUSY;
        else
            control->ControlOpen = TRUE;
        KfReleaseSpinLock(&control->ControlOpenLock, old);
    }
    return CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    auto* control = static_cast<DiskControlExtension*>(device->DeviceExtension);
    if (control->IsControlDevice) {
        KIRQL old = KfAcquireSpinLock(&control->ControlOpenLock);
        control->ControlOpen = FALSE;
        KfReleaseSpinLock(&control->ControlOpenLock, old);
    }
    return CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (IsControlDevice(device))
        return ManageDeviceControl(device, irp);
    return QueueDiskControl(device, irp);
}

}  // namespace

WCHAR LinkLetter(const UNICODE_STRING& link)
{
    if (!link.Buffer || link.Length < 2 * sizeof(WCHAR))
        return 0;
    return link.Buffer[link.Length / sizeof(WCHAR) - 2];
}

PDEVICE_OBJECT* FindSlot(DiskControlExtension* control, WCHAR letter, bool byRemovedLetter)
{
    for (auto& slot : control->DiskSlots) {
        if (!slot)
            continue;
        DiskExtension* disk = DiskOf(slot);
        ExAcquireFastMutex(&disk->NameLock);
        bool match = byRemovedLetter ? disk->RemovedLetter == letter
                                     : LinkLetter(disk->LinkName) != 0 && LinkLetter(disk->LinkName) == letter;
        ExReleaseFastMutex(&disk->NameLock);
        if (match)
            return &slot;
    }
    return nullptr;
}

DRIVER_ENTRY(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // The time of day of the build, with no line end.
    DbgPrint("%s", __TIME__);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    // Disks take flushes as well, queued like transfers, so that a client's flush reaches the
    // image instead of being refused (and then reported as done by a layer above).
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, veldra::kControlDeviceName);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DiskControlExtension), &name, FILE_DEVICE_UNKNOWN, 0, TRUE, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, veldra::kControlLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    auto* control = static_cast<DiskControlExtension*>(device->DeviceExtension);
    control->IsControlDevice = 1;
    KeInitializeSpinLock(&control->ControlOpenLock);
    KeInitializeEvent(&control->ControlLock, SynchronizationEvent, TRUE);
    control->WorkersPerDisk = WorkersPerDisk(registryPath);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
