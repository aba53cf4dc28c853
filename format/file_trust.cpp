/*
 * Opens files and directories named by path while refusing a symbolic link as the last component,
 * and judges their kind, owner and mode. CheckKind looks at the path without opening it, while
 * OpenChecked and OpenPrivateDirectory open first and then examine the descriptor, so their
 * verdict is about the very file they return. Failures leave a message in error that names the
 * path.
 */
#include "image_format/file_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veldractl {

namespace {

std::string LinkError(const std::string& path, const char* what)
{
    char target[4096];
    // readlink adds no terminator, so the string is built from the returned length; a target over
    // 4095 bytes is shown cut.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    std::string shown = n > 0 ? std::string(target, static_cast<size_t>(n)) : "its target";
    return std::string(what) + " " + path + " is a symbolic link (to " + shown +
           "); give the path it points to if you trust it";
}

bool OfKind(const struct stat& st, FileKind kind, const std::string& path, const char* what, std::string* error)
{
    if (S_ISREG(st.st_mode) || (kind == FileKind::RegularOrBlock && S_ISBLK(st.st_mode)))
        return true;
    *error = std::string(what) + " " + path + " is not a regular file" +
             (kind == FileKind::RegularOrBlock ? " or block device" : "");
    return false;
}

}  // namespace

bool CheckKind(const std::string& path, FileKind kind, const char* what, struct stat* st, std::string* error)
{
    if (lstat(path.c_str(), st) != 0) {
        *error = "cannot open " + std::string(what) + " " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st->st_mode)) {
        *error = LinkError(path, what);
        return false;
    }
    return OfKind(*st, kind, path, what, error);
}

int OpenChecked(const std::string& path, int flags, FileKind kind, const char* what, struct stat* st,
                std::string* error)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW turns a
    // final link into ELOOP, while links in earlier components are still followed.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            *error = LinkError(path, what);
        } else {
            *error = "cannot open " + std::string(what) + " " + path + ": " + std::strerror(errno);
        }
        return -1;
    }
    if (fstat(fd, st) != 0 || !OfKind(*st, kind, path, what, error)) {
        close(fd);
        return -1;
    }
    // Regular files and block devices never block; later reads wait as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool TrustedOwner(const struct stat& st)
{
    // Root's files count as well as the user's own. Mode 0644 passes; 0664 fails on the group
    // write bit.
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int OpenPrivateDirectory(const std::string& path, bool create, std::string* error)
{
    // EEXIST may also mean a file or a link, so it only passes on to the open and the checks
    // below.
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR
                     ? path + " is not a directory (a symbolic link or a file); remove it"
                     : "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    // Stricter than TrustedOwner: root's directory is refused to another user, and so is any group
    // or other bit, so 0750 fails though nobody else can write there.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = path + " belongs to uid " + std::to_string(st.st_uid) + " with mode " + mode +
                 "; it must be yours with mode 0700: remove it";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace veldractl
