#include "image_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veldractl {
namespace {

constexpr char kJournalMagic[8] = {'V', 'L', 'D', 'R', 'J', 'R', 'N', '1'};
constexpr size_t kDigestBytes = 32;
constexpr size_t kJournalBytes = sizeof kJournalMagic + 2 * kHeaderSize + kDigestBytes;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const uint8_t* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t r = pread(fd, data, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        data += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

bool SyncDirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

void Digest(const uint8_t* data, size_t n, uint8_t out[kDigestBytes])
{
    crypto_generichash(out, kDigestBytes, data, n, nullptr, 0);
}

// The authenticated bytes of a header: all but the partition type at 492..495.
bool SameHeader(const uint8_t* a, const uint8_t* b)
{
    return std::memcmp(a, b, 492) == 0 && std::memcmp(a + 496, b + 496, kHeaderSize - 496) == 0;
}

}  // namespace

std::string JournalPath(const std::string& imagePath) { return imagePath + ".header-journal"; }

bool CreateImageFile(const std::string& path, const uint8_t header[kHeaderSize], int64_t volumeBytes, bool force,
                     std::string* error)
{
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? path + " exists (use --force to replace it)" : Errno("cannot create " + path);
        return false;
    }
    bool ok = ftruncate(fd, 0) == 0 && WriteAll(fd, header, kHeaderSize, 0) &&
              ftruncate(fd, static_cast<off_t>(kHeaderSize) + volumeBytes) == 0 && fsync(fd) == 0;
    if (!ok)
        *error = Errno("cannot write " + path);
    close(fd);
    if (!ok)
        unlink(path.c_str());
    unlink(JournalPath(path).c_str());
    return ok;
}

bool RecoverHeader(const std::string& path, std::string* error)
{
    std::string journal = JournalPath(path);
    int jfd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0)
        return errno == ENOENT ? true : (*error = Errno("cannot read " + journal), false);
    uint8_t record[kJournalBytes];
    bool whole = ReadAll(jfd, record, sizeof record, 0);
    close(jfd);
    uint8_t digest[kDigestBytes];
    Digest(record, sizeof record - kDigestBytes, digest);
    whole = whole && std::memcmp(record, kJournalMagic, sizeof kJournalMagic) == 0 &&
            std::memcmp(digest, record + sizeof record - kDigestBytes, kDigestBytes) == 0;
    if (whole) {
        const uint8_t* oldHeader = record + sizeof kJournalMagic;
        const uint8_t* newHeader = oldHeader + kHeaderSize;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *error = Errno("cannot open " + path);
            return false;
        }
        uint8_t current[kHeaderSize];
        bool ok = ReadAll(fd, current, kHeaderSize, 0);
        if (ok && !SameHeader(current, newHeader))
            ok = WriteAll(fd, oldHeader, kHeaderSize, 0) && fsync(fd) == 0;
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

bool ReadImageHeader(const std::string& path, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error)
{
    if (!RecoverHeader(path, error))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + path);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        *error = path + " is not a regular file";
    else if (st.st_size < static_cast<off_t>(2 * kHeaderSize))
        *error = path + " is too small to be an image", ok = false;
    else if (!ReadAll(fd, header, kHeaderSize, 0))
        *error = Errno("cannot read " + path), ok = false;
    close(fd);
    if (ok)
        *imageSize = st.st_size;
    return ok;
}

bool ReplaceHeader(const std::string& path, const uint8_t newHeader[kHeaderSize], std::string* error)
{
    if (!RecoverHeader(path, error))
        return false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + path + " for writing");
        return false;
    }
    uint8_t record[kJournalBytes];
    std::memcpy(record, kJournalMagic, sizeof kJournalMagic);
    if (!ReadAll(fd, record + sizeof kJournalMagic, kHeaderSize, 0)) {
        *error = Errno("cannot read " + path);
        close(fd);
        return false;
    }
    std::memcpy(record + sizeof kJournalMagic + kHeaderSize, newHeader, kHeaderSize);
    Digest(record, sizeof record - kDigestBytes, record + sizeof record - kDigestBytes);

    std::string journal = JournalPath(path);
    int jfd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = jfd >= 0 && WriteAll(jfd, record, sizeof record, 0) && fsync(jfd) == 0;
    if (jfd >= 0)
        ok = close(jfd) == 0 && ok;
    sodium_memzero(record, sizeof record);
    ok = ok && SyncDirectoryOf(journal);
    if (!ok) {
        *error = Errno("cannot write the journal " + journal);
        unlink(journal.c_str());
        close(fd);
        return false;
    }
    ok = WriteAll(fd, newHeader, kHeaderSize, 0) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
        *error = Errno("cannot write the header of " + path);
        RecoverHeader(path, error);
        return false;
    }
    unlink(journal.c_str());
    SyncDirectoryOf(journal);
    return true;
}

bool ReadHeaderFile(const std::string& path, uint8_t header[kHeaderSize], std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + path);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kHeaderSize) &&
              ReadAll(fd, header, kHeaderSize, 0);
    close(fd);
    if (!ok)
        *error = path + " is not a header backup (it must hold exactly 512 bytes)";
    return ok;
}

bool WriteHeaderFile(const std::string& path, const uint8_t header[kHeaderSize], bool force, std::string* error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? path + " exists (use --force to replace it)" : Errno("cannot create " + path);
        return false;
    }
    bool ok = WriteAll(fd, header, kHeaderSize, 0) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok)
        *error = Errno("cannot write " + path);
    return ok;
}

}  // namespace veldractl
