// Share access among the opens of one host file, and the table of open host files. Both are
// guarded by one lock, so shutdown sees them agree.
#include <unistd.h>

#include <set>

#include "host_fs_internal.h"

namespace kernel_services::hostfs {
namespace {

struct ShareRecord {
    ULONG openCount, readers, writers, deleters, sharedRead, sharedWrite, sharedDelete;
};

std::mutex g_shareLock;
std::set<HostFile*> g_openFiles;  // closed at shutdown
std::map<std::pair<dev_t, ino_t>, ShareRecord> g_shares;

// The platform's share-access rule: a new open must allow what the existing ones do, and the
// existing ones must allow what it asks.
NTSTATUS CheckShare(ShareRecord& s, bool read, bool write, bool del, bool shareRead, bool shareWrite, bool shareDelete)
{
    if ((read && s.sharedRead < s.openCount) || (write && s.sharedWrite < s.openCount) ||
        (del && s.sharedDelete < s.openCount) || (!shareRead && s.readers) || (!shareWrite && s.writers) ||
        (!shareDelete && s.deleters))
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

}  // namespace

NTSTATUS ClaimShare(HostFile* host, PFILE_OBJECT file, dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> guard(g_shareLock);
    ShareRecord& s = g_shares[{dev, ino}];
    NTSTATUS status = CheckShare(s, file->ReadAccess, file->WriteAccess, file->DeleteAccess, file->SharedRead,
                                 file->SharedWrite, file->SharedDelete);
    if (!NT_SUCCESS(status)) {
        if (s.openCount == 0)
            g_shares.erase({dev, ino});
        return status;
    }
    host->dev = dev;
    host->ino = ino;
    host->shareCounted = true;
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

void TrackOpenFile(HostFile* host)
{
    std::lock_guard<std::mutex> guard(g_shareLock);
    g_openFiles.insert(host);
}

void UntrackOpenFile(HostFile* host)
{
    std::lock_guard<std::mutex> guard(g_shareLock);
    g_openFiles.erase(host);
}

void CloseDescriptors(HostFile* host)
{
    if (host->directFd >= 0)
        ::close(host->directFd);
    if (host->fd >= 0)
        ::close(host->fd);
}

void CloseAllOpenFiles()
{
    std::lock_guard<std::mutex> guard(g_shareLock);
    g_shares.clear();
    for (HostFile* host : g_openFiles)
        CloseDescriptors(host);
    g_openFiles.clear();
}

}  // namespace kernel_services::hostfs
