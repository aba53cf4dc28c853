#include "image_extents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_bindings.h"
#include "veldra_disk/protocol.h"

namespace nbd_plugin {

int OpenImageForExtents(const UserClient& client, char letter, uint32_t* dataOffset)
{
    *dataOffset = veldra::kImageHeaderBytes;
    std::vector<tools_common::HostMount> mounts;
    if (!NT_SUCCESS(tools_common::QueryHostMounts(client, &mounts)))
        return -1;
    for (const tools_common::HostMount& m : mounts) {
        if (m.letter != letter)
            continue;
        *dataOffset = m.dataOffset;
        // Non-blocking, so that whatever now stands at the path (a FIFO) cannot stall the open;
        // only a regular file is asked.
        int fd = open(m.image.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    return -1;
}

std::vector<VolumeExtent> ImageExtents(int imageFd, uint64_t dataOffset, uint64_t offset, uint64_t length)
{
    // The volume begins after the image's header area; file-system blocks are whole sectors
    // of it.
    const uint64_t kHeader = dataOffset;
    std::vector<VolumeExtent> extents;
    uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        off_t data = lseek(imageFd, static_cast<off_t>(at + kHeader), SEEK_DATA);
        if (data < 0 && errno != ENXIO) {
            extents.push_back({at, end - at, false});  // the file system cannot tell
            break;
        }
        // ENXIO: no data from here to the end of the file.
        uint64_t dataAt = data < 0 ? end : static_cast<uint64_t>(data) - kHeader;
        if (dataAt > at) {
            uint64_t holeEnd = dataAt < end ? dataAt : end;
            extents.push_back({at, holeEnd - at, true});
            at = holeEnd;
            continue;
        }
        off_t hole = lseek(imageFd, static_cast<off_t>(at + kHeader), SEEK_HOLE);
        uint64_t holeAt = hole < 0 ? end : static_cast<uint64_t>(hole) - kHeader;
        uint64_t dataEnd = holeAt < end ? holeAt : end;
        if (dataEnd <= at)
            dataEnd = end;  // not expected; keeps the walk moving
        extents.push_back({at, dataEnd - at, false});
        at = dataEnd;
    }
    return extents;
}

}  // namespace nbd_plugin
