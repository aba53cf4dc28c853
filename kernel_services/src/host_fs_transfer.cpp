// Reads, writes, flushes and hole punching of open host files, and the hold tests put on
// transfers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_fs_internal.h"
#include "kernel/request_trace.h"

namespace kernel_services::hostfs {
namespace {

// Direct I/O takes offsets and lengths in whole sectors of this size.
constexpr LONGLONG kDirectSectorSize = 512;

// The hold on transfers, for tests.
std::mutex g_holdLock;
std::condition_variable g_holdLifted;
std::atomic<bool> g_holding{false};
ULONG g_held = 0;  // guarded by g_holdLock

void WaitWhileHeld()
{
    std::unique_lock<std::mutex> lock(g_holdLock);
    ++g_held;
    g_holdLifted.wait(lock, [] { return !g_holding.load(); });
    --g_held;
}

void* TransferAddress(PIRP irp)
{
    if (irp->MdlAddress)
        return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (irp->Flags & IRP_BUFFERED_IO)
        return irp->AssociatedIrp.SystemBuffer;
    return irp->UserBuffer;
}

// Writes the file's data (and what is needed to find them again) to the host's storage. Both
// descriptors reach the same host file, so one call covers what either wrote.
NTSTATUS Flush(PIRP irp, PFILE_OBJECT file)
{
    auto* host = static_cast<HostFile*>(file->FsContext);
    NTSTATUS status;
    if (ShouldFail(KsFaultFileFlush, 0, &status))
        return Complete(irp, status, 0);
    if (!host)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (!file->WriteAccess)
        return Complete(irp, STATUS_ACCESS_DENIED, 0);
    int result;
    do
        result = ::fdatasync(host->fd);
    while (result != 0 && errno == EINTR);
    return Complete(irp, result == 0 ? STATUS_SUCCESS : FromErrno(errno), 0);
}

// FSCTL_SET_ZERO_DATA: the range reads as zeros from now on and the host gives back the
// storage of the whole blocks inside it. A file system that cannot punch holes says so
// (STATUS_NOT_SUPPORTED) and the file is left as it was.
NTSTATUS SetZeroData(PIRP irp, PFILE_OBJECT file)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.FileSystemControl.FsControlCode != FSCTL_SET_ZERO_DATA)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    auto* host = static_cast<HostFile*>(file->FsContext);
    if (!host || stack->Parameters.FileSystemControl.InputBufferLength < sizeof(FILE_ZERO_DATA_INFORMATION) ||
        !irp->AssociatedIrp.SystemBuffer)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (!file->WriteAccess)
        return Complete(irp, STATUS_ACCESS_DENIED, 0);
    FILE_ZERO_DATA_INFORMATION range;
    std::memcpy(&range, irp->AssociatedIrp.SystemBuffer, sizeof range);
    LONGLONG from = range.FileOffset.QuadPart, to = range.BeyondFinalZero.QuadPart;
    if (from < 0 || to < from)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status;
    if (g_holding.load(std::memory_order_relaxed))
        WaitWhileHeld();
    if (ShouldFail(KsFaultFileWrite, 0, &status))
        return Complete(irp, status, 0);
    if (to == from)
        return Complete(irp, STATUS_SUCCESS, 0);
    int result;
    do
        result = ::fallocate(host->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return Complete(irp, STATUS_SUCCESS, 0);
    return Complete(irp, errno == EOPNOTSUPP ? STATUS_NOT_SUPPORTED : FromErrno(errno), 0);
}

}  // namespace

NTSTATUS Serve(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
        KsTraceRequest(irp->RequestId, "host-file", "fdatasync");
        return Flush(irp, file);
    }
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL)
        return SetZeroData(irp, file);
    bool write = stack->MajorFunction == IRP_MJ_WRITE;
    auto* host = static_cast<HostFile*>(file->FsContext);
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    KsTraceRequest(irp->RequestId, "host-file", "%s offset %lld length %u", write ? "pwrite" : "pread",
                   static_cast<long long>(offset), length);
    NTSTATUS status;
    if (g_holding.load(std::memory_order_relaxed))
        WaitWhileHeld();
    if (ShouldFail(write ? KsFaultFileWrite : KsFaultFileRead, 0, &status)) {
        return Complete(irp, status, 0);
    }
    if (!host || offset < 0) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (write ? !file->WriteAccess : !file->ReadAccess) {
        return Complete(irp, STATUS_ACCESS_DENIED, 0);
    }
    if (length == 0) {
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    auto* buffer = static_cast<char*>(TransferAddress(irp));
    if (!buffer) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Direct I/O takes sector-aligned offsets and lengths and page-aligned buffers (the host's
    // file systems ask no more); anything else goes through the cached descriptor, so alignment
    // alone never fails a transfer. A file system that refuses even those is not asked again.
    bool aligned = (reinterpret_cast<uintptr_t>(buffer) % KS_PAGE_SIZE) == 0 && offset % kDirectSectorSize == 0 &&
                   length % kDirectSectorSize == 0;
    bool direct = aligned && host->directFd >= 0 && !__atomic_load_n(&host->directRefused, __ATOMIC_RELAXED);
    int fd = direct ? host->directFd : host->fd;
    ULONG done = 0;
    status = STATUS_SUCCESS;
    while (done < length) {
        ssize_t n = write ? ::pwrite(fd, buffer + done, length - done, offset + done)
                          : ::pread(fd, buffer + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL && fd == host->directFd) {
                __atomic_store_n(&host->directRefused, true, __ATOMIC_RELAXED);
                fd = host->fd;
                continue;
            }
            status = FromErrno(errno);
            break;
        }
        if (n == 0)
            break;
        done += static_cast<ULONG>(n);
    }
    if (!write && NT_SUCCESS(status) && done == 0)
        status = STATUS_END_OF_FILE;
    return Complete(irp, status, NT_SUCCESS(status) ? done : 0);
}

}  // namespace kernel_services::hostfs

using namespace kernel_services::hostfs;

void KsHoldHostFsTransfers(bool hold)
{
    {
        std::lock_guard<std::mutex> guard(g_holdLock);
        g_holding = hold;
    }
    g_holdLifted.notify_all();
}

ULONG KsHostFsTransfersHeld()
{
    std::lock_guard<std::mutex> guard(g_holdLock);
    return g_held;
}
