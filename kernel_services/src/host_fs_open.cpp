// Creates on a mapped drive: the disposition and options checked against what is on the host and
// the caller's identity, turned into open flags, and the host file opened with share access
// settled first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_fs_internal.h"

namespace kernel_services::hostfs {
namespace {

// A mode's owner, group and other classes each hold read, write and search bits with the values
// of R_OK, W_OK and X_OK; the owner's class sits highest.
constexpr int kOwnerClassShift = 6;
constexpr int kGroupClassShift = 3;

// Files a create makes may be read and written by all, less the process's umask.
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

struct CreateRequest {
    ULONG disposition;
    ULONG options;
    ACCESS_MASK access;
    std::string path;
    KsIdentity identity;
    bool exists;
    struct stat st;  // of the existing file
};

// want is a mask of R_OK, W_OK and X_OK, checked against the owner, group or other bits of the
// file's mode for the identity (root may do anything).
bool Permits(const struct stat& st, const KsIdentity& id, int want)
{
    if (id.uid == 0)
        return true;
    int bits = st.st_uid == id.uid   ? (st.st_mode >> kOwnerClassShift)
               : st.st_gid == id.gid ? (st.st_mode >> kGroupClassShift)
                                     : st.st_mode;
    return (bits & want) == want;
}

NTSTATUS ReadRequest(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack, CreateRequest* request)
{
    auto* volume = static_cast<VolumeExtension*>(device->DeviceExtension);
    request->disposition = stack->Parameters.Create.Options >> kCreateDispositionShift;
    request->options = stack->Parameters.Create.Options & kCreateOptionsMask;
    request->access = stack->Parameters.Create.SecurityContext->DesiredAccess;
    NTSTATUS status = HostPath(volume, ToU16(&stack->FileObject->FileName), &request->path);
    if (!NT_SUCCESS(status))
        return status;
    request->identity = IoGetCurrentProcess()->identity;
    return STATUS_SUCCESS;
}

// A missing file may be made when its directory exists and the caller may add entries to it.
NTSTATUS CheckNewEntry(const CreateRequest& request)
{
    struct stat parent;
    if (::stat(ParentDirectory(request.path).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (request.disposition == FILE_OPEN || request.disposition == FILE_OVERWRITE)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Making an entry in a directory takes writing it and searching it.
    if (!Permits(parent, request.identity, W_OK | X_OK))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// An existing file must be of the kind the options ask for, and the caller may read it for a
// read and write it for a write or a disposition that empties it.
NTSTATUS CheckExistingFile(const CreateRequest& request)
{
    if (request.disposition == FILE_CREATE)
        return STATUS_OBJECT_NAME_COLLISION;
    bool directory = S_ISDIR(request.st.st_mode);
    if (directory && (request.options & FILE_NON_DIRECTORY_FILE))
        return STATUS_FILE_IS_A_DIRECTORY;
    if (!directory && (request.options & FILE_DIRECTORY_FILE))
        return STATUS_NOT_A_DIRECTORY;
    ACCESS_MASK access = request.access;
    bool emptied = request.disposition >= FILE_OVERWRITE || request.disposition == FILE_SUPERSEDE;
    int want = ((access & (FILE_READ_DATA | FILE_EXECUTE)) ? R_OK : 0) |
               ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || emptied ? W_OK : 0);
    if (!Permits(request.st, request.identity, want))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

NTSTATUS CheckTarget(CreateRequest* request)
{
    request->exists = ::stat(request->path.c_str(), &request->st) == 0;
    if (!request->exists && errno != ENOENT)
        return FromErrno(errno);
    return request->exists ? CheckExistingFile(*request) : CheckNewEntry(*request);
}

// The open(2) flags of the request; information is what the create reports it did.
int OpenFlags(const CreateRequest& request, ULONG_PTR* information)
{
    bool read = request.access & FILE_READ_DATA;
    bool write = request.access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (request.options & FILE_DIRECTORY_FILE)
        flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    *information = FILE_OPENED;
    switch (request.disposition) {
    case FILE_CREATE:
        flags |= O_CREAT | O_EXCL;
        *information = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        *information = request.exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        flags |= O_TRUNC;
        *information = FILE_OVERWRITTEN;
        break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
        flags |= O_CREAT | O_TRUNC;
        *information = request.exists ? (request.disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                                      : FILE_CREATED;
        break;
    default:
        break;
    }
    // Truncating takes a descriptor open for writing.
    if ((flags & O_TRUNC) && !write)
        flags = (flags & ~(O_RDONLY | O_WRONLY | O_RDWR)) | (read ? O_RDWR : O_WRONLY);
    return flags;
}

// Opens the host file for the file object. Share access is settled before the host file is
// touched, so a refused open changes nothing; a file the open made is counted once it exists.
NTSTATUS OpenHostFile(const CreateRequest& request, int flags, PFILE_OBJECT file, HostFile** result)
{
    auto* host = static_cast<HostFile*>(InternalAlloc(NonPagedPool, sizeof(HostFile), PoolTag("HFil")));
    if (!host)
        return STATUS_INSUFFICIENT_RESOURCES;
    *host = {-1, -1, false, 0, 0, false};
    if (request.exists) {
        NTSTATUS status = ClaimShare(host, file, request.st.st_dev, request.st.st_ino);
        if (!NT_SUCCESS(status)) {
            InternalFree(host);
            return status;
        }
    }
    host->fd = ::open(request.path.c_str(), flags, kNewFileMode);
    if (host->fd < 0) {
        int error = errno;
        RemoveShare(host, file);
        InternalFree(host);
        return FromErrno(error);
    }
    if (!request.exists) {
        struct stat made;
        if (::fstat(host->fd, &made) == 0)
            ClaimShare(host, file, made.st_dev, made.st_ino);
    }
    if ((request.options & FILE_NO_INTERMEDIATE_BUFFERING) && !(request.options & FILE_DIRECTORY_FILE)) {
        // Bypass the host page cache where the file system allows it (tmpfs does not).
        host->directFd = ::open(request.path.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECT, 0);
    }
    *result = host;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    NTSTATUS status;
    if (ShouldFail(KsFaultFileCreate, 0, &status))
        return Complete(irp, status, 0);
    CreateRequest request{};
    status = ReadRequest(device, stack, &request);
    if (NT_SUCCESS(status))
        status = CheckTarget(&request);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    ULONG_PTR information;
    int flags = OpenFlags(request, &information);
    HostFile* host = nullptr;
    status = OpenHostFile(request, flags, file, &host);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    TrackOpenFile(host);
    file->FsContext = host;
    return Complete(irp, STATUS_SUCCESS, information);
}

}  // namespace kernel_services::hostfs
