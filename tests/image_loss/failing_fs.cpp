// A pass-through FUSE file system over one backing directory that can be told to lose its
// connection: from then on every open, read, write, flush and fsync of a backing file answers
// ENOTCONN, as a network file system does whose server went away. It can also be told to
// refuse writes with an errno of the test's choosing (EROFS: a store remounted read-only
// under its open files), reads still served.
//
//   failing_fs BACKING_DIR MOUNT_POINT READY_FD
//
// It runs in the foreground, single-threaded, and writes one byte to READY_FD once mounted.
// Exit code 77: the file system could not be mounted (no FUSE, no permission).
//
// Commands are written to the file "/.loss" at the root of the mount; the write returns once
// the command has taken effect:
//   "lose"           every later request fails
//   "lose-after N"   the next N writes of backing files pass, every request after them fails
//   "refuse-writes E" every later write, space allocation or punched hole of a backing file,
//                    and every open of one for writing, fails with errno E (a number)
//   "accept-writes"  writes pass again
//
// Writes are passed to the backing file before they are answered, and the kernel is told to
// cache nothing, so whatever a writer saw acknowledged is in the backing file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuse_runner.h"

namespace {

using testfs::IsControl;
using testfs::kControlHandle;

std::atomic<bool> g_lost{false};
std::atomic<bool> g_armed{false};
std::atomic<long> g_writesLeft{0};
std::atomic<int> g_refusal{0};  // the errno writes fail with; 0 while they pass

// Applies a command written to the control file; false when it is not one.
bool Command(const char* text, size_t size)
{
    std::string line(text, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (line == "lose") {
        g_lost = true;
        return true;
    }
    if (line == "accept-writes") {
        g_refusal = 0;
        return true;
    }
    // The number after a command's name; false when there is none, or more.
    auto number = [&line](const std::string& name, long* n) {
        if (line.compare(0, name.size(), name) != 0)
            return false;
        char* end = nullptr;
        *n = std::strtol(line.c_str() + name.size(), &end, 10);
        return end != line.c_str() + name.size() && *end == '\0' && *n >= 0;
    };
    long n = 0;
    if (number("lose-after ", &n)) {
        g_writesLeft = n;
        g_armed = true;
        return true;
    }
    if (number("refuse-writes ", &n) && n > 0 && n < 4096) {
        g_refusal = static_cast<int>(n);
        return true;
    }
    return false;
}

// True when this write of a backing file must fail; counts the writes that an armed
// "lose-after" still lets through.
bool WriteFails()
{
    if (g_lost)
        return true;
    if (g_armed && g_writesLeft.fetch_sub(1) <= 0) {
        g_lost = true;
        return true;
    }
    return false;
}

int Open(const char* path, fuse_file_info* fi)
{
    if (g_lost && !IsControl(path))
        return -ENOTCONN;
    if (int refusal = g_refusal; refusal && !IsControl(path) && (fi->flags & O_ACCMODE) != O_RDONLY)
        return -refusal;
    return testfs::OpenBacking(path, fi);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    if (g_lost)
        return -ENOTCONN;
    return testfs::PreadAll(static_cast<int>(fi->fh), buffer, size, offset);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return Command(buffer, size) ? static_cast<int>(size) : -EINVAL;
    if (WriteFails())
        return -ENOTCONN;
    if (int refusal = g_refusal)
        return -refusal;
    return testfs::PwriteAll(static_cast<int>(fi->fh), buffer, size, offset);
}

int Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return -EOPNOTSUPP;
    if (g_lost)
        return -ENOTCONN;
    if (int refusal = g_refusal)
        return -refusal;
    return ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : -errno;
}

int Flush(const char*, fuse_file_info* fi) { return fi->fh != kControlHandle && g_lost ? -ENOTCONN : 0; }

int Fsync(const char*, int dataOnly, fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    if (g_lost)
        return -ENOTCONN;
    int fd = static_cast<int>(fi->fh);
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv)
{
    fuse_operations ops{};
    ops.getattr = testfs::BackingAttr;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = Fsync;
    ops.fallocate = Fallocate;
    return testfs::Run(argc, argv, "failing_fs", ops);
}
