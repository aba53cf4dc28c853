// Driver and device objects, and loading driver modules.
#include <dlfcn.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace kernel_services {
namespace {

// Builds driver and device objects as single allocations from the object manager, links devices
// into their driver's list and runs driver entry routines. KsStartBuiltinDriver takes an entry
// point directly, while KsLoadDriver finds one in a shared module; both go through StartDriver,
// which undoes everything when the entry fails. IoCreateDevice and IoDeleteDevice keep the
// namespace and the driver's list in step. The name record is separate heap memory, freed with the
// device body or by ReleaseDeviceRecords.
struct DeviceRecord {
    std::u16string name;  // empty when unnamed
};

// Completes the request itself, so a driver that leaves a major function unset still answers its
// callers. The return value is the constant, because irp may be gone once it is completed.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The device body is followed by its volume parameter block, its bookkeeping and its extension.
struct DeviceBlock {
    // Must stay the first member: DeviceName and the delete routine cast between the device
    // pointer and the block pointer.
    DEVICE_OBJECT device;
    VPB vpb;
    DeviceRecord* record;
    // The real length is chosen at allocation; the alignment applies to the start of the driver's
    // own data.
    alignas(16) unsigned char extension[1];
};

void DeleteDeviceBody(void* body)
{
    auto* block = static_cast<DeviceBlock*>(body);
    // The record may be null here, after a failed allocation or ReleaseDeviceRecords; deleting
    // null does nothing.
    delete block->record;
}

void DeleteDriverBody(void*) {}

OBJECT_TYPE g_deviceType{"Device", DeleteDeviceBody, nullptr};
OBJECT_TYPE g_driverType{"Driver", DeleteDriverBody, nullptr};

bool HasVpb(DEVICE_TYPE type)
{
    return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_TAPE ||
           type == FILE_DEVICE_VIRTUAL_DISK;
}

std::mutex g_moduleLock;
std::vector<void*> g_modules;

}  // namespace

PDRIVER_OBJECT CreateDriverObject(const std::u16string& name)
{
    // One allocation holds the driver object, its extension and the name with its terminator, in
    // that order, so DriverName stays valid exactly as long as the object. A 10-character name
    // adds 11 WCHARs.
    size_t size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + (name.size() + 1) * sizeof(WCHAR);
    auto* driver = static_cast<DRIVER_OBJECT*>(CreateObject(&g_driverType, size));
    if (!driver)
        return nullptr;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = reinterpret_cast<DRIVER_EXTENSION*>(driver + 1);
    driver->DriverExtension->DriverObject = driver;
    auto* text = reinterpret_cast<WCHAR*>(driver->DriverExtension + 1);
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    RtlInitUnicodeString(&driver->DriverName, text);
    // Every slot gets a handler before the entry routine runs, so a driver sets just the functions
    // it supports.
    for (auto& entry : driver->MajorFunction)
        entry = InvalidDeviceRequest;
    return driver;
}

void ReleaseDeviceRecords()
{
    ForEachObject(&g_deviceType, [](void* body) {
        auto* block = static_cast<DeviceBlock*>(body);
        delete block->record;
        // Clearing the pointer prevents a second delete if the body's delete routine runs later.
        // DeviceName must not be used on the device after this.
        block->record = nullptr;
    });
}

std::u16string DeviceName(PDEVICE_OBJECT device) { return reinterpret_cast<DeviceBlock*>(device)->record->name; }

}  // namespace kernel_services

using namespace kernel_services;

POBJECT_TYPE IoDeviceObjectType = &kernel_services::g_deviceType;
POBJECT_TYPE IoDriverObjectType = &kernel_services::g_driverType;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceOut)
{
    *deviceOut = nullptr;
    std::u16string deviceName = ToU16(name);
    // Counting from the extension's offset leaves out its one-byte placeholder and the tail
    // padding, so an extension of 64 bytes adds exactly 64.
    size_t size = offsetof(DeviceBlock, extension) + extensionSize;
    auto* block = static_cast<DeviceBlock*>(CreateObject(&g_deviceType, size));
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    block->record = new (std::nothrow) DeviceRecord{deviceName};
    if (!block->record) {
        ObfDereferenceObject(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DEVICE_OBJECT* device = &block->device;
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    device->DriverObject = driver;
    device->Flags =
        DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (deviceName.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = characteristics;
    device->DeviceType = type;
    device->StackSize = 1;
    device->SectorSize = HasVpb(type) ? 512 : 0;
    device->DeviceExtension = extensionSize ? block->extension : nullptr;
    if (HasVpb(type)) {
        device->Vpb = &block->vpb;
        block->vpb.Type = IO_TYPE_VPB;
        block->vpb.Size = sizeof(VPB);
        block->vpb.RealDevice = device;
    }
    if (!deviceName.empty()) {
        // The name goes in before the device joins the driver's list, so a failure such as a taken
        // name needs only the reference dropped, and deviceOut is still null.
        NTSTATUS status = InsertName(deviceName, device);
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(block);
            return status;
        }
    }
    // Newest first, as the platform keeps the driver's list.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    *deviceOut = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device)
{
    // Copied out first, since the record can be freed by the dereference at the end.
    std::u16string name = DeviceName(device);
    if (!name.empty())
        RemoveName(name);
    PDRIVER_OBJECT driver = device->DriverObject;
    // Walking the links rather than the devices lets the head of the list be removed like any
    // other entry.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice)
        if (*p == device) {
            *p = device->NextDevice;
            break;
        }
    device->NextDevice = nullptr;
    // The memory stays while file objects still refer to the device.
    ObfDereferenceObject(device);
}

namespace {

NTSTATUS StartDriver(PCWSTR serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driverOut)
{
    std::u16string name = std::u16string(u"\\Driver\\") + serviceName;
    PDRIVER_OBJECT driver = CreateDriverObject(name);
    if (!driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = InsertName(name, driver);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(driver);
        return status;
    }
    driver->DriverInit = entry;
    std::u16string registry =
        std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + serviceName;
    // This string borrows the local buffer of registry, so a driver that wants the path after its
    // entry routine returns must copy it.
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, registry.c_str());
    status = entry(driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        // Nothing of a failed driver stays: its devices, their links and its name go too.
        while (PDEVICE_OBJECT device = driver->DeviceObject) {
            // Read before IoDeleteDevice, which may free the record. That call also unlinks the
            // head device, which is what makes this loop end.
            std::u16string deviceName = DeviceName(device);
            if (!deviceName.empty())
                RemoveLinksTo(deviceName);
            IoDeleteDevice(device);
        }
        RemoveName(name);
        ObfDereferenceObject(driver);
        return status;
    }
    *driverOut = driver;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KsStartBuiltinDriver(PCWSTR serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driverOut)
{
    PDRIVER_OBJECT driver = nullptr;
    if (driverOut)
        *driverOut = nullptr;
    // driverOut has already been cleared, so callers see null on every failure, including bad
    // parameters.
    if (!serviceName || !*serviceName || !entry)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = StartDriver(serviceName, entry, &driver);
    if (NT_SUCCESS(status) && driverOut)
        *driverOut = driver;
    return status;
}

NTSTATUS KsLoadDriver(const char* modulePath, PCWSTR serviceName, PDRIVER_OBJECT* driverOut)
{
    if (driverOut)
        *driverOut = nullptr;
    if (!modulePath || !serviceName || !*serviceName)
        return STATUS_INVALID_PARAMETER;
    // RTLD_NOW makes unresolved symbols fail here instead of at a first call inside the driver;
    // RTLD_LOCAL keeps each module's symbols, DriverEntry among them, out of the lookup for
    // others.
    void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        DbgPrint("KsLoadDriver: %s\n", dlerror());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (!entry) {
        dlclose(module);
        return STATUS_INVALID_PARAMETER;
    }
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = StartDriver(serviceName, entry, &driver);
    if (!NT_SUCCESS(status)) {
        // Unmapping comes after StartDriver has removed the driver's devices and names, whose
        // dispatch entries may point into this module.
        dlclose(module);
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(g_moduleLock);
        // The handle is kept open because the driver object now holds pointers to code in the
        // module.
        g_modules.push_back(module);
    }
    if (driverOut)
        *driverOut = driver;
    return STATUS_SUCCESS;
}
