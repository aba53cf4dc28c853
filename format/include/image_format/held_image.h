// An image held from its first read to its last write. Its folder is opened once, one
// component at a time without following a symbolic link, and the image and every file beside
// it (the header journal, the re-encryption journal, a file being replaced) are then opened
// relative to that folder: renaming a folder on the path, or swapping it for a link, while a
// verb waits at a prompt changes nothing of what it reads or writes. A writer takes the image
// lock before its first read and keeps it to the end, and checks before each write that the
// image's name still leads to the file it holds.
//
// Run as root, a file is only written through folders that no other user may change (one
// owned by another user, or that a group or everyone may write unless it is sticky and the
// entry is root's), unless AllowUserFolders(true).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace veldractl {

// Set once from the command line (--allow-user-folders).
void AllowUserFolders(bool allow);
bool UserFoldersAllowed();

// A file's folder, held open; the file itself is named relative to it.
class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // Opens the folder of the absolute path. forWriting applies root's folder rule (above) to
    // every folder on the way and to the file's own entry. error names the folder refused.
    bool Open(const std::string& path, bool forWriting, std::string* error);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }  // the file's whole path, for messages
    const std::string& name() const { return name_; }  // its name in the folder

    // openat of the file's name followed by suffix ("" for the file itself), never following a
    // link (O_NOFOLLOW and O_CLOEXEC are added).
    int OpenEntry(const std::string& suffix, int flags, mode_t mode = 0) const;
    // lstat of the entry; false when it does not exist (or cannot be read).
    bool StatEntry(const std::string& suffix, struct stat* st) const;
    bool RemoveEntry(const std::string& suffix) const;
    bool RenameEntry(const std::string& fromSuffix, const std::string& toSuffix) const;
    // Gives the entry fromSuffix the file's own name only when that name is free (false with
    // errno EEXIST when it is taken); fromSuffix is gone afterwards on success.
    bool PlaceEntry(const std::string& fromSuffix) const;
    bool Sync() const;

    // After a failed Open: the errno of the call that failed, or 0 when root's folder rule
    // refused the folder.
    int failure() const { return failure_; }

private:
    int fd_ = -1;
    int failure_ = 0;
    std::string path_, name_;
};

class HeldImage {
public:
    enum class Access {
        Read,   // O_RDONLY, no lock
        Write,  // O_RDWR and the image lock, held until the object goes
    };
    enum class Opened {
        Ok,
        NotFound,
        InUse,  // another open description holds the image lock (a host, or another tool)
        Failed,
    };

    HeldImage() = default;
    HeldImage(const HeldImage&) = delete;
    HeldImage& operator=(const HeldImage&) = delete;
    ~HeldImage();

    // Opens the image at the absolute path: a regular file or a block device, no link, no FIFO
    // waited on. error is set for every result but Ok.
    Opened Open(const std::string& path, Access access, std::string* error);

    // Holds the image at the absolute path through fd, a descriptor open for reading and writing
    // whose open description already holds the image lock (the host's, for a mounted image); the
    // object owns fd from then on, and closes it even when this fails. Root's folder rule applies
    // unless allowUserFolders. False with error when the folder cannot be held or path no longer
    // leads to the file fd holds.
    bool Adopt(const std::string& path, int fd, bool allowUserFolders, std::string* error);

    int fd() const { return fd_; }
    const HeldFolder& folder() const { return folder_; }
    const std::string& path() const { return folder_.path(); }
    bool writable() const { return access_ == Access::Write; }

    // The image's size in bytes (header included), as it is now.
    int64_t Size() const;
    // False with a message when the image's name no longer leads to the file held (it was
    // renamed or replaced since it was opened).
    bool StillInPlace(std::string* error) const;

    // After a failed Open: the errno of the call that failed (0 when a rule refused, not the
    // system), and whether it was the open of the image itself rather than of a folder on its
    // path.
    int failure() const { return failure_; }
    bool failedAtImage() const { return failedAtImage_; }

private:
    HeldFolder folder_;
    int fd_ = -1;
    int failure_ = 0;
    bool failedAtImage_ = false;
    Access access_ = Access::Read;
    struct stat st_ {};
};

}  // namespace veldractl
