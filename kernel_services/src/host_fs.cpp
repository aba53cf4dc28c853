// The host file-system driver: one device per mapped drive letter, serving creates, reads and
// writes of host files, with share access and each process's identity checked as the
// platform's file systems do. This file holds the dispatch table, the driver's start and stop,
// and the completion and status helpers the other pieces share; creates are in
// host_fs_open.cpp, share access in host_fs_share.cpp, transfers in host_fs_transfer.cpp, the
// worker queue in host_fs_queue.cpp and drive mapping in host_fs_paths.cpp.
#include <cerrno>

#include "host_fs_internal.h"

namespace kernel_services::hostfs {

NTSTATUS FromErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case EBADF:
        return STATUS_INVALID_HANDLE;
    // A network file system whose server went away.
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
        return STATUS_UNEXPECTED_NETWORK_ERROR;
    case ESTALE:
        return STATUS_FILE_FORCED_CLOSED;
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET:
    case EPIPE:
        return STATUS_VIRTUAL_CIRCUIT_CLOSED;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

namespace {

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (auto* host = static_cast<HostFile*>(file->FsContext))
        RemoveShare(host, file);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (auto* host = static_cast<HostFile*>(file->FsContext)) {
        RemoveShare(host, file);
        UntrackOpenFile(host);
        CloseDescriptors(host);
        InternalFree(host);
        file->FsContext = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

}  // namespace
}  // namespace kernel_services::hostfs

using namespace kernel_services::hostfs;

NTSTATUS kernel_services::StartHostFs()
{
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\FileSystem\\HostFs");
    SetVolumeDriver(driver);
    if (!driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchTransfer;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = DispatchTransfer;
    KsHoldHostFsTransfers(false);
    StartQueue();
    return STATUS_SUCCESS;
}

void kernel_services::StopHostFs()
{
    // Held transfers go first, so the worker can finish what is queued.
    KsHoldHostFsTransfers(false);
    StopQueue();
    ForgetVolumes();
    CloseAllOpenFiles();
}
