// Where things lie in an image: the 512-byte header at offset 0, the volume from the data
// offset, and, when the header says so, the header's second copy in the image's last 512
// bytes after one zero sector past the volume. The tool, the host and the tests take the
// image's offsets from here; the few the disk driver also knows (the header's size, where it
// writes the partition type, the aligned data offset) are the driver's own, named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veldra_disk/disk_records.h"
#include "veldra_disk/protocol.h"

namespace veldractl {

constexpr size_t kHeaderSize = veldra::kImageHeaderBytes;

// The partition type, 4 bytes that the disk driver writes in place (its low byte is the type).
// It is outside everything the header authenticates, so setting it needs no secret.
constexpr size_t kPartitionTypeOffset = veldra::kHeaderPartitionTypeOffset;
constexpr size_t kPartitionTypeBytes = 4;
// The MAC of a version-2 header, from here to the header's end.
constexpr size_t kHeaderMacOffset = kPartitionTypeOffset + kPartitionTypeBytes;  // 496
constexpr size_t kHeaderMacBytes = kHeaderSize - kHeaderMacOffset;               // 16

// Where the volume starts when a header names no other offset.
constexpr uint32_t kDefaultDataOffset = veldra::kImageHeaderBytes;
// Where new images with the tweaked ciphers start their volume: 4 KiB-aligned, so that 4 KiB
// of volume is 4 KiB of image, not two pages of it.
constexpr uint32_t kAlignedDataOffset = veldra::kAlignedDataOffset;

// Where the volume of an integrity image of volumeBytes starts: after the first 4 KiB and the
// tag area, whose blocks the disk driver reads and writes (veldra_disk/protocol.h lays them
// out). 0 when the volume is too large for a tag area.
constexpr uint32_t SealedImageDataOffset(int64_t volumeBytes)
{
    const uint64_t offset = veldra::SealedDataOffset(static_cast<uint64_t>(volumeBytes) / veldra::kSectorBytes);
    return offset > veldra::kMaxSealedDataOffset ? 0 : static_cast<uint32_t>(offset);
}

// What the second copy adds after the volume: the zero sector and the copy.
constexpr int64_t kHeaderCopyArea = 2 * kHeaderSize;
// The image offset of the second copy of a header whose image is imageBytes long.
constexpr int64_t HeaderCopyOffset(int64_t imageBytes) { return imageBytes - static_cast<int64_t>(kHeaderSize); }

}  // namespace veldractl
