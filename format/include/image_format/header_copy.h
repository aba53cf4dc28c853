// The second copy of a version-2 header: the image's last 512 bytes, when the header says so
// (kFlagHeaderCopy). Between the volume and the copy lies one zero sector, the one past the
// volume that the disk's bound still admits, so that no transfer through the disk reaches the
// copy. Header changes keep the copy in step with the first copy at offset 0 (ReplaceHeader and
// its journal call the steps below); check and repair compare them.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"

namespace veldractl {

// The bytes of the header and the volume: the image's size less the copy the header names.
int64_t DiskBytes(const uint8_t header[kHeaderSize], int64_t imageBytes);

// The steps that keep the copy in step while the header at offset 0 changes from oldHeader to
// newHeader, on the image's descriptor (locked). A header that no longer reads as one (damaged)
// is taken to have the other's copy. Each step is idempotent.
// Before the first copy is written: the new copy at the end (the zero sector and the copy
// appended when the image gains one).
bool PlaceHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize]);
// After it is written: an image that loses its copy is cut by kHeaderCopyArea.
bool SettleHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize]);
// For an interrupted change: with newHeader kept at offset 0, the copy finished; with oldHeader
// written back, the copy made the old one's again (an appended copy is cut off).
bool FinishHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize]);
bool UndoHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize]);

// Sets the disk (header and volume) of the image to newDiskBytes and moves the second copy of
// header, when it has one, to follow the volume; the old copy's area, now the volume's, is
// zeroed. A crash leaves at worst the second copy missing (check and repair find it).
bool ResizeDisk(int fd, const uint8_t header[kHeaderSize], int64_t oldDiskBytes, int64_t newDiskBytes);

// The two copies of an image as read, without a secret.
struct HeaderCopies {
    uint8_t first[kHeaderSize];
    uint8_t second[kHeaderSize];  // the last 512 bytes of the image
    int64_t imageBytes;
};
bool ReadHeaderCopies(int fd, HeaderCopies* copies);

enum class CopyState {
    Intact,     // both copies the same header
    NoCopy,     // a header that has no second copy (version 1, or made before copies)
    FirstBad,   // the first copy is damaged, the second reads as a header with a copy
    SecondBad,  // the second copy is damaged or differs from the first
    Differ,     // both read as headers of this image but differ: a secret tells which is genuine
    BothBad,    // neither copy reads as a header
};
CopyState AssessHeaderCopies(const HeaderCopies& copies);
// True when the two carry the same image ID (the bytes where a version-2 header holds it).
bool SameImageId(const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize]);
// One line: what AssessHeaderCopies found in image.
std::string CopyStateText(CopyState state, const std::string& image);

}  // namespace veldractl
