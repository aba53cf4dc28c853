/*
 * Sizes, opens and writes an image that lies straight on a block device. No descriptor is kept
 * between calls: each function works from the path, and only OpenDeviceExclusively hands one to
 * its caller. Sizing needs just a read-only open, while the header write goes through the
 * exclusive open.
 */
#include "host/image_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_format/file_io.h"

namespace veldractl {

bool IsBlockDevice(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

int64_t DeviceVolumeBytes(const std::string& path, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    uint64_t bytes = 0;
    bool sized = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    // close may overwrite errno, so the ioctl's reason is kept for the message.
    int saved = errno;
    close(fd);
    if (!sized) {
        *error = "cannot read the size of " + path + ": " + std::strerror(saved);
        return -1;
    }
    // Signed arithmetic lets a device smaller than the header go negative and fail the check below
    // instead of wrapping. With a 512-byte header, 1300 bytes leave 788, rounded down to 512.
    int64_t volume = (static_cast<int64_t>(bytes) - static_cast<int64_t>(kHeaderSize)) / 512 * 512;
    if (volume < 512) {
        *error = path + " is too small for an image (" + std::to_string(bytes) + " bytes)";
        return -1;
    }
    return volume;
}

// The caller must close the descriptor; the exclusive claim lasts until then.
int OpenDeviceExclusively(const std::string& path, std::string* error)
{
    // O_EXCL on a block device: refused while a file system is mounted on it or another
    // exclusive user holds it.
    int fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        *error = errno == EBUSY ? path + " is in use by the system (mounted, or held by another program); nothing "
                                         "was written"
                                : "cannot open " + path + ": " + std::strerror(errno);
    return fd;
}

bool WriteHeaderToDevice(const std::string& path, const uint8_t header[kHeaderSize], std::string* error)
{
    int fd = OpenDeviceExclusively(path, error);
    if (fd < 0)
        return false;
    bool ok = WriteFully(fd, header, kHeaderSize, 0) && fsync(fd) == 0;
    if (!ok)
        *error = "cannot write " + path + ": " + std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace veldractl
