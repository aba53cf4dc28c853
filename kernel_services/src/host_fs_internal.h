// What the pieces of the host file-system driver share: the records of a mapped volume and of an
// open host file, and the entry points each piece offers the others. Seen only by host_fs*.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal.h"

namespace kernel_services::hostfs {

// The extension of a mapped drive's device.
struct VolumeExtension {
    WCHAR letter;
    char root[4096];  // the host directory the drive shows
};

// What a file object's FsContext points at.
struct HostFile {
    int fd;
    int directFd;        // opened with O_DIRECT, or -1
    bool directRefused;  // the host refused a direct transfer once: use fd from then on
    dev_t dev;
    ino_t ino;
    bool shareCounted;
};

// ---- completion (host_fs.cpp) ------------------------------------------------------------
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS FromErrno(int error);

// ---- creates (host_fs_open.cpp) ----------------------------------------------------------
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);

// ---- share access and the open host files (host_fs_share.cpp) ----------------------------
// Counts the open's access and sharing against the host file dev/ino, or fails with
// STATUS_SHARING_VIOLATION and counts nothing.
NTSTATUS ClaimShare(HostFile* host, PFILE_OBJECT file, dev_t dev, ino_t ino);
// Takes back what ClaimShare counted, once.
void RemoveShare(HostFile* host, PFILE_OBJECT file);
// The open host files, so shutdown can close what nobody closed.
void TrackOpenFile(HostFile* host);
void UntrackOpenFile(HostFile* host);
// Closes every open host file and forgets every share count.
void CloseAllOpenFiles();
void CloseDescriptors(HostFile* host);

// ---- transfers (host_fs_transfer.cpp) ----------------------------------------------------
// Does the read, write, flush or file-system control of the packet, completes it and returns
// its status.
NTSTATUS Serve(PIRP irp);

// ---- the worker queue (host_fs_queue.cpp) ------------------------------------------------
NTSTATUS DispatchTransfer(PDEVICE_OBJECT device, PIRP irp);
void StartQueue();
// Lets the worker finish what is queued, then joins it.
void StopQueue();

// ---- drives and paths (host_fs_paths.cpp) ------------------------------------------------
// The driver that the devices of newly mapped drives belong to.
void SetVolumeDriver(PDRIVER_OBJECT driver);
// Drops every mapping and the driver, at shutdown.
void ForgetVolumes();
// The host path of a name such as "\a\b.img" on the volume.
NTSTATUS HostPath(const VolumeExtension* volume, const std::u16string& name, std::string* path);
std::string ParentDirectory(const std::string& path);

}  // namespace kernel_services::hostfs
