// Checks the verbs make before they touch an image: is it mounted (here or by another host),
// is its key derivation within what this tool is willing to spend, does a backup belong to it,
// and does the user at a terminal agree.
#pragma once

#include <cstdint>
#include <string>

#include "commands.h"
#include "image_header.h"

namespace veldractl {

// The one line for an image that is mounted: "IMAGE is in use as H:" when the host at the
// socket serves it, else as mounted by another host. Empty when the image is not locked.
std::string ImageInUse(const Globals& g, const std::string& image);

// Refuses (with a line naming the image and the option that raises the limit) a header whose
// passphrase derivation asks for more memory or passes than the limits of g.
bool KdfWithinLimits(const Globals& g, const HeaderInfo& info, const std::string& image, std::string* error);

// True when backup is a header of the image whose header is now current: the very same header
// (same salt), or one that the passphrase opens to the same master secret as the current one,
// or, when the passphrase does not open the current header, one that it opens at all and of
// the same cipher. reason says why not. Headers that carry an image ID compare it first.
bool BackupBelongsToImage(const uint8_t backup[kHeaderSize], const uint8_t current[kHeaderSize],
                          const char* passphrase, size_t passphraseLength, std::string* reason);

// Asks question on the terminal and waits for "y" or "yes"; false when answered otherwise.
// Without a terminal the answer is no, and error says to pass --yes.
bool ConfirmOnTerminal(const std::string& question, std::string* error);

}  // namespace veldractl
