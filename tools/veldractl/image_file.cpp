#include "image_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "file_trust.h"
#include "header_copy.h"
#include "image_lock.h"

namespace veldractl {
namespace {

constexpr char kJournalMagic[8] = {'V', 'L', 'D', 'R', 'J', 'R', 'N', '1'};
constexpr size_t kDigestBytes = 32;
// The layout is magic, old header, new header, then a digest of all that precedes it. With
// 512-byte headers this is 8 + 1024 + 32 = 1064 bytes.
constexpr size_t kJournalBytes = sizeof kJournalMagic + 2 * kHeaderSize + kDigestBytes;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void Digest(const uint8_t* data, size_t n, uint8_t out[kDigestBytes])
{
    // No key is passed, so the digest tells a whole journal from an incomplete or damaged one;
    // whose journal it is must be settled by TrustedOwner.
    crypto_generichash(out, kDigestBytes, data, n, nullptr, 0);
}

// The authenticated bytes of a header: all but the partition type at 492..495.
bool SameHeader(const uint8_t* a, const uint8_t* b)
{
    // Two headers that differ only in the four skipped bytes count as the same.
    return std::memcmp(a, b, 492) == 0 && std::memcmp(a + 496, b + 496, kHeaderSize - 496) == 0;
}

// What a write of b over a, cut short at any point, can leave: every byte is a's or b's.
bool TornBetween(const uint8_t* current, const uint8_t* a, const uint8_t* b)
{
    // Testing byte by byte makes no assumption about the order in which parts reached the disk.
    // With a = 1 2 3 and b = 7 8 9, the bytes 7 2 9 pass and 7 5 9 do not. Unlike SameHeader, this
    // includes the partition type.
    for (size_t i = 0; i < kHeaderSize; ++i)
        if (current[i] != a[i] && current[i] != b[i])
            return false;
    return true;
}

// Writes content to a new 0600 file beside path and renames it to path: over an existing
// file when replace is set (an existing symbolic link is replaced, never followed), else only
// when path does not exist. The result has this mode and owner whatever an old file had, a
// reader sees no file or the whole new one, and a failed write (a full file system) leaves
// nothing behind. tail, when given, is written as the last kHeaderSize bytes.
bool WriteFileBeside(const std::string& path, const uint8_t* head, size_t headBytes, int64_t totalBytes, bool replace,
                     std::string* error, const uint8_t* tail = nullptr)
{
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot create a file beside " + path);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && WriteFully(fd, head, headBytes, 0) &&
              ftruncate(fd, static_cast<off_t>(totalBytes)) == 0 &&
              (!tail || WriteFully(fd, tail, kHeaderSize, static_cast<off_t>(totalBytes - kHeaderSize))) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && !replace && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without RENAME_NOREPLACE: a hard link also fails when path exists.
        bool placed = (errno == EINVAL || errno == ENOSYS) && link(temporary.c_str(), path.c_str()) == 0;
        if (!placed) {
            *error = errno == EEXIST ? path + " exists (use --force to replace it)" : Errno("cannot write " + path);
            unlink(temporary.c_str());
            return false;
        }
        unlink(temporary.c_str());
    } else if (ok && replace && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        *error = Errno("cannot write " + path);
        unlink(temporary.c_str());
        return false;
    }
    SyncDirectoryOf(path);
    return true;
}

bool ReplaceFileAtomically(const std::string& path, const uint8_t* head, size_t headBytes, int64_t totalBytes,
                           std::string* error, const uint8_t* tail = nullptr)
{
    return WriteFileBeside(path, head, headBytes, totalBytes, true, error, tail);
}

// An existing file that may be replaced: not a directory, not a device, not a link to one.
bool ReplaceableFile(const std::string& path, std::string* error)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (S_ISLNK(st.st_mode)) {
        *error = path + " is a symbolic link; remove it or give the path it points to";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file; refusing to replace it";
        return false;
    }
    return true;
}

// Reads the journal when it exists and may be trusted. Returns 0 when there is none, 1 when
// record holds a whole trusted journal, 2 when it is incomplete (never acted on) and trusted,
// -1 when it is left alone (notice says why).
int LoadJournal(const std::string& journal, uint8_t (&record)[kJournalBytes], std::string* notice)
{
    struct stat st;
    // lstat also finds a dangling link, which then goes to OpenChecked and is refused instead of
    // passing for no journal.
    if (lstat(journal.c_str(), &st) != 0)
        return 0;
    std::string error;
    int fd = OpenChecked(journal, O_RDONLY, FileKind::Regular, "journal", &st, &error);
    if (fd < 0) {
        *notice = error + "; it is left alone: remove it if it is not yours";
        return -1;
    }
    if (!TrustedOwner(st)) {
        close(fd);
        *notice = journal + " belongs to uid " + std::to_string(st.st_uid) +
                  " or is writable by others; it is left alone: remove it if it is not yours";
        return -1;
    }
    bool whole = ReadFully(fd, record, sizeof record, 0);
    close(fd);
    uint8_t digest[kDigestBytes];
    Digest(record, sizeof record - kDigestBytes, digest);
    // A short file, a wrong magic or a digest mismatch all lead to 2.
    whole = whole && std::memcmp(record, kJournalMagic, sizeof kJournalMagic) == 0 &&
            std::memcmp(digest, record + sizeof record - kDigestBytes, kDigestBytes) == 0;
    return whole ? 1 : 2;
}

}  // namespace

std::string JournalPath(const std::string& imagePath) { return imagePath + ".header-journal"; }

bool CreateImageFile(const std::string& path, const uint8_t header[kHeaderSize], int64_t volumeBytes, bool force,
                     std::string* error, uint32_t dataOffset)
{
    // The header, zeros up to the volume, the volume, then the header's second copy.
    const uint8_t* copy = HeaderHasCopy(header) ? header : nullptr;
    int64_t total = static_cast<int64_t>(dataOffset) + volumeBytes + (copy ? kHeaderCopyArea : 0);
    if (force) {
        if (!ReplaceableFile(path, error) || !ReplaceFileAtomically(path, header, kHeaderSize, total, error, copy))
            return false;
    } else {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = errno == EEXIST ? path + " exists (use --force to replace it)" : Errno("cannot create " + path);
            return false;
        }
        bool ok = WriteFully(fd, header, kHeaderSize, 0) && ftruncate(fd, static_cast<off_t>(total)) == 0 &&
                  (!copy || WriteFully(fd, copy, kHeaderSize, static_cast<off_t>(total - kHeaderSize))) &&
                  fsync(fd) == 0;
        if (!ok)
            *error = Errno("cannot write " + path);
        close(fd);
        if (!ok) {
            unlink(path.c_str());
            return false;
        }
    }
    // A journal of an earlier image of this name does not belong to the new one; only ours
    // is removed.
    struct stat st;
    std::string journal = JournalPath(path);
    if (lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st))
        unlink(journal.c_str());
    return true;
}

bool RecoverHeader(const std::string& path, std::string* error, std::string* notice)
{
    std::string journal = JournalPath(path);
    uint8_t record[kJournalBytes];
    std::string ignored;
    int state = LoadJournal(journal, record, notice ? notice : &ignored);
    if (state <= 0)
        return true;
    if (state == 1) {
        const uint8_t* oldHeader = record + sizeof kJournalMagic;
        const uint8_t* newHeader = oldHeader + kHeaderSize;
        struct stat st;
        int fd = OpenChecked(path, O_RDWR, FileKind::RegularOrBlock, "image", &st, error);
        if (fd < 0) {
            sodium_memzero(record, sizeof record);
            return false;
        }
        uint8_t current[kHeaderSize];
        bool ok = ReadFully(fd, current, kHeaderSize, 0);
        bool belongs = ok && (SameHeader(current, newHeader) || SameHeader(current, oldHeader) ||
                              TornBetween(current, oldHeader, newHeader));
        if (ok && !belongs) {
            close(fd);
            sodium_memzero(record, sizeof record);
            if (notice)
                *notice = journal + " is of another header than " + path +
                          "'s; it is left alone: remove it if it is not yours";
            return true;
        }
        // The second copy follows whichever header the first copy keeps.
        if (ok && SameHeader(current, newHeader))
            ok = FinishHeaderCopy(fd, oldHeader, newHeader);
        else if (ok)
            ok =
                WriteFully(fd, oldHeader, kHeaderSize, 0) && fsync(fd) == 0 && UndoHeaderCopy(fd, oldHeader, newHeader);
        close(fd);
        sodium_memzero(record, sizeof record);
        if (!ok) {
            *error = Errno("cannot finish the interrupted header change of " + path);
            return false;
        }
    }
    // An incomplete journal was written before the header was touched.
    if (unlink(journal.c_str()) != 0 && errno != ENOENT) {
        *error = Errno("cannot remove " + journal);
        return false;
    }
    SyncDirectoryOf(journal);
    return true;
}

bool ReadImageHeader(const std::string& path, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error,
                     JournalUse use, std::string* notice)
{
    struct stat st;
    int fd = OpenChecked(path, O_RDONLY, FileKind::RegularOrBlock, "image", &st, error);
    if (fd < 0)
        return false;
    close(fd);
    std::string note;
    if (use == JournalUse::Finish) {
        if (!RecoverHeader(path, error, &note))
            return false;
    } else {
        uint8_t record[kJournalBytes];
        if (LoadJournal(JournalPath(path), record, &note) > 0)
            note = path + " has an unfinished header change (" + JournalPath(path) +
                   "); run a writing verb (mount or passwd) to finish it";
        sodium_memzero(record, sizeof record);
    }
    if (notice)
        *notice = note;
    fd = OpenChecked(path, O_RDONLY, FileKind::RegularOrBlock, "image", &st, error);
    if (fd < 0)
        return false;
    int64_t size = FileBytes(fd);
    bool ok = true;
    if (size < static_cast<int64_t>(2 * kHeaderSize))
        *error = path + " is too small to be an image", ok = false;
    else if (!ReadFully(fd, header, kHeaderSize, 0))
        *error = Errno("cannot read " + path), ok = false;
    else if (DiskBytes(header, size) < static_cast<int64_t>(2 * kHeaderSize))
        *error = path + " is too small to be an image", ok = false;
    close(fd);
    if (ok)
        *imageSize = DiskBytes(header, size);
    return ok;
}

bool ReplaceHeader(const std::string& path, const uint8_t newHeader[kHeaderSize], std::string* error)
{
    if (!RecoverHeader(path, error))
        return false;
    struct stat st;
    int fd = OpenChecked(path, O_RDWR, FileKind::RegularOrBlock, "image", &st, error);
    if (fd < 0)
        return false;
    // Held until fd closes: no host serves the image while its header changes.
    if (vtools::LockResult lock = vtools::LockImage(fd); lock != vtools::LockResult::Locked) {
        *error = lock == vtools::LockResult::InUse ? path + " is in use (mounted); unmount it first"
                                                   : Errno("cannot lock " + path);
        close(fd);
        return false;
    }
    uint8_t record[kJournalBytes];
    std::memcpy(record, kJournalMagic, sizeof kJournalMagic);
    if (!ReadFully(fd, record + sizeof kJournalMagic, kHeaderSize, 0)) {
        *error = Errno("cannot read " + path);
        close(fd);
        return false;
    }
    std::memcpy(record + sizeof kJournalMagic + kHeaderSize, newHeader, kHeaderSize);
    Digest(record, sizeof record - kDigestBytes, record + sizeof record - kDigestBytes);
    uint8_t oldHeader[kHeaderSize];
    std::memcpy(oldHeader, record + sizeof kJournalMagic, kHeaderSize);

    // A new file only: whatever lies at the journal's path (another user's file, a link) is
    // neither followed nor overwritten.
    std::string journal = JournalPath(path);
    int jfd = open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (jfd < 0 && errno == EEXIST) {
        *error = journal + " exists and is not a journal this tool trusts; remove it and try again";
        sodium_memzero(record, sizeof record);
        close(fd);
        return false;
    }
    bool ok = jfd >= 0 && WriteFully(jfd, record, sizeof record, 0) && fsync(jfd) == 0;
    if (jfd >= 0)
        ok = close(jfd) == 0 && ok;
    sodium_memzero(record, sizeof record);
    ok = ok && SyncDirectoryOf(journal);
    if (!ok) {
        *error = Errno("cannot write the journal " + journal);
        if (jfd >= 0)
            unlink(journal.c_str());
        close(fd);
        return false;
    }
    // The second copy first, then the first: a crash between them leaves the journal to finish.
    ok = PlaceHeaderCopy(fd, oldHeader, newHeader) && WriteFully(fd, newHeader, kHeaderSize, 0) && fsync(fd) == 0 &&
         SettleHeaderCopy(fd, oldHeader, newHeader);
    if (!ok) {
        *error = Errno("cannot write the header of " + path);
        close(fd);
        RecoverHeader(path, error);
        return false;
    }
    unlink(journal.c_str());
    SyncDirectoryOf(journal);
    close(fd);
    return true;
}

bool ReadHeaderFile(const std::string& path, uint8_t header[kHeaderSize], std::string* error)
{
    struct stat st;
    int fd = OpenChecked(path, O_RDONLY, FileKind::Regular, "header backup", &st, error);
    if (fd < 0)
        return false;
    // The size must match exactly, so a whole image named by mistake is refused instead of having
    // its first bytes taken for a backup.
    bool ok = st.st_size == static_cast<off_t>(kHeaderSize) && ReadFully(fd, header, kHeaderSize, 0);
    close(fd);
    if (!ok)
        *error = path + " is not a header backup (it must hold exactly 512 bytes)";
    return ok;
}

bool WriteHeaderFile(const std::string& path, const uint8_t header[kHeaderSize], bool force, std::string* error)
{
    if (force)
        return ReplaceableFile(path, error) && ReplaceFileAtomically(path, header, kHeaderSize, kHeaderSize, error);
    // Said before anything is written; the rename below refuses a file made meanwhile.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        *error = path + " exists (use --force to replace it)";
        return false;
    }
    return WriteFileBeside(path, header, kHeaderSize, kHeaderSize, false, error);
}

}  // namespace veldractl
