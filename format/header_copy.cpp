#include "image_format/header_copy.h"

#include <unistd.h>

#include <cstring>

#include "image_format/file_io.h"

namespace veldractl {
namespace {

bool ReadsAsHeader(const uint8_t* header)
{
    HeaderInfo info;
    return ReadHeaderInfo(header, &info) == HeaderStatus::Ok;
}

// Whether the image held a copy under old and is to hold one under fresh; a damaged header is
// taken to have the other's copy, so that writing a good header over a damaged one moves nothing.
void CopiesOf(const uint8_t* old, const uint8_t* fresh, bool* oldHas, bool* newHas)
{
    *newHas = HeaderHasCopy(fresh);
    *oldHas = ReadsAsHeader(old) ? HeaderHasCopy(old) : *newHas;
}

// True when the image's last 512 bytes begin as header does: a copy of it, whole or not.
bool EndsWithCopyOf(int fd, int64_t size, const uint8_t* header)
{
    uint8_t last[kHeaderPrefixSize];
    return size >= static_cast<int64_t>(2 * kHeaderSize) + kHeaderCopyArea &&
           ReadFully(fd, last, sizeof last, static_cast<off_t>(HeaderCopyOffset(size))) &&
           std::memcmp(last, header, sizeof last) == 0;
}

bool WriteCopyAt(int fd, const uint8_t* header, int64_t at)
{
    return WriteFully(fd, header, kHeaderSize, static_cast<off_t>(at)) && fsync(fd) == 0;
}

bool CutCopy(int fd, int64_t size)
{
    return ftruncate(fd, static_cast<off_t>(size - kHeaderCopyArea)) == 0 && fsync(fd) == 0;
}

// Makes the copy agree with kept, the header at offset 0 after an interrupted change from or to
// other: kept's copy written (a gained one was appended before the first copy was written), or
// the copy other had cut off.
bool CopyFollows(int fd, const uint8_t* kept, bool keptHas, const uint8_t* other, bool otherHas)
{
    int64_t size = FileBytes(fd);
    if (size < 0)
        return false;
    if (keptHas)
        return WriteCopyAt(fd, kept, HeaderCopyOffset(size));
    if (otherHas && EndsWithCopyOf(fd, size, other))
        return CutCopy(fd, size);
    return true;
}

}  // namespace

bool SameImageId(const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize])
{
    constexpr size_t kIdAt = kHeaderPrefixSize - kImageIdSize;
    return std::memcmp(a + kIdAt, b + kIdAt, kImageIdSize) == 0;
}

int64_t DiskBytes(const uint8_t header[kHeaderSize], int64_t imageBytes)
{
    return imageBytes - (HeaderHasCopy(header) ? kHeaderCopyArea : 0);
}

bool PlaceHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize])
{
    bool oldHas, newHas;
    CopiesOf(oldHeader, newHeader, &oldHas, &newHas);
    if (!newHas)
        return true;
    int64_t size = FileBytes(fd);
    // Appended past a hole, which is the zero sector.
    return size >= 0 && WriteCopyAt(fd, newHeader, HeaderCopyOffset(oldHas ? size : size + kHeaderCopyArea));
}

bool SettleHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize])
{
    bool oldHas, newHas;
    CopiesOf(oldHeader, newHeader, &oldHas, &newHas);
    if (!oldHas || newHas)
        return true;
    int64_t size = FileBytes(fd);
    return size >= 0 && CutCopy(fd, size);
}

bool FinishHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize])
{
    bool oldHas, newHas;
    CopiesOf(oldHeader, newHeader, &oldHas, &newHas);
    return CopyFollows(fd, newHeader, newHas, oldHeader, oldHas);
}

bool UndoHeaderCopy(int fd, const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize])
{
    // A damaged header put back is not copied: the new one stays as the copy repair can use.
    bool oldHas, newHas;
    CopiesOf(oldHeader, newHeader, &oldHas, &newHas);
    return !ReadsAsHeader(oldHeader) || CopyFollows(fd, oldHeader, oldHas, newHeader, newHas);
}

bool ResizeDisk(int fd, const uint8_t header[kHeaderSize], int64_t oldDiskBytes, int64_t newDiskBytes)
{
    if (!HeaderHasCopy(header))
        return ftruncate(fd, static_cast<off_t>(newDiskBytes)) == 0;
    const int64_t end = newDiskBytes + kHeaderCopyArea;
    if (newDiskBytes < oldDiskBytes)
        return WriteCopyAt(fd, header, HeaderCopyOffset(end)) && ftruncate(fd, static_cast<off_t>(end)) == 0 &&
               fsync(fd) == 0;
    static const uint8_t zeros[kHeaderCopyArea] = {};
    return ftruncate(fd, static_cast<off_t>(end)) == 0 && WriteCopyAt(fd, header, HeaderCopyOffset(end)) &&
           WriteFully(fd, zeros, sizeof zeros, static_cast<off_t>(oldDiskBytes)) && fsync(fd) == 0;
}

bool ReadHeaderCopies(int fd, HeaderCopies* copies)
{
    std::memset(copies, 0, sizeof *copies);
    copies->imageBytes = FileBytes(fd);
    if (copies->imageBytes < static_cast<int64_t>(2 * kHeaderSize) || !ReadFully(fd, copies->first, kHeaderSize, 0))
        return false;
    return ReadFully(fd, copies->second, kHeaderSize, static_cast<off_t>(HeaderCopyOffset(copies->imageBytes)));
}

CopyState AssessHeaderCopies(const HeaderCopies& c)
{
    const bool firstReads = ReadsAsHeader(c.first);
    const bool secondReads = ReadsAsHeader(c.second) && HeaderHasCopy(c.second);
    // The disk driver writes the partition type into the first copy only.
    if (firstReads && HeaderHasCopy(c.first) && SameAuthenticatedHeader(c.first, c.second))
        return CopyState::Intact;
    if (firstReads && secondReads && SameImageId(c.first, c.second))
        return CopyState::Differ;
    if (firstReads)
        return HeaderHasCopy(c.first) ? CopyState::SecondBad : CopyState::NoCopy;
    return secondReads ? CopyState::FirstBad : CopyState::BothBad;
}

std::string CopyStateText(CopyState state, const std::string& image)
{
    switch (state) {
    case CopyState::Intact:
        return image + ": both copies of the header are intact";
    case CopyState::NoCopy:
        return image + ": the header reads well; it has no second copy (veldractl upgrade adds one)";
    case CopyState::FirstBad:
        return image + ": the first copy of the header (offset 0) is damaged and the second is intact; "
                       "veldractl repair restores the first from it";
    case CopyState::SecondBad:
        return image + ": the second copy of the header (its last 512 bytes) is damaged and the first is intact; "
                       "veldractl repair restores it from the first";
    case CopyState::Differ:
        return image + ": the two copies of the header differ; veldractl repair keeps the one that a secret opens";
    case CopyState::BothBad:
        return image + ": both copies of the header are damaged; only a header backup can restore it "
                       "(veldractl header-restore)";
    }
    return image + ": unknown header state";
}

}  // namespace veldractl
