/*
 * Takes and probes advisory whole-file locks that belong to the open file description, not the
 * process.
 */
#include "image_format/image_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tools_common {

LockResult LockImage(int fd, bool shared)
{
    // Zeroing also clears l_pid, which the F_OFD commands require to be 0.
    struct flock lock {};
    lock.l_type = shared ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return LockResult::Locked;
    return errno == EAGAIN || errno == EACCES ? LockResult::InUse : LockResult::Failed;
}

bool ImageLockedElsewhere(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct flock lock {};
    // Probing as a writer conflicts with shared and exclusive locks alike; the kernel writes
    // F_UNLCK here when neither exists.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

}  // namespace tools_common
