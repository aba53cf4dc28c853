// Mounting and unmounting through any user-mode client: the key in the crypto service, the
// disk in the disk driver; the host binds the one to the other (host_bindings.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drive_letter.h"
#include "host_bindings.h"
#include "kernel/user_client.h"

namespace veldractl {

// The tool calls the shared pieces by their plain names.
using namespace tools_common;

// The key length stated in the create-key record of an image unlocked from its header is
// CipherKeyLength (cipher_names.h). Raw mode states 64, as images made elsewhere expect.
constexpr uint32_t kRawKeyLength = 64;

struct MountPlan {
    char letter;
    std::string image;       // absolute host path
    std::u16string dosPath;  // the executive's name of the image
    int64_t imageSize;       // bytes, header included
    int32_t algorithm;
    uint32_t keyLength;
    const uint8_t* key;        // 64 bytes
    const uint8_t* whitening;  // 512 bytes
    bool raw;
    bool readOnly = false;          // the disk refuses writes
    bool cachedImage = true;        // --cache=writeback: the host's page cache, durable at flush
    uint32_t dataOffset = 512;      // image offset of the volume
    bool allowSwapSecrets = false;  // give the key to a host whose memory is not locked
    bool allowDiscards = false;     // the disk takes trims (kCreateOptionAllowDiscards)
};

// Whether a disk of this plan may take trims. Every image may today; a kind of image whose
// sectors could not be read back once their blocks were given back is refused here, with the
// reason in why.
bool DiskMayDiscard(const MountPlan& plan, std::string* why);

// True when the host keeps keys out of swap (its memory is locked), or says nothing about it,
// or allow; otherwise false with the one line that says what to do.
bool HostKeepsKeysOffSwap(const UserClient& client, bool allow, std::string* error);

// Creates the key and the disk and waits until the disk answers a read. On any failure takes
// back what it made and says why in error, with the exit code in *code when given (in use
// when another host serves the image).
bool MountImage(const UserClient& client, const MountPlan& plan, std::string* error, int* code = nullptr);

// What an unmount found: with refuseOpen set, a disk that programs or NBD connections hold
// open is left alone; either way opens says how many file objects were open on it and nbd
// how many NBD clients held some of them.
struct UnmountReport {
    bool refuseOpen = false;
    uint32_t opens = 0;
    NbdUse nbd{0, 0};
    bool inUse = false;       // refused because of open handles
    bool notMounted = false;  // no disk has that letter
};

// Removes the letter and deletes the disk; the host frees its key. Fails, saying so, when the
// host could not free the key or knew none for the disk.
bool UnmountLetter(const UserClient& client, char letter, std::string* error, UnmountReport* report = nullptr);

struct MountedDisk {
    char letter;
    bool recorded;  // the host knows how the disk was made and lets this user see it
    HostMount record;
};
bool ListMounts(const UserClient& client, std::vector<MountedDisk>* disks, std::string* error);

// 0 when the letter is served by that image, 1 when not, -1 with error when it cannot tell.
int CheckMount(const UserClient& client, char letter, const std::u16string& dosPath, std::string* error);

// The first letter from D on that no disk uses, or 0.
char FreeLetter(const UserClient& client, std::string* error);

}  // namespace veldractl
