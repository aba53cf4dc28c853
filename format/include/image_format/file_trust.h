// Opening files that lie beside an image or a socket without trusting what another user may
// have put there: no symbolic link is followed at the last step, no FIFO blocks the open, the
// kind of file is checked before a byte is read, and ownership and mode are checked where a
// file's content is believed.
#pragma once

#include <sys/stat.h>

#include <string>

namespace veldractl {

enum class FileKind {
    Regular,         // a regular file only
    RegularOrBlock,  // an image: a regular file or a block device
};

// Opens path with flags (O_CLOEXEC, O_NOFOLLOW and, while opening, O_NONBLOCK are added) and
// checks it is of kind. Returns the descriptor, or -1 with a one-line error naming the file
// (what says what it is: "image", "key file", ...) and the fix. st receives its status.
int OpenChecked(const std::string& path, int flags, FileKind kind, const char* what, struct stat* st,
                std::string* error);

// The same checks on what path names itself, without opening it (for a file another process
// is to open): not a symbolic link, of kind. st receives its status.
bool CheckKind(const std::string& path, FileKind kind, const char* what, struct stat* st, std::string* error);

// Owned by this process's effective user or by root, and writable by nobody else: what this
// tool believes the content of (journals, records).
bool TrustedOwner(const struct stat& st);

// The directory holding path ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// Opens (creating it 0700 when missing) a directory that only this user may write: owned by
// the effective user, no group or other bits. Returns an O_PATH-free descriptor usable with
// openat, or -1 with error.
int OpenPrivateDirectory(const std::string& path, bool create, std::string* error);

}  // namespace veldractl
