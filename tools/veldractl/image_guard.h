// Checks the verbs make before they touch an image: is it mounted (here or by another host),
// does a backup belong to it, and does the user at a terminal agree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commands.h"
#include "image_header.h"
#include "secret_memory.h"

namespace veldractl {

// The one line for an image that is mounted: "IMAGE is in use as H:" when the host at the
// socket serves it, else as mounted by another host. Empty when the image is not locked.
std::string ImageInUse(const Globals& g, const std::string& image);

// Asks for a passphrase when one is needed: its length, or -1 with error set.
using PassphraseAsker = std::function<long(SecretBuffer* passphrase, std::string* error)>;

// True when backup is a header of the image whose header is now current: the very same header;
// for two version-2 headers, one with the same image ID; otherwise (a version-1 header has no
// ID) one that the passphrase, asked only then, opens, of the same cipher and, when it opens
// the current header too, to the same key. reason says why not.
bool BackupBelongsToImage(const uint8_t backup[kHeaderSize], const uint8_t current[kHeaderSize],
                          const PassphraseAsker& ask, std::string* reason);

// Asks question on the terminal and waits for "y" or "yes"; false when answered otherwise.
// Without a terminal the answer is no, and error says to pass --yes.
bool ConfirmOnTerminal(const std::string& question, std::string* error);

}  // namespace veldractl
