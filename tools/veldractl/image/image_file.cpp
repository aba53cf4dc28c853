#include "image/image_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/image_path.h"
#include "image_format/file_io.h"
#include "image_format/file_trust.h"
#include "image_format/header_copy.h"

namespace veldractl {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes content to a new 0600 file beside the folder's entry and renames it to the entry:
// over an existing regular file when replace is set, else only when the entry does not exist.
// The result has this mode and owner whatever an old file had, a reader sees no file, the old
// one or the whole new one, and a failed write (a full file system) leaves nothing behind. An
// existing symbolic link there is refused, never followed. tail, when given, is written as the
// last kHeaderSize bytes.
bool WriteFileBeside(const HeldFolder& folder, const uint8_t* head, size_t headBytes, int64_t totalBytes, bool replace,
                     std::string* error, const uint8_t* tail = nullptr)
{
    struct stat st;
    if (replace && folder.StatEntry("", &st)) {
        if (S_ISLNK(st.st_mode)) {
            *error = folder.path() + " is a symbolic link; remove it or give the path it points to";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = folder.path() + " is not a regular file; refusing to replace it";
            return false;
        }
    }
    uint8_t random[6];
    randombytes_buf(random, sizeof random);
    std::string suffix = ".new-";
    for (uint8_t b : random)
        suffix += "0123456789abcdef"[b & 15];
    int fd = folder.OpenEntry(suffix, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *error = Errno("cannot create a file beside " + folder.path());
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && WriteFully(fd, head, headBytes, 0) &&
              ftruncate(fd, static_cast<off_t>(totalBytes)) == 0 &&
              (!tail || WriteFully(fd, tail, kHeaderSize, static_cast<off_t>(totalBytes - kHeaderSize))) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && !replace && !folder.PlaceEntry(suffix)) {
        *error = errno == EEXIST ? folder.path() + " exists (use --force to replace it)"
                                 : Errno("cannot write " + folder.path());
        folder.RemoveEntry(suffix);
        return false;
    }
    ok = ok && (!replace || folder.RenameEntry(suffix, ""));
    if (!ok) {
        *error = Errno("cannot write " + folder.path());
        folder.RemoveEntry(suffix);
        return false;
    }
    folder.Sync();
    return true;
}

// Writes a new file (mode 0600) at the folder's entry, refusing whatever is there. tail, when
// given, is written as the last kHeaderSize bytes.
bool WriteNewFile(const HeldFolder& folder, const uint8_t* head, size_t headBytes, int64_t totalBytes,
                  std::string* error, const uint8_t* tail = nullptr)
{
    int fd = folder.OpenEntry("", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? folder.path() + " exists (use --force to replace it)"
                                 : Errno("cannot create " + folder.path());
        return false;
    }
    bool ok = WriteFully(fd, head, headBytes, 0) && ftruncate(fd, static_cast<off_t>(totalBytes)) == 0 &&
              (!tail || WriteFully(fd, tail, kHeaderSize, static_cast<off_t>(totalBytes - kHeaderSize))) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        *error = Errno("cannot write " + folder.path());
        folder.RemoveEntry("");
        return false;
    }
    folder.Sync();
    return true;
}

}  // namespace

bool CreateImageFile(const HeldFolder& folder, const uint8_t header[kHeaderSize], int64_t volumeBytes, bool force,
                     std::string* error, uint32_t dataOffset)
{
    // The header, zeros up to the volume, the volume, then the header's second copy.
    const uint8_t* copy = HeaderHasCopy(header) ? header : nullptr;
    int64_t total = static_cast<int64_t>(dataOffset) + volumeBytes + (copy ? kHeaderCopyArea : 0);
    if (!(force ? WriteFileBeside(folder, header, kHeaderSize, total, true, error, copy)
                : WriteNewFile(folder, header, kHeaderSize, total, error, copy)))
        return false;
    // A journal of an earlier image of this name does not belong to the new one; only ours
    // is removed.
    struct stat st;
    if (folder.StatEntry(kHeaderJournalSuffix, &st) && S_ISREG(st.st_mode) && TrustedOwner(st))
        folder.RemoveEntry(kHeaderJournalSuffix);
    return true;
}

bool ReadImageHeader(const std::string& path, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error,
                     JournalUse use, std::string* notice)
{
    HeldImage image;
    if (image.Open(path, HeldImage::Access::Read, error) != HeldImage::Opened::Ok)
        return false;
    struct stat st;
    if (use == JournalUse::Finish && image.folder().StatEntry(kHeaderJournalSuffix, &st)) {
        HeldImage writer;
        if (writer.Open(path, HeldImage::Access::Write, error) != HeldImage::Opened::Ok)
            return false;
        return ReadImageHeader(writer, header, imageSize, error, use, notice);
    }
    return ReadImageHeader(image, header, imageSize, error, use, notice);
}

bool ReadHeaderFile(const std::string& path, uint8_t header[kHeaderSize], std::string* error)
{
    std::string absolute;
    HeldFolder folder;
    if (!AbsoluteImagePath(path, &absolute, error) || !folder.Open(absolute, false, error))
        return false;
    int fd = folder.OpenEntry("", O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = fd < 0 && errno == ELOOP ? "header backup " + path + " is a symbolic link; give the path it points to"
                 : fd < 0                 ? Errno("cannot open header backup " + path)
                                          : "header backup " + path + " is not a regular file";
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = st.st_size == static_cast<off_t>(kHeaderSize) && ReadFully(fd, header, kHeaderSize, 0);
    close(fd);
    if (!ok)
        *error = path + " is not a header backup (it must hold exactly 512 bytes)";
    return ok;
}

bool WriteHeaderFile(const std::string& path, const uint8_t header[kHeaderSize], bool force, std::string* error)
{
    std::string absolute;
    HeldFolder folder;
    if (!AbsoluteImagePath(path, &absolute, error) || !folder.Open(absolute, true, error))
        return false;
    // Said before anything is written; the rename refuses a file made meanwhile.
    struct stat st;
    if (!force && folder.StatEntry("", &st)) {
        *error = path + " exists (use --force to replace it)";
        return false;
    }
    return WriteFileBeside(folder, header, kHeaderSize, kHeaderSize, force, error);
}

}  // namespace veldractl
