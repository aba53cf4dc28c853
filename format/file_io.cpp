/*
 * Sizes, reads, writes and syncs by descriptor. Transfers are positional, so the descriptor's own
 * offset is neither used nor moved, and a partial transfer continues until the range is done or a
 * call fails.
 */
#include "image_format/file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image_format/file_trust.h"

namespace veldractl {

int64_t FileBytes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // st_size holds the length for regular files only; a block device must be asked by ioctl, and
    // other kinds give -1.
    if (S_ISREG(st.st_mode))
        return st.st_size;
    uint64_t bytes = 0;
    return S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<int64_t>(bytes) : -1;
}

bool ReadFully(int fd, uint8_t* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t r = pread(fd, data, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is end of file: a range reaching past it fails, with data perhaps partly filled.
        if (r <= 0)
            return false;
        data += r, n -= static_cast<size_t>(r), offset += r;
    }
    return true;
}

bool WriteFully(int fd, const uint8_t* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w, n -= static_cast<size_t>(w), offset += w;
    }
    return true;
}

bool SyncDirectoryOf(const std::string& path)
{
    int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace veldractl
