// Which parts of a disk's image file hold data and which are holes, from the file system
// (SEEK_DATA, SEEK_HOLE): what the export reports as allocated. The image is found through the
// host's record of what is mounted and opened read-only for this alone; no data is read.
#pragma once

#include <cstdint>
#include <vector>

struct UserClient;

namespace nbd_plugin {

struct VolumeExtent {
    uint64_t offset;  // in the volume
    uint64_t length;
    bool hole;  // no storage allocated: a write there may need space the storage lacks
};

// The letter's image as the host recorded it, opened read-only, and the image offset of its
// volume in *dataOffset; -1 when the host keeps no record or the file cannot be opened (then
// nothing is reported as a hole).
int OpenImageForExtents(const UserClient& client, char letter, uint32_t* dataOffset);

// The extents of the volume range [offset, offset + length) of an image whose volume begins at
// dataOffset, in order, covering it whole. A file system that cannot tell reports it all as
// data. A hole reads from the image as zeros, so the volume reads there as the decryption of
// zeros (not as zeros): it is a hole, never a zero extent.
std::vector<VolumeExtent> ImageExtents(int imageFd, uint64_t dataOffset, uint64_t offset, uint64_t length);

}  // namespace nbd_plugin
