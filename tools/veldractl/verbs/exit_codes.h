// The exit codes of veldractl, one per cause a script may want to tell apart. Every verb
// returns one of these; docs/veldractl.md and --help list them from kExitCodeMeanings.
#pragma once

#include <cerrno>

namespace veldractl {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,         // anything not listed below
    kExitUsage = 2,           // unknown verb or option, malformed value, a slot number out of range
    kExitBadSecret = 3,       // no passphrase or key file opens the image
    kExitNoHost = 4,          // no host runs at the socket (and none was started)
    kExitAccessDenied = 5,    // the host, or a file's permissions, refused the caller
    kExitInUse = 6,           // the image, disk, letter or key slot is taken (mounted, locked, open)
    kExitNotFound = 7,        // no such image, backup, disk or key in a slot
    kExitNoSpace = 8,         // the file system holding the image is full
    kExitWeakPassphrase = 9,  // a new passphrase typed on a terminal failed the quality check
};

struct ExitCodeMeaning {
    int code;
    const char* meaning;
};

// The table --help prints.
inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {kExitOk, "success"},
    {kExitFailure, "any failure not listed below"},
    {kExitUsage, "unknown verb or option, malformed value, slot out of range, refused cipher"},
    {kExitBadSecret, "the passphrase or key file does not open the image"},
    {kExitNoHost, "no host runs at the socket (and none was started)"},
    {kExitAccessDenied, "the host, or a file's permissions, refused the caller"},
    {kExitInUse, "the image, disk, letter or key slot is in use"},
    {kExitNotFound, "no such image, backup file, disk or key slot"},
    {kExitNoSpace, "the file system holding the image is full"},
    {kExitWeakPassphrase, "a new passphrase typed on a terminal failed the quality check"},
};

// The exit code of a file operation that failed with error (an errno value).
inline int ExitCodeOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return kExitNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kExitAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kExitNoSpace;
    case EWOULDBLOCK:
    case EBUSY:
        return kExitInUse;
    default:
        return kExitFailure;
    }
}

}  // namespace veldractl
