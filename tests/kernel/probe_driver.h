// A small driver for executive tests: device "\Device\PROBE" (link "\DosDevices\PROBE") that
// records what each device-control packet carried and answers as told by its input.
#pragma once

#include <cstring>

#include "kernel_fixture.h"

// Records what arrives in each device-control packet and answers it at once, so that tests can
// check how the executive passes buffers. ProbeEntry creates the device and its link and routes
// create, cleanup and close to ProbeCount and device control to ProbeControl. Both report through
// globals that have no lock, so a test reads them after its request has returned. ProbeTest clears
// the record and the counters, starts the driver and opens a handle, in that order.
struct ProbeSeen {
    ULONG code = 0;
    KPROCESSOR_MODE mode = 0;
    bool hadSystemBuffer = false;
    unsigned char systemBufferStart[8] = {};
    bool hadMdl = false;
    void* mdlAddress = nullptr;  // system address of the MDL's buffer
    ULONG mdlBytes = 0;
    void* type3Input = nullptr;
    void* userBuffer = nullptr;
    ULONG inputLength = 0, outputLength = 0;
};

// The first four bytes of the input say how many bytes to report in Information; the driver
// fills its output area with 0xAB up to the output length.
inline ProbeSeen g_probeSeen;
inline int g_probeCreates = 0;
inline int g_probeCleanups = 0;
inline int g_probeCloses = 0;

// Gathers everything in a local copy and publishes it in one step near the end, so g_probeSeen
// describes the latest packet alone.
inline NTSTATUS ProbeControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ProbeSeen s;
    s.code = stack->Parameters.DeviceIoControl.IoControlCode;
    s.mode = irp->RequestorMode;
    s.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    s.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    s.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    s.userBuffer = irp->UserBuffer;
    ULONG report = 0;
    if (irp->AssociatedIrp.SystemBuffer) {
        s.hadSystemBuffer = true;
        // Copies at most 8 bytes; an input of 3 bytes copies 3 and leaves the other 5 zero.
        std::memcpy(s.systemBufferStart, irp->AssociatedIrp.SystemBuffer, s.inputLength < 8 ? s.inputLength : 8);
        // A shorter input cannot hold the count, so report stays 0.
        if (s.inputLength >= 4)
            std::memcpy(&report, irp->AssociatedIrp.SystemBuffer, 4);
    }
    switch (METHOD_FROM_CTL_CODE(s.code)) {
    case METHOD_BUFFERED:
        // Input and output share this one buffer, so the fill covers the longer of the two: input
        // 4 and output 16 fill 16 bytes. It destroys the input, which is why the count and the
        // first bytes are read before the switch.
        if (irp->AssociatedIrp.SystemBuffer)
            std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB,
                        s.outputLength > s.inputLength ? s.outputLength : s.inputLength);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // With the direct methods the MDL describes only the second buffer; the input came through
        // the system buffer and was read above.
        if (irp->MdlAddress) {
            s.hadMdl = true;
            s.mdlAddress = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
            s.mdlBytes = MmGetMdlByteCount(irp->MdlAddress);
            std::memset(s.mdlAddress, 0xAB, s.mdlBytes);
        }
        break;
    default:
        // METHOD_NEITHER brings no system buffer, so the count is read through the caller's own
        // input address.
        if (s.type3Input && s.inputLength >= 4)
            std::memcpy(&report, s.type3Input, 4);
        if (irp->UserBuffer)
            std::memset(irp->UserBuffer, 0xAB, s.outputLength);
        break;
    }
    // Stored before completion, which may let the sender go on and read it.
    g_probeSeen = s;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = report;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

inline NTSTATUS ProbeCount(PDEVICE_OBJECT, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        g_probeCreates++;
        break;
    case IRP_MJ_CLEANUP:
        g_probeCleanups++;
        break;
    case IRP_MJ_CLOSE:
        g_probeCloses++;
        break;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Read once, when ProbeEntry creates the device; a later change has no effect until the driver is
// started again.
inline bool g_probeExclusive = false;

inline NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = ProbeCount;
    driver->MajorFunction[IRP_MJ_CLEANUP] = ProbeCount;
    driver->MajorFunction[IRP_MJ_CLOSE] = ProbeCount;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProbeControl;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\PROBE");
    RtlInitUnicodeString(&link, u"\\DosDevices\\PROBE");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, g_probeExclusive, &device);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // Undoes the first step, so a failed entry does not leave a device without its link.
        IoDeleteDevice(device);
        return status;
    }
    // IoCreateDevice sets this flag; it is cleared last, once the device can be reached through
    // its link.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

class ProbeTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        g_probeSeen = {};
        // Cleared before the open below, so packets sent by that open are already in the counts
        // when a test begins.
        g_probeCreates = g_probeCleanups = g_probeCloses = 0;
        ASSERT_EQ(KsStartBuiltinDriver(u"Probe", ProbeEntry, nullptr), STATUS_SUCCESS);
        app_ = Connect();
        ASSERT_EQ(UcOpen(app_, u"\\\\.\\PROBE", GENERIC_READ | GENERIC_WRITE, 0, &handle_), STATUS_SUCCESS);
    }
    UserClient app_{};
    UcHandle handle_ = 0;
};
