// The image lock: an exclusive open-file-description lock on the whole image file. The host
// holds it for as long as a disk serves the image; the tool takes it for a header change. So
// one image is never served by two hosts at once, and a header is never rewritten under a
// mounted disk.
#pragma once

#include <string>

namespace vtools {

enum class LockResult {
    Locked,  // this descriptor now holds the lock
    InUse,   // another open description holds it
    Failed,  // the file system refused locking
};

// fd must be open for writing. The lock lasts until the description is closed.
LockResult LockImage(int fd);

// True when some other open description holds the lock on path (a mounted image).
bool ImageLockedElsewhere(const std::string& path);

}  // namespace vtools
