// The requests the tool and the host send to the crypto service and the disk driver, through
// any user-mode client (in-process or remote). Key creation, which handles key material, is the
// tool's alone (veldractl/device_calls.h).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/nt_file.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"

namespace tools_common {

// How long a tool waits for another to release the disk driver's control device.
constexpr uint32_t kControlRetryMs = 5000;

// A status as text: its name when the tool knows it, then its hexadecimal value.
std::string StatusText(NTSTATUS status);
// The words alone for a status that has them, for a user's one line; "status 0x..." otherwise.
std::string StatusWords(NTSTATUS status);

NTSTATUS OpenCryptoService(const UserClient& client, UcHandle* handle);
NTSTATUS FreeKey(const UserClient& client, UcHandle crypto, uint32_t keyHandle);

// Opens the disk driver's control device, which serves one application at a time: while
// another holds it, tries again for up to retryMs; STATUS_DEVICE_BUSY when it stays held.
NTSTATUS OpenDiskControl(const UserClient& client, uint32_t retryMs, UcHandle* handle);
// options: the create options word (veldra::kCreateOption...), sent after the record when not 0;
// dataOffset: the volume's image offset, sent after the options when not the default 512.
NTSTATUS CreateDisk(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath,
                    int64_t imageSize, uint32_t keyHandle, uint32_t options = 0, uint32_t dataOffset = 512);
NTSTATUS RemoveLetter(const UserClient& client, UcHandle control, char letter);
NTSTATUS DeleteDisk(const UserClient& client, UcHandle control, char letter);
// Gives the letter's disk diskBytes of image (header included), once the image has grown.
NTSTATUS GrowDisk(const UserClient& client, UcHandle control, char letter, int64_t diskBytes);
NTSTATUS LetterMask(const UserClient& client, UcHandle control, uint32_t* mask);
// same is true when the disk of that letter was made from that image path.
NTSTATUS CheckImage(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath, bool* same);

// How many file objects are open on the disk of a letter (an NBD connection holds several, one
// per host client it uses).
NTSTATUS OpenCount(const UserClient& client, UcHandle control, char letter, uint32_t* opens);

// The volume size of a letter's disk and whether it takes writes; opens the disk for reading
// for as long as it asks.
NTSTATUS QueryDiskFacts(const UserClient& client, char letter, int64_t* volumeBytes, bool* writable);

// Opens the disk device of a letter for reading and writing.
NTSTATUS OpenDisk(const UserClient& client, char letter, UcHandle* handle);

}  // namespace tools_common
