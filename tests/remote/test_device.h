// A driver for transport tests. "\Device\RTEST" answers device-control requests of every
// transfer method by changing the buffers it is given, keeps written bytes for reads, and
// has one request that waits until the test lets it go. "\Device\RLOCK" is an exclusive
// device that admits one open handle at a time.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/executive.h"
#include "kernel/ntddk.h"

namespace rtest {

inline const char16_t kTestName[] = u"\\\\.\\RTEST";
inline const char16_t kLockName[] = u"\\\\.\\RLOCK";

// Input: the Information to report (4 bytes), then the status to complete with (4 bytes).
// Buffered: the system buffer becomes i*7+1 over its whole size. Direct and neither: every
// byte of the output buffer is inverted in place.
inline ULONG MirrorCode(ULONG method) { return CTL_CODE(0x22, 0x800 + method, method, FILE_ANY_ACCESS); }
// Waits in the driver until Release().
inline const ULONG kBlockCode = CTL_CODE(0x22, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr size_t kStoreSize = 8u << 20;

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
};
inline Gate g_gate;
inline std::vector<uint8_t> g_store;
inline size_t g_storeUsed = 0;

inline void Reset()
{
    std::lock_guard<std::mutex> guard(g_gate.lock);
    g_gate.entered = 0;
    g_gate.open = false;
    g_store.assign(kStoreSize, 0);
    g_storeUsed = 0;
}

// True once n block requests have entered the driver (within 10 s).
inline bool WaitEntered(int n)
{
    std::unique_lock<std::mutex> guard(g_gate.lock);
    return g_gate.changed.wait_for(guard, std::chrono::seconds(10), [n] { return g_gate.entered >= n; });
}

inline void Release()
{
    std::lock_guard<std::mutex> guard(g_gate.lock);
    g_gate.open = true;
    g_gate.changed.notify_all();
}

inline void Invert(void* buffer, ULONG length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    for (ULONG i = 0; i < length; ++i)
        p[i] = static_cast<uint8_t>(~p[i]);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (code == kBlockCode) {
        std::unique_lock<std::mutex> guard(g_gate.lock);
        g_gate.entered++;
        g_gate.changed.notify_all();
        g_gate.changed.wait(guard, [] { return g_gate.open; });
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    ULONG method = METHOD_FROM_CTL_CODE(code);
    if (code != MirrorCode(method))
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const void* input =
        method == METHOD_NEITHER ? stack->Parameters.DeviceIoControl.Type3InputBuffer : irp->AssociatedIrp.SystemBuffer;
    uint32_t report = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (input && inLength >= 8) {
        std::memcpy(&report, input, 4);
        std::memcpy(&status, static_cast<const uint8_t*>(input) + 4, 4);
    }
    switch (method) {
    case METHOD_BUFFERED:
        if (irp->AssociatedIrp.SystemBuffer) {
            auto* p = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            for (ULONG i = 0; i < (inLength > outLength ? inLength : outLength); ++i)
                p[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (irp->MdlAddress)
            Invert(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority),
                   MmGetMdlByteCount(irp->MdlAddress));
        break;
    default:
        if (irp->UserBuffer)
            Invert(irp->UserBuffer, outLength);
        break;
    }
    return Complete(irp, status, report);
}

// Writes land in the store at their offset; reads return what lies before the highest byte
// written, and the end of file past it.
inline NTSTATUS Transfer(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (offset < 0 || static_cast<size_t>(offset) > kStoreSize)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    size_t at = static_cast<size_t>(offset);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        size_t n = length < kStoreSize - at ? length : kStoreSize - at;
        if (n)
            std::memcpy(g_store.data() + at, buffer, n);
        if (at + n > g_storeUsed)
            g_storeUsed = at + n;
        return Complete(irp, n == length ? STATUS_SUCCESS : STATUS_DISK_FULL, n);
    }
    if (at >= g_storeUsed)
        return Complete(irp, STATUS_END_OF_FILE, 0);
    size_t n = length < g_storeUsed - at ? length : g_storeUsed - at;
    if (n)
        std::memcpy(buffer, g_store.data() + at, n);
    return Complete(irp, STATUS_SUCCESS, n);
}

inline NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

inline NTSTATUS AddDevice(PDRIVER_OBJECT driver, const char16_t* name, const char16_t* link, BOOLEAN exclusive)
{
    UNICODE_STRING deviceName, linkName;
    RtlInitUnicodeString(&deviceName, name);
    RtlInitUnicodeString(&linkName, link);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, exclusive, &device);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->MajorFunction[IRP_MJ_READ] = Transfer;
    driver->MajorFunction[IRP_MJ_WRITE] = Transfer;
    NTSTATUS status = AddDevice(driver, u"\\Device\\RTEST", u"\\DosDevices\\RTEST", FALSE);
    if (NT_SUCCESS(status))
        status = AddDevice(driver, u"\\Device\\RLOCK", u"\\DosDevices\\RLOCK", TRUE);
    return status;
}

}  // namespace rtest
