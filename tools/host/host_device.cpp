// The host's device "\Device\VELDRAHOST": answers what the key binding table knows, to the
// user who mounted each disk and to root, and who the host process is. A built-in driver of the
// host program.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "image_changes.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "key_bindings.h"
#include "locked_memory.h"
#include "nbd_service.h"
#include "nbd_tags.h"

namespace veldrahost {
namespace {

// Both status fields must be set before IofCompleteRequest, since the request belongs to the I/O
// system afterwards; neither irp nor its buffer may be touched once this returns. The status is
// returned from the parameter for the same reason. information is the number of bytes that go back
// to the caller.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Serves create, cleanup and close alike: the device keeps no state per handle, so there is
// nothing to set up or release.
NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// A mounted image is changed only for the host's own user, or root: the header decides who
// opens the image, and the host's peers of other users may only see their own disks.
bool MayChangeImages(uint32_t uid) { return uid == 0 || uid == geteuid(); }

// Completes with STATUS_SUCCESS even when the answer holds a refusal: the outcome of the operation
// travels in the record's result and message, while the request's status tells whether the request
// was well formed. The caller must have checked that the output length holds a whole Record.
template <typename Record>
NTSTATUS Answer(PIRP irp, void* buffer, Record* answer)
{
    std::memcpy(buffer, answer, sizeof *answer);
    return Complete(irp, STATUS_SUCCESS, sizeof *answer);
}

// True means that the refusal is already written into the answer and the caller has just to send
// it; false leaves the answer untouched for the operation to fill.
template <typename Record>
bool Denied(uint32_t uid, Record* answer)
{
    if (MayChangeImages(uid))
        return false;
    answer->result = tools_common::kChangeDenied;
    std::snprintf(answer->message, sizeof answer->message,
                  "only the host's own user (uid %u) changes a mounted image; this is uid %u",
                  static_cast<unsigned>(geteuid()), static_cast<unsigned>(uid));
    return true;
}

// Handles the three image requests that Control passes on. Read and replace are recognized by code
// and whatever is left is taken as growth, so a new code added to Control's condition needs its
// own branch here. Each branch checks the lengths, copies the input out, asks Denied and then
// answers.
NTSTATUS ChangeImage(PIRP irp, ULONG code, uint32_t uid, void* buffer, ULONG inLength, ULONG outLength)
{
    if (code == tools_common::kIoctlHostReadHeader) {
        if (!buffer || inLength < sizeof(uint32_t) || outLength < sizeof(tools_common::HostHeader))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t letter;
        // Input and answer share one system buffer, so the input is copied out before Answer
        // overwrites it. The copy also spares any assumption about the buffer's alignment.
        std::memcpy(&letter, buffer, sizeof letter);
        auto answer = std::make_unique<tools_common::HostHeader>();
        // Reading the header needs the same right as changing it.
        if (!Denied(uid, answer.get()))
            ReadMountedHeader(letter, answer.get());
        return Answer(irp, buffer, answer.get());
    }
    auto answer = std::make_unique<tools_common::HostAnswer>();
    if (code == tools_common::kIoctlHostReplaceHeader) {
        if (!buffer || inLength < sizeof(tools_common::HostHeaderChange) ||
            outLength < sizeof(tools_common::HostAnswer))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto change = std::make_unique<tools_common::HostHeaderChange>();
        std::memcpy(change.get(), buffer, sizeof *change);
        if (!Denied(uid, answer.get()))
            ReplaceMountedHeader(*change, answer.get());
        return Answer(irp, buffer, answer.get());
    }
    if (!buffer || inLength < sizeof(tools_common::HostGrowth) || outLength < sizeof(tools_common::HostAnswer))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    tools_common::HostGrowth growth;
    std::memcpy(&growth, buffer, sizeof growth);
    if (!Denied(uid, answer.get()))
        GrowMountedImage(growth, answer.get());
    return Answer(irp, buffer, answer.get());
}

// Runs in the thread of the caller's request, so the current process is the caller's.
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    // The identity comes from the calling process and not from the request's data, so a client
    // cannot name another uid.
    uint32_t uid = KsGetProcessIdentity(PsGetCurrentProcess()).uid;
    if (code == tools_common::kIoctlHostMounts) {
        std::vector<tools_common::HostMountEntry> entries = VisibleMounts(uid);
        size_t bytes = entries.size() * sizeof(tools_common::HostMountEntry);
        // The list is sent whole or not at all: with three visible mounts, room for two gives
        // STATUS_BUFFER_TOO_SMALL and no entries. With no visible mount, zero bytes succeed even
        // without a buffer.
        if (bytes > outLength || (bytes && !buffer))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        if (bytes)
            std::memcpy(buffer, entries.data(), bytes);
        return Complete(irp, STATUS_SUCCESS, bytes);
    }
    if (code == tools_common::kIoctlHostRelease) {
        if (!buffer || inLength < sizeof(uint32_t) || outLength < sizeof(tools_common::HostRelease))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t letter;
        std::memcpy(&letter, buffer, sizeof letter);
        // The range is tested before the letter is narrowed to char; otherwise 0x144 would be cut
        // to 0x44 and pass for 'D'. A value out of range gets a zero record, not an error.
        tools_common::HostRelease release =
            letter < 128 ? LastRelease(static_cast<char>(letter), uid) : tools_common::HostRelease{0, 0};
        std::memcpy(buffer, &release, sizeof release);
        return Complete(irp, STATUS_SUCCESS, sizeof release);
    }
    if (code == tools_common::kIoctlHostTagNbd) {
        // Recorded by the call observer, which knows the caller's connection.
        if (!buffer || inLength < sizeof(tools_common::NbdTag))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    if (code == tools_common::kIoctlHostNbdUse) {
        if (!buffer || inLength < sizeof(uint32_t) || outLength < sizeof(tools_common::NbdUse))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t letter;
        std::memcpy(&letter, buffer, sizeof letter);
        tools_common::NbdUse use{0, 0};
        // Looking the letter up among the caller's visible mounts does two jobs: it hides other
        // users' disks, which answer {0, 0} just like a letter with no disk, and it lets only a
        // mounted letter reach the subtraction, where 'C' becomes index 2.
        for (const tools_common::HostMountEntry& e : VisibleMounts(uid))
            if (e.letter == letter)
                use = NbdUseOf(static_cast<int>(letter - 'A'));
        std::memcpy(buffer, &use, sizeof use);
        return Complete(irp, STATUS_SUCCESS, sizeof use);
    }
    if (code == tools_common::kIoctlHostServeNbd) {
        if (!buffer || inLength < sizeof(tools_common::HostNbdServe) || outLength < sizeof(tools_common::HostAnswer))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto serve = std::make_unique<tools_common::HostNbdServe>();
        std::memcpy(serve.get(), buffer, sizeof *serve);
        // The path comes from the client and may fill the whole array, so the last byte is forced
        // to zero before it is read as a C string.
        serve->socketPath[sizeof serve->socketPath - 1] = 0;
        auto answer = std::make_unique<tools_common::HostAnswer>();
        if (Denied(uid, answer.get())) {
        } else if (serve->socketPath[0] != '/') {
            // A relative path would be resolved against the host's working directory, not the
            // client's.
            answer->result = tools_common::kChangeRefused;
            std::snprintf(answer->message, sizeof answer->message, "the NBD socket's path must be absolute");
        } else {
            hostnbd::NbdServerOptions options;
            // Out-of-range counts are adjusted, not refused: 0 becomes 1 and 5000 becomes 1024.
            // The host's --nbd-max-connections option has the same limits.
            options.maxConnections = std::clamp(serve->maxConnections, 1u, 1024u);
            options.readOnly = serve->readOnly != 0;
            StartNbdService(serve->socketPath, options, answer.get());
        }
        return Answer(irp, buffer, answer.get());
    }
    if (code == tools_common::kIoctlHostNbdServed) {
        if (!buffer || outLength < sizeof(tools_common::HostNbdServe))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        auto served = std::make_unique<tools_common::HostNbdServe>();
        // A caller without the right to change images still gets success, with the record as it
        // was created and nothing filled in about the service.
        if (MayChangeImages(uid))
            ServedNbd(served.get());
        std::memcpy(buffer, served.get(), sizeof *served);
        return Complete(irp, STATUS_SUCCESS, sizeof *served);
    }
    if (code == tools_common::kIoctlHostReadHeader || code == tools_common::kIoctlHostReplaceHeader ||
        code == tools_common::kIoctlHostGrowImage)
        return ChangeImage(irp, code, uid, buffer, inLength, outLength);
    if (code == tools_common::kIoctlHostProcess) {
        if (!buffer || outLength < sizeof(tools_common::HostProcessInfo))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        // Answered for any caller, with no check of the uid.
        tools_common::HostProcessInfo info{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(geteuid()),
                                           HostMemoryLocked() ? 1u : 0u};
        std::memcpy(buffer, &info, sizeof info);
        return Complete(irp, STATUS_SUCCESS, sizeof info);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Sets the dispatch table before the device exists, so a request that reaches the device finds its
// handlers. Failure at either creation step is returned to the executive with no device left
// behind.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    UNICODE_STRING deviceName, linkName;
    RtlInitUnicodeString(&deviceName, tools_common::kHostDeviceName);
    RtlInitUnicodeString(&linkName, tools_common::kHostLinkName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        // Without its link the device would be half set up, so it is removed before the error is
        // returned.
        IoDeleteDevice(device);
        return status;
    }
    // This flag governs reads and writes; for device-control requests the transfer method is part
    // of the control code.
    device->Flags |= DO_BUFFERED_IO;
    // Cleared last, when the name, the link and the flags are in place.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StartHostDevice() { return KsStartBuiltinDriver(u"VeldraHost", Entry, nullptr); }

}  // namespace veldrahost
