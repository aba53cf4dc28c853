// Entry of the crypto service driver: its control device and link.
#include "dispatch.h"
#include "key_handles.h"
#include "key_table.h"

namespace {

struct ControlDeviceExtension {
    PDEVICE_OBJECT DeviceObject;
    // RtlInitUnicodeString only points this at the constant kLinkName, so there is no buffer to
    // free.
    UNICODE_STRING SymbolicLinkName;
};

void Teardown(PDRIVER_OBJECT driver)
{
    DbgPrint("Korrin: Unload\n");
    PDEVICE_OBJECT device = driver->DeviceObject;
    // Null when IoCreateDevice failed, as CreateControlDevice calls this on each of its failures.
    if (!device)
        return;
    auto* extension = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
    // The link goes first, because its name is kept in the extension, which is released along with
    // the device.
    if (extension->SymbolicLinkName.Buffer)
        IoDeleteSymbolicLink(&extension->SymbolicLinkName);
    IoDeleteDevice(device);
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver)
{
    NTSTATUS status;
    try {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, korrin::kDeviceName);
        PDEVICE_OBJECT device;
        status = IoCreateDevice(driver, sizeof(ControlDeviceExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) {
            DbgPrint("Can't create device %wZ: %08X\n", &name, static_cast<unsigned>(status));
        } else {
            device->Flags |= DO_DIRECT_IO;
            device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
            auto* extension = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
            extension->DeviceObject = device;
            RtlInitUnicodeString(&extension->SymbolicLinkName, korrin::kLinkName);
            status = IoCreateSymbolicLink(&extension->SymbolicLinkName, &name);
            // While this flag is set the I/O manager refuses opens, so it is cleared only once the
            // link exists.
            if (NT_SUCCESS(status))
                device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    } catch (...) {
        // Turns an exception into a failure status, so that the teardown below runs for it too.
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("Korrin: DriverEntry fail and exit\n");
        Teardown(driver);
    }
    return status;
}

}  // namespace

DRIVER_ENTRY(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    DbgPrint("Korrin: DriverEntry\n");
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    // The list and the handle secret are set up before the device exists, since a request may use
    // both. If the secret fails there is no device to tear down.
    InitKeyList(&g_keyList);
    if (!InitKeyHandles())
        return STATUS_UNSUCCESSFUL;
    return CreateControlDevice(driver);
}
