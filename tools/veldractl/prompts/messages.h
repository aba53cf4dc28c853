// The wordings a user reads, one per cause, each with its exit code (exit_codes.h), so that
// every verb says the same thing for the same fault.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"
#include "kernel/nt_types.h"
#include "verbs/exit_codes.h"

namespace veldractl {

// A one-line fault: the words for the user and the exit code for scripts.
struct Fault {
    int code = kExitOk;
    std::string text;
    explicit operator bool() const { return code != kExitOk; }
};

std::string NoHostText(const std::string& socketPath);
std::string HostRefusesText(const std::string& socketPath);
// The host's connection closed in the middle of a request: the host ended or was killed.
std::string HostEndedText();
std::string BadLetterText(const std::string& given);
std::string WrongPassphraseText(const std::string& image);
std::string LetterInUseText(char letter);
std::string NotMountedText(char letter);
// An image that is mounted: "IMAGE is in use as H:" (letter 0: by another host).
std::string ImageMountedText(const std::string& image, char letter);
// An image whose lock is held, by a host or a tool changing it, that no host at the socket
// serves.
std::string ImageLockedText(const std::string& image);
// Who holds a disk open, in words: "1 NBD connection", "2 open handles", or "1 NBD connection
// and 1 other open handle". opens counts every handle, nbdHandles those of the NBD clients.
std::string HoldersText(uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles);
// An unmount refused because of them.
std::string DiskInUseText(char letter, uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles);
std::string NoSpaceText(const std::string& image);
// A request to the disk driver's control device that failed.
std::string DriverSilentText(NTSTATUS status);
// No locked memory for an image's secrets.
std::string NoSecretMemoryText();
// Why the disk driver's control device did not open (held by another tool, or refused).
std::string ControlOpenText(NTSTATUS status);

// A header status other than Ok as the one line and exit code of every verb.
Fault HeaderFault(HeaderStatus status, const std::string& image);

// Why the image cannot be opened for reading (or reading and writing): missing, permission,
// read-only file system, immutable, a symbolic link. No fault when it opens.
Fault ImageFileFault(const std::string& image, bool write);
// The same for an open of image that failed with error (an errno value).
Fault FileOpenFault(const std::string& image, int error, bool write);

// Why the host could not open an image the tool asked it to serve, told from the image file
// itself (the disk driver reports only that the open failed).
Fault ImageOpenFault(const std::string& image, bool readOnly);

}  // namespace veldractl
