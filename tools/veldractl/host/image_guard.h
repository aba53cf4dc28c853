// Checks the verbs make before they touch an image: is it mounted (here or by another host),
// does a backup belong to it, and does the user at a terminal agree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image_format/held_image.h"
#include "image_format/image_header.h"
#include "prompts/secret_memory.h"
#include "verbs/commands.h"

namespace veldractl {

// The one line for an image that is mounted: "IMAGE is in use as H:" when the host at the
// socket serves it, else as mounted by another host. Empty when the image is not locked.
std::string ImageInUse(const Globals& g, const std::string& image);

// Holds image with access (held_image.h). Returns an exit code: kExitOk, kExitNotFound,
// kExitInUse (naming the letter when the host at the socket serves it), the code and words of
// messages.h for an image that may not be opened (kExitAccessDenied), or kExitFailure, with
// error set.
int HoldImage(const Globals& g, const std::string& image, HeldImage::Access access, HeldImage* held,
              std::string* error);

// How a header backup, opened with a secret to backupMaster (which proves the backup intact),
// stands to the image's current header.
enum class BackupFit {
    SameKey,   // the current header seals the same master secret: the volume stays readable
    OtherKey,  // the current header opens to another master secret: the volume would be lost
    Unknown,   // the current header cannot be checked (damaged, or the secret does not open it)
};

// SameKey when the current header is a version-2 header whose MAC the backup's master secret
// keys, or when secret opens the current header to the same master secret. reason says why
// not, in a few words.
BackupFit FitOfBackup(const uint8_t backup[kHeaderSize], const uint8_t current[kHeaderSize], const SlotSecret& secret,
                      const MasterSecret& backupMaster, const OpenOptions& options, std::string* reason);

// Asks question on the terminal and waits for "y" or "yes"; false when answered otherwise.
// Without a terminal the answer is no, and error says to pass --yes.
bool ConfirmOnTerminal(const std::string& question, std::string* error);

}  // namespace veldractl
