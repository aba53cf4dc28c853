/*
 * Loops over positioned reads and writes until the whole range is done, since one call may move
 * fewer bytes than asked, and syncs a directory so that a name created, renamed or removed in it
 * survives a crash. The descriptor's own file position is neither used nor moved.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_trust.h"

namespace veldractl {

bool ReadFully(int fd, uint8_t* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t r = pread(fd, data, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // After a short read of 200 of 512 bytes, the next pass asks for the remaining 312 at
        // offset + 200.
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
