// The exit codes of veldractl, one per cause a script may want to tell apart. Every verb
// returns one of these; docs/veldractl.md lists them.
#pragma once

namespace veldractl {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,         // anything not listed below
    kExitUsage = 2,           // unknown verb or option, malformed value
    kExitBadSecret = 3,       // no passphrase or key file opens the image
    kExitNoHost = 4,          // no host runs at the socket (and none was started)
    kExitAccessDenied = 5,    // the host, or a file's permissions, refused the caller
    kExitInUse = 6,           // the image or disk is mounted, locked or has open users
    kExitNotFound = 7,        // no such image, backup or disk
    kExitNoSpace = 8,         // the file system holding the image is full
    kExitWeakPassphrase = 9,  // a new passphrase typed on a terminal failed the quality check
};

}  // namespace veldractl
