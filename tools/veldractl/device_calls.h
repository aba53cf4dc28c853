// The requests the tool sends to the crypto service and the disk driver, through any user-mode
// client (in-process or remote).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/nt_file.h"
#include "kernel/user_client.h"

namespace veldractl {

// A status as text: its name when the tool knows it, else its hexadecimal value.
std::string StatusText(NTSTATUS status);

NTSTATUS OpenCryptoService(const UserClient& client, UcHandle* handle);
// Creates a key; the request record lives in locked memory and is wiped. keyHandle is 0 when
// the service refused the key.
NTSTATUS CreateKey(const UserClient& client, UcHandle crypto, int32_t algorithm, uint32_t keyLength,
                   const uint8_t key[64], const uint8_t whitening[512], uint32_t* keyHandle);
NTSTATUS FreeKey(const UserClient& client, UcHandle crypto, uint32_t keyHandle);

// Opens the disk driver's control device, which serves one application at a time: while
// another holds it, tries again for up to retryMs; STATUS_DEVICE_BUSY when it stays held.
NTSTATUS OpenDiskControl(const UserClient& client, uint32_t retryMs, UcHandle* handle);
// options: the create options word (veldra::kCreateOption...).
NTSTATUS CreateDisk(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath,
                    int64_t imageSize, uint32_t keyHandle, uint32_t options);
NTSTATUS RemoveLetter(const UserClient& client, UcHandle control, char letter);
NTSTATUS DeleteDisk(const UserClient& client, UcHandle control, char letter);
NTSTATUS LetterMask(const UserClient& client, UcHandle control, uint32_t* mask);
// same is true when the disk of that letter was made from that image path.
NTSTATUS CheckImage(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath,
                    bool* same);

// Opens the disk device of a letter for reading and writing.
NTSTATUS OpenDisk(const UserClient& client, char letter, UcHandle* handle);

}  // namespace veldractl
