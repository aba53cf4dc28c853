// A pass-through FUSE file system over one backing directory that can be told to lose its
// connection: from then on every open, read, write, flush and fsync of a backing file answers
// ENOTCONN, as a network file system does whose server went away.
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
    const std::string after = "lose-after ";
    if (line.compare(0, after.size(), after) == 0) {
        char* end = nullptr;
        long n = std::strtol(line.c_str() + after.size(), &end, 10);
        if (end == line.c_str() + after.size() || *end != '\0' || n < 0)
            return false;
        g_writesLeft = n;
        g_armed = true;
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
    return testfs::PwriteAll(static_cast<int>(fi->fh), buffer, size, offset);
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
    return testfs::Run(argc, argv, "failing_fs", ops);
}
