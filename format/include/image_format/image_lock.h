// The image lock: an exclusive open-file-description lock on the whole image file. The host
// holds it for as long as a disk serves the image; the tool takes it for a header change. So
// one image is never served by two hosts at once, and a header is never rewritten under a
// mounted disk.
#pragma once

#include <string>

namespace tools_common {

enum class LockResult {
    Locked,  // this descriptor now holds the lock
    InUse,   // another open description holds it
    Failed,  // the file system refused locking
};

// An exclusive lock needs fd open for writing; a shared one (a read-only disk, which several
// hosts may serve at once) needs it open for reading, and still keeps writers and header
// changes out. The lock lasts until the description is closed.
LockResult LockImage(int fd, bool shared = false);

// True when some other open description holds the lock on path (a mounted image).
bool ImageLockedElsewhere(const std::string& path);

}  // namespace tools_common
