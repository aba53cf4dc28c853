// A FUSE file system over one backing directory that behaves like storage with a volatile
// write cache: a write is answered once it is in this program's memory, and it reaches the
// backing file only when the file is synced (fsync or fdatasync). Reads see the cached data.
// A simulated power cut drops every cached write, as a machine that loses power loses what its
// storage had not made durable.
//
//   volatile_fs BACKING_DIR MOUNT_POINT READY_FD
//
// Commands are written to the file "/.loss" at the root of the mount; the write returns once
// the command has taken effect:
//   "cut"   drop every write not yet synced (the backing files keep what the last syncs wrote);
//           from then on the storage is off: every write and sync fails with EIO, reads still
//           see the backing files
//   "cut-some SEED"  the same, but first each cached page reaches its backing file or not, by a
//           coin thrown from SEED: storage whose cache had written back some of its pages, in
//           no particular order, when the power went
//
// The cache holds whole 4 KiB pages, so a cut loses a page's writes together, never part of a
// sector. The kernel is told to cache nothing, so every transfer reaches the program.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuse_runner.h"

namespace {

using testfs::IsControl;
using testfs::kControlHandle;

constexpr uint64_t kPage = 4096;

// The writes of one file not yet synced: whole pages, and the length they give the file.
struct FileCache {
    std::map<uint64_t, std::vector<char>> pages;
    off_t size = 0;
};

// By path below the mount. One thread serves every request, so nothing here needs a lock.
std::map<std::string, FileCache> g_caches;
bool g_off = false;  // after a cut

// Reads from the backing file; what lies beyond its end reads as zeros.
int ReadBacking(int fd, char* buffer, size_t size, off_t offset)
{
    int n = testfs::PreadAll(fd, buffer, size, offset);
    if (n < 0)
        return n;
    std::memset(buffer + n, 0, size - static_cast<size_t>(n));
    return 0;
}

int WriteBacking(int fd, const char* buffer, size_t size, off_t offset)
{
    int n = testfs::PwriteAll(fd, buffer, size, offset);
    return n < 0 ? n : 0;
}

off_t BackingSize(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (int rc = testfs::BackingAttr(path, st, fi))
        return rc;
    auto it = g_caches.find(path);
    if (it != g_caches.end())
        st->st_size = std::max(st->st_size, it->second.size);
    return 0;
}

int Open(const char* path, fuse_file_info* fi)
{
    if ((fi->flags & O_TRUNC) && !IsControl(path))
        return -EINVAL;  // not needed by the tests, so not cached
    return testfs::OpenBacking(path, fi);
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    int fd = static_cast<int>(fi->fh);
    auto it = g_caches.find(path);
    off_t end = BackingSize(fd);
    if (it != g_caches.end())
        end = std::max(end, it->second.size);
    if (offset >= end)
        return 0;
    size = std::min<size_t>(size, static_cast<size_t>(end - offset));
    for (size_t done = 0; done < size;) {
        uint64_t at = static_cast<uint64_t>(offset) + done;
        uint64_t page = at / kPage;
        size_t within = at % kPage;
        size_t n = std::min<size_t>(size - done, kPage - within);
        const std::vector<char>* cached = nullptr;
        if (it != g_caches.end()) {
            auto p = it->second.pages.find(page);
            if (p != it->second.pages.end())
                cached = &p->second;
        }
        if (cached) {
            std::memcpy(buffer + done, cached->data() + within, n);
        } else if (int rc = ReadBacking(fd, buffer + done, n, static_cast<off_t>(at))) {
            return rc;
        }
        done += n;
    }
    return static_cast<int>(size);
}

// Writes about half of the cached pages, chosen from seed, to their backing files.
void KeepSome(uint64_t seed)
{
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& [path, cache] : g_caches) {
        int fd = ::open(testfs::Backing(path.c_str()).c_str(), O_WRONLY);
        if (fd < 0)
            continue;
        for (auto& [page, data] : cache.pages) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            if (!((state >> 33) & 1))
                continue;
            off_t at = static_cast<off_t>(page * kPage);
            size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kPage), cache.size - at));
            WriteBacking(fd, data.data(), n, at);
        }
        ::fdatasync(fd);
        ::close(fd);
    }
}

// Drops every write not yet synced (after keeping some, for cut-some).
bool Command(const char* text, size_t size)
{
    std::string line(text, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (line.rfind("cut-some ", 0) == 0)
        KeepSome(std::strtoull(line.c_str() + 9, nullptr, 10));
    else if (line != "cut")
        return false;
    g_caches.clear();
    g_off = true;
    return true;
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return Command(buffer, size) ? static_cast<int>(size) : -EINVAL;
    if (g_off)
        return -EIO;
    int fd = static_cast<int>(fi->fh);
    FileCache& cache = g_caches[path];
    for (size_t done = 0; done < size;) {
        uint64_t at = static_cast<uint64_t>(offset) + done;
        uint64_t page = at / kPage;
        size_t within = at % kPage;
        size_t n = std::min<size_t>(size - done, kPage - within);
        auto p = cache.pages.find(page);
        if (p == cache.pages.end()) {
            std::vector<char> fresh(kPage);
            if (int rc = ReadBacking(fd, fresh.data(), kPage, static_cast<off_t>(page * kPage)))
                return rc;
            p = cache.pages.emplace(page, std::move(fresh)).first;
        }
        std::memcpy(p->second.data() + within, buffer + done, n);
        done += n;
    }
    cache.size = std::max({cache.size, BackingSize(fd), offset + static_cast<off_t>(size)});
    return static_cast<int>(size);
}

// Closing a file makes nothing durable.
int Flush(const char*, fuse_file_info*) { return 0; }

// Writes the file's cached pages to the backing file and makes them durable there.
int Fsync(const char* path, int dataOnly, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    if (g_off)
        return -EIO;
    int fd = static_cast<int>(fi->fh);
    auto it = g_caches.find(path);
    if (it != g_caches.end()) {
        off_t size = it->second.size;
        for (auto& [page, data] : it->second.pages) {
            off_t at = static_cast<off_t>(page * kPage);
            size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kPage), size - at));
            if (int rc = WriteBacking(fd, data.data(), n, at))
                return rc;
        }
        g_caches.erase(it);
    }
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv)
{
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = Fsync;
    return testfs::Run(argc, argv, "volatile_fs", ops);
}
