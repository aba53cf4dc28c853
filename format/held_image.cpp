/*
 * Opens an image by walking its path folder by folder, then keeps both the folder and the image
 * open, so that later steps act on held descriptors and not on a path that may have changed.
 * HeldFolder does the walk and, for root, refuses folders that others may change; its entry
 * methods work on the image's name plus a suffix. HeldImage opens or adopts the image, takes the
 * lock when it opens for writing, and remembers the file's device and inode. StillInPlace compares
 * these with what the name leads to now.
 */
#include "image_format/held_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image_format/image_lock.h"

namespace veldractl {
namespace {

bool allowUserFolders = false;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Who besides root may rename or replace the entry of a folder: "" when nobody, else a few words
// naming them. entry is null for an entry still to be made (it will be root's).
std::string OthersWhoMayChange(const struct stat& folder, const struct stat* entry)
{
    // An owner can give himself write permission at will, so the mode bits do not matter for a
    // folder that is not root's.
    if (folder.st_uid != 0)
        return "its owner, uid " + std::to_string(folder.st_uid);
    bool entryRoots = entry == nullptr || entry->st_uid == 0;
    // In a sticky folder an entry may be renamed or removed by its owner, the folder's owner or
    // root. With mode 1777 and root owning both, nobody else is left; an entry of uid 1000 in the
    // same folder gives "every user".
    bool sticky = (folder.st_mode & S_ISVTX) != 0;
    if ((folder.st_mode & S_IWOTH) && !(sticky && entryRoots))
        return "every user";
    if ((folder.st_mode & S_IWGRP) && folder.st_gid != 0 && !(sticky && entryRoots))
        return "group " + std::to_string(folder.st_gid);
    return "";
}

std::string FolderRefusal(const std::string& folder, const std::string& who)
{
    return "as root, nothing is written through " + folder + ": " + who +
           " may change it; move the file to a folder only root may change, or pass --allow-user-folders "
           "before the verb";
}

}  // namespace

void AllowUserFolders(bool allow) { allowUserFolders = allow; }
bool UserFoldersAllowed() { return allowUserFolders; }

HeldFolder::~HeldFolder()
{
    if (fd_ >= 0)
        close(fd_);
}

bool HeldFolder::Open(const std::string& path, bool forWriting, std::string* error)
{
    path_ = path;
    failure_ = 0;
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
        *error = "'" + path + "' is not an absolute file path";
        failure_ = EINVAL;
        return false;
    }
    name_ = path.substr(slash + 1);
    const bool rootRule = forWriting && geteuid() == 0 && !allowUserFolders;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string walked;
    struct stat here {};
    if (fd < 0 || fstat(fd, &here) != 0) {
        failure_ = errno;
        *error = Errno("cannot open /");
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Each folder is opened from the one before it; a component that is a link stops the walk.
    for (size_t at = 1; at <= slash;) {
        // For /a/b/img the last slash is at 4: the walk opens a, then b with next equal to slash,
        // and stops with at = 5. For /img it does not run, and / itself is held.
        size_t next = path.find('/', at);
        std::string part = path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".")
            continue;
        // A folder that may only be searched (mode 0711, say) is held as a path; the image's own
        // folder is opened for reading where it can be, so that it can be synced.
        const int walk = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int child = openat(fd, part.c_str(), (next >= slash ? O_RDONLY : O_PATH) | walk);
        if (child < 0 && errno == EACCES)
            child = openat(fd, part.c_str(), O_PATH | walk);
        std::string shown = walked.empty() ? "/" : walked;
        walked += "/" + part;
        if (child < 0) {
            failure_ = errno;
            *error = errno == ELOOP || errno == ENOTDIR ? "folder " + walked + " of " + path +
                                                              " is a symbolic link or not a folder; give its real path"
                                                        : Errno("cannot open folder " + walked);
            close(fd);
            return false;
        }
        struct stat childSt {};
        fstat(child, &childSt);
        // here is the parent: whoever may change it could swap the child, so each step is judged,
        // not just the last folder. failure_ stays 0 on a refusal, as no system call failed.
        if (rootRule) {
            if (std::string who = OthersWhoMayChange(here, &childSt); !who.empty()) {
                *error = FolderRefusal(shown, who);
                close(child);
                close(fd);
                return false;
            }
        }
        close(fd);
        fd = child;
        here = childSt;
    }
    // The same question for the image's own entry in the last folder.
    if (rootRule) {
        struct stat entry {};
        bool exists = fstatat(fd, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
        if (std::string who = OthersWhoMayChange(here, exists ? &entry : nullptr); !who.empty()) {
            *error = FolderRefusal(walked.empty() ? "/" : walked, who);
            close(fd);
            return false;
        }
    }
    fd_ = fd;
    return true;
}

int HeldFolder::OpenEntry(const std::string& suffix, int flags, mode_t mode) const
{
    return openat(fd_, (name_ + suffix).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool HeldFolder::StatEntry(const std::string& suffix, struct stat* st) const
{
    return fstatat(fd_, (name_ + suffix).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HeldFolder::RemoveEntry(const std::string& suffix) const
{
    // An entry that is already gone counts as removed.
    return unlinkat(fd_, (name_ + suffix).c_str(), 0) == 0 || errno == ENOENT;
}

bool HeldFolder::RenameEntry(const std::string& fromSuffix, const std::string& toSuffix) const
{
    return renameat(fd_, (name_ + fromSuffix).c_str(), fd_, (name_ + toSuffix).c_str()) == 0;
}

// Gives the entry with the suffix the image's own name without replacing anything. When the name
// is taken, the rename fails with EEXIST, which does not lead to the fallback, and the result is
// false.
bool HeldFolder::PlaceEntry(const std::string& fromSuffix) const
{
    const std::string from = name_ + fromSuffix;
    if (renameat2(fd_, from.c_str(), fd_, name_.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without RENAME_NOREPLACE: a hard link also fails when the name is taken.
    if ((errno != EINVAL && errno != ENOSYS) || linkat(fd_, from.c_str(), fd_, name_.c_str(), 0) != 0)
        return false;
    unlinkat(fd_, from.c_str(), 0);
    return true;
}

// Asks for renames and removals in the folder to reach the disk. A folder held with O_PATH cannot
// be synced: fsync fails and the result is false.
bool HeldFolder::Sync() const { return fsync(fd_) == 0; }

HeldImage::~HeldImage()
{
    if (fd_ >= 0)
        close(fd_);
}

HeldImage::Opened HeldImage::Open(const std::string& path, Access access, std::string* error)
{
    access_ = access;
    failure_ = 0;
    failedAtImage_ = false;
    if (!folder_.Open(path, access == Access::Write, error)) {
        failure_ = folder_.failure();
        if (failure_ == ENOENT) {
            *error = path + " does not exist";
            return Opened::NotFound;
        }
        return Opened::Failed;
    }
    int flags = access == Access::Write ? O_RDWR : O_RDONLY;
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
    // be checked.
    fd_ = folder_.OpenEntry("", flags | O_NONBLOCK);
    if (fd_ < 0) {
        int saved = errno;
        failure_ = saved;
        failedAtImage_ = true;
        if (saved == ENOENT) {
            *error = path + " does not exist";
            return Opened::NotFound;
        }
        if (saved == ELOOP) {
            char target[4096];
            // readlinkat writes no terminating zero, so the string is built from n.
            ssize_t n = readlinkat(folder_.fd(), folder_.name().c_str(), target, sizeof target - 1);
            std::string shown = n > 0 ? std::string(target, static_cast<size_t>(n)) : "its target";
            *error =
                "image " + path + " is a symbolic link (to " + shown + "); give the path it points to if you trust it";
        } else {
            errno = saved;
            *error = Errno("cannot open image " + path);
        }
        return Opened::Failed;
    }
    // st_ keeps the device and inode that StillInPlace compares with later.
    if (fstat(fd_, &st_) != 0 || !(S_ISREG(st_.st_mode) || S_ISBLK(st_.st_mode))) {
        *error = "image " + path + " is not a regular file or block device";
        return Opened::Failed;
    }
    // Regular files and block devices never block; later reads wait as usual.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    if (access == Access::Write) {
        tools_common::LockResult lock = tools_common::LockImage(fd_);
        if (lock == tools_common::LockResult::InUse) {
            *error = path + " is in use: another host has it mounted, or another veldractl is changing it "
                            "(unmount it there first, or wait)";
            return Opened::InUse;
        }
        if (lock != tools_common::LockResult::Locked) {
            failure_ = errno;
            *error = Errno("cannot lock " + path);
            return Opened::Failed;
        }
    }
    return Opened::Ok;
}

// Takes over a descriptor that is already open. fd_ is set first, so the destructor closes it even
// when a later step fails. No lock is taken here.
bool HeldImage::Adopt(const std::string& path, int fd, bool allowUserFolders, std::string* error)
{
    fd_ = fd;
    access_ = Access::Write;
    failure_ = 0;
    failedAtImage_ = false;
    if (fstat(fd_, &st_) != 0) {
        *error = Errno("cannot read the state of " + path);
        return false;
    }
    // The folder rule is applied when this process is root and the caller did not waive it.
    if (!folder_.Open(path, !allowUserFolders, error))
        return false;
    return StillInPlace(error);
}

int64_t HeldImage::Size() const
{
    struct stat st;
    // Asked anew and not taken from st_, as the file may have grown since it was opened.
    if (fstat(fd_, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    // st_size does not give the size of a block device, so the kernel is asked for its bytes.
    uint64_t bytes = 0;
    return ioctl(fd_, BLKGETSIZE64, &bytes) == 0 ? static_cast<int64_t>(bytes) : -1;
}

bool HeldImage::StillInPlace(std::string* error) const
{
    struct stat now;
    // Device and inode together name one file. A link put in its place is not followed, and so
    // differs.
    if (folder_.StatEntry("", &now) && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino)
        return true;
    *error = path() + " was renamed or replaced while this verb ran; nothing was written";
    return false;
}

}  // namespace veldractl
