// The host file-system driver: one device per mapped drive letter, serving creates, reads and
// writes of host files, with share access and each process's identity checked as the
// platform's file systems do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "internal.h"

namespace ks {
namespace {

struct VolumeExtension {
    WCHAR letter;
    char root[4096];
};

struct ShareRecord {
    ULONG openCount, readers, writers, deleters, sharedRead, sharedWrite, sharedDelete;
};

struct HostFile {
    int fd;
    int directFd;  // opened with O_DIRECT, or -1
    bool directRefused;  // the host refused a direct transfer once: use fd from then on
    dev_t dev;
    ino_t ino;
    bool shareCounted;
};

std::mutex g_shareLock;
std::set<HostFile*> g_openFiles;  // guarded by g_shareLock; closed at shutdown
std::map<std::pair<dev_t, ino_t>, ShareRecord> g_shares;

std::mutex g_volumeLock;
PDRIVER_OBJECT g_driver = nullptr;
std::map<WCHAR, PDEVICE_OBJECT> g_volumes;

// Packets completed from the driver's own thread.
std::mutex g_queueLock;
std::condition_variable g_queueWake;
std::deque<PIRP> g_queue;
bool g_stopping = false;
std::thread* g_worker = nullptr;  // not destroyed at exit: a process may end without shutdown
std::atomic<bool> g_fromThread{false};
std::atomic<bool> g_attachMdl{false};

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

// "\a\b.img" under the volume's root. Components "." and ".." and host separators are refused
// so that no name reaches outside the mapped directory.
NTSTATUS HostPath(const VolumeExtension* volume, const std::u16string& name, std::string* path)
{
    std::string result = volume->root;
    if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    size_t i = 0;
    while (i < name.size()) {
        if (name[i] != u'\\')
            return STATUS_OBJECT_NAME_INVALID;
        size_t end = name.find(u'\\', i + 1);
        if (end == std::u16string::npos)
            end = name.size();
        std::u16string component = name.substr(i + 1, end - i - 1);
        if (component.empty() || component == u"." || component == u".." ||
            component.find(u'/') != std::u16string::npos || component.find(u'\0') != std::u16string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        if (result != "/")
            result += '/';
        result += ToUtf8(component);
        i = end;
    }
    *path = result;
    return STATUS_SUCCESS;
}

// want is a mask of R_OK, W_OK and X_OK, checked against the owner, group or other bits of the
// file's mode for the identity (root may do anything).
bool Permits(const struct stat& st, const KsIdentity& id, int want)
{
    if (id.uid == 0)
        return true;
    int bits = st.st_uid == id.uid ? (st.st_mode >> 6) : st.st_gid == id.gid ? (st.st_mode >> 3) : st.st_mode;
    return (bits & want) == want;
}

std::string ParentDirectory(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The platform's share-access rule: a new open must allow what the existing ones do, and the
// existing ones must allow what it asks.
NTSTATUS CheckShare(ShareRecord& s, bool read, bool write, bool del, bool shareRead, bool shareWrite,
                    bool shareDelete)
{
    if ((read && s.sharedRead < s.openCount) || (write && s.sharedWrite < s.openCount) ||
        (del && s.sharedDelete < s.openCount) || (!shareRead && s.readers) ||
        (!shareWrite && s.writers) || (!shareDelete && s.deleters))
        return STATUS_SHARING_VIOLATION;
    s.openCount++;
    s.readers += read;
    s.writers += write;
    s.deleters += del;
    s.sharedRead += shareRead;
    s.sharedWrite += shareWrite;
    s.sharedDelete += shareDelete;
    return STATUS_SUCCESS;
}

void RemoveShare(HostFile* h, PFILE_OBJECT file)
{
    if (!h->shareCounted)
        return;
    std::lock_guard<std::mutex> guard(g_shareLock);
    auto it = g_shares.find({h->dev, h->ino});
    if (it != g_shares.end()) {
        ShareRecord& s = it->second;
        s.openCount--;
        s.readers -= file->ReadAccess;
        s.writers -= file->WriteAccess;
        s.deleters -= file->DeleteAccess;
        s.sharedRead -= file->SharedRead;
        s.sharedWrite -= file->SharedWrite;
        s.sharedDelete -= file->SharedDelete;
        if (s.openCount == 0)
            g_shares.erase(it);
    }
    h->shareCounted = false;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    auto* volume = static_cast<VolumeExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    NTSTATUS status;
    if (ShouldFail(KsFaultFileCreate, 0, &status))
        return Complete(irp, status, 0);
    ULONG disposition = stack->Parameters.Create.Options >> 24;
    ULONG options = stack->Parameters.Create.Options & 0x00FFFFFF;
    ACCESS_MASK access = stack->Parameters.Create.SecurityContext->DesiredAccess;
    std::string path;
    status = HostPath(volume, ToU16(&file->FileName), &path);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    KsIdentity identity = IoGetCurrentProcess()->identity;

    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return Complete(irp, FromErrno(errno), 0);
    if (!exists) {
        struct stat parent;
        if (::stat(ParentDirectory(path).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
            return Complete(irp, STATUS_OBJECT_PATH_NOT_FOUND, 0);
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
            return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
        // Making an entry in a directory takes writing it and searching it.
        if (!Permits(parent, identity, W_OK | X_OK))
            return Complete(irp, STATUS_ACCESS_DENIED, 0);
    } else {
        if (disposition == FILE_CREATE)
            return Complete(irp, STATUS_OBJECT_NAME_COLLISION, 0);
        bool directory = S_ISDIR(st.st_mode);
        if (directory && (options & FILE_NON_DIRECTORY_FILE))
            return Complete(irp, STATUS_FILE_IS_A_DIRECTORY, 0);
        if (!directory && (options & FILE_DIRECTORY_FILE))
            return Complete(irp, STATUS_NOT_A_DIRECTORY, 0);
        int want = ((access & (FILE_READ_DATA | FILE_EXECUTE)) ? R_OK : 0) |
                   ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || disposition >= FILE_OVERWRITE ||
                            disposition == FILE_SUPERSEDE
                        ? W_OK
                        : 0);
        if (!Permits(st, identity, want))
            return Complete(irp, STATUS_ACCESS_DENIED, 0);
    }

    bool read = access & FILE_READ_DATA;
    bool write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (options & FILE_DIRECTORY_FILE)
        flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    ULONG_PTR information = FILE_OPENED;
    switch (disposition) {
    case FILE_CREATE:
        flags |= O_CREAT | O_EXCL;
        information = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        information = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        flags |= O_TRUNC;
        information = FILE_OVERWRITTEN;
        break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
        flags |= O_CREAT | O_TRUNC;
        information = exists ? (disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                             : FILE_CREATED;
        break;
    default:
        break;
    }
    if ((flags & O_TRUNC) && !write)
        flags = (flags & ~(O_RDONLY | O_WRONLY | O_RDWR)) | (read ? O_RDWR : O_WRONLY);

    // Share access is settled before the host file is touched, so a refused open changes nothing.
    HostFile* host = static_cast<HostFile*>(InternalAlloc(NonPagedPool, sizeof(HostFile), PoolTag("HFil")));
    if (!host)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    *host = {-1, -1, false, 0, 0, false};
    if (exists) {
        std::lock_guard<std::mutex> guard(g_shareLock);
        ShareRecord& s = g_shares[{st.st_dev, st.st_ino}];
        status = CheckShare(s, file->ReadAccess, file->WriteAccess, file->DeleteAccess, file->SharedRead,
                            file->SharedWrite, file->SharedDelete);
        if (!NT_SUCCESS(status)) {
            if (s.openCount == 0)
                g_shares.erase({st.st_dev, st.st_ino});
            InternalFree(host);
            return Complete(irp, status, 0);
        }
        host->dev = st.st_dev;
        host->ino = st.st_ino;
        host->shareCounted = true;
    }
    host->fd = ::open(path.c_str(), flags, 0666);
    if (host->fd < 0) {
        int error = errno;
        RemoveShare(host, file);
        InternalFree(host);
        return Complete(irp, FromErrno(error), 0);
    }
    if (!exists) {
        struct stat made;
        if (::fstat(host->fd, &made) == 0) {
            std::lock_guard<std::mutex> guard(g_shareLock);
            ShareRecord& s = g_shares[{made.st_dev, made.st_ino}];
            CheckShare(s, file->ReadAccess, file->WriteAccess, file->DeleteAccess, file->SharedRead,
                       file->SharedWrite, file->SharedDelete);
            host->dev = made.st_dev;
            host->ino = made.st_ino;
            host->shareCounted = true;
        }
    }
    if ((options & FILE_NO_INTERMEDIATE_BUFFERING) && !(options & FILE_DIRECTORY_FILE)) {
        // Bypass the host page cache where the file system allows it (tmpfs does not).
        host->directFd = ::open(path.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECT, 0);
    }
    {
        std::lock_guard<std::mutex> guard(g_shareLock);
        g_openFiles.insert(host);
    }
    file->FsContext = host;
    return Complete(irp, STATUS_SUCCESS, information);
}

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
        {
            std::lock_guard<std::mutex> guard(g_shareLock);
            g_openFiles.erase(host);
        }
        if (host->directFd >= 0)
            ::close(host->directFd);
        if (host->fd >= 0)
            ::close(host->fd);
        InternalFree(host);
        file->FsContext = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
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

// Does the read, write or flush of the packet, completes it and returns its status.
NTSTATUS Serve(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS)
        return Flush(irp, file);
    bool write = stack->MajorFunction == IRP_MJ_WRITE;
    auto* host = static_cast<HostFile*>(file->FsContext);
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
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
    bool aligned = (reinterpret_cast<uintptr_t>(buffer) % KS_PAGE_SIZE) == 0 && offset % 512 == 0 &&
                   length % 512 == 0;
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

NTSTATUS DispatchTransfer(PDEVICE_OBJECT, PIRP irp)
{
    if (!g_fromThread.load())
        return Serve(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (g_attachMdl.load() && !irp->MdlAddress && irp->UserBuffer && stack->Parameters.Read.Length) {
        PMDL mdl = IoAllocateMdl(irp->UserBuffer, stack->Parameters.Read.Length, FALSE, FALSE, irp);
        if (mdl) {
            MmProbeAndLockPages(mdl, KernelMode, stack->MajorFunction == IRP_MJ_WRITE ? IoReadAccess : IoWriteAccess);
            MmMapLockedPages(mdl, KernelMode);
        }
    }
    IoMarkIrpPending(irp);
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        g_queue.push_back(irp);
    }
    g_queueWake.notify_one();
    return STATUS_PENDING;
}

void Worker()
{
    for (;;) {
        PIRP irp;
        {
            std::unique_lock<std::mutex> lock(g_queueLock);
            g_queueWake.wait(lock, [] { return g_stopping || !g_queue.empty(); });
            if (g_queue.empty())
                return;
            irp = g_queue.front();
            g_queue.pop_front();
        }
        Serve(irp);
    }
}

}  // namespace

NTSTATUS StartHostFs()
{
    g_driver = CreateDriverObject(u"\\FileSystem\\HostFs");
    if (!g_driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    g_driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    g_driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    g_driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    g_driver->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
    g_driver->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
    g_driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchTransfer;
    g_stopping = false;
    g_holding = false;
    g_fromThread = false;
    g_attachMdl = false;
    g_worker = new std::thread(Worker);
    return STATUS_SUCCESS;
}

void StopHostFs()
{
    {
        std::lock_guard<std::mutex> guard(g_holdLock);
        g_holding = false;
    }
    g_holdLifted.notify_all();
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        g_stopping = true;
    }
    g_queueWake.notify_all();
    if (g_worker) {
        g_worker->join();
        delete g_worker;
        g_worker = nullptr;
    }
    std::lock_guard<std::mutex> guard(g_volumeLock);
    g_volumes.clear();
    g_driver = nullptr;
    std::lock_guard<std::mutex> shares(g_shareLock);
    g_shares.clear();
    for (HostFile* host : g_openFiles) {
        if (host->directFd >= 0)
            ::close(host->directFd);
        if (host->fd >= 0)
            ::close(host->fd);
    }
    g_openFiles.clear();
}

NTSTATUS MapHostDrive(WCHAR letter, const std::string& root)
{
    letter = RtlUpcaseUnicodeChar(letter);
    if (letter < u'A' || letter > u'Z' || root.empty() || root[0] != '/' || root.size() >= 4096)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_volumeLock);
    if (g_volumes.count(letter))
        return STATUS_OBJECT_NAME_COLLISION;
    std::u16string deviceName = std::u16string(u"\\Device\\HostVolume") + letter;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(g_driver, sizeof(VolumeExtension), &name, FILE_DEVICE_DISK_FILE_SYSTEM,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* volume = static_cast<VolumeExtension*>(device->DeviceExtension);
    volume->letter = letter;
    std::strncpy(volume->root, root.c_str(), sizeof volume->root - 1);
    std::u16string linkText = std::u16string(u"\\DosDevices\\") + letter + u":";
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText.c_str());
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_volumes[letter] = device;
    return STATUS_SUCCESS;
}

}  // namespace ks

using namespace ks;

NTSTATUS KsMapDrive(WCHAR letter, const char* hostDirectory)
{
    if (!hostDirectory)
        return STATUS_INVALID_PARAMETER;
    struct stat st;
    if (::stat(hostDirectory, &st) != 0 || !S_ISDIR(st.st_mode))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    return MapHostDrive(letter, hostDirectory);
}

NTSTATUS KsUnmapDrive(WCHAR letter)
{
    letter = RtlUpcaseUnicodeChar(letter);
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(g_volumeLock);
        auto it = g_volumes.find(letter);
        if (it == g_volumes.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        device = it->second;
        g_volumes.erase(it);
    }
    std::u16string linkText = std::u16string(u"\\DosDevices\\") + letter + u":";
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText.c_str());
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

bool KsHostPathToDosPath(const char* hostPath, std::u16string* dosPath)
{
    if (!hostPath || hostPath[0] != '/')
        return false;
    std::string path = hostPath;
    std::lock_guard<std::mutex> guard(g_volumeLock);
    size_t best = 0;
    WCHAR bestLetter = 0;
    for (auto& [letter, device] : g_volumes) {
        std::string root = static_cast<VolumeExtension*>(device->DeviceExtension)->root;
        if (root.size() > 1 && root.back() == '/')
            root.pop_back();
        bool under = root == "/" || (path.compare(0, root.size(), root) == 0 &&
                                     (path.size() == root.size() || path[root.size()] == '/'));
        if (under && root.size() + 1 > best) {
            best = root.size() + 1;
            bestLetter = letter;
        }
    }
    if (!bestLetter)
        return false;
    std::string root = static_cast<VolumeExtension*>(g_volumes[bestLetter]->DeviceExtension)->root;
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string rest = root == "/" ? path : path.substr(root.size());
    std::u16string out = std::u16string(1, bestLetter) + u":";
    for (char16_t c : FromUtf8(rest))
        out += c == u'/' ? u'\\' : c;
    if (out.size() == 2)
        out += u'\\';
    *dosPath = out;
    return true;
}

void KsSetHostFsBehaviour(bool completeFromThread, bool attachMdl)
{
    g_fromThread = completeFromThread;
    g_attachMdl = attachMdl;
}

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
