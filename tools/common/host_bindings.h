// The host's own record of what is mounted: which key serves which disk, made by whom, from
// which image. The host keeps it from the calls it carries (not from files anyone could
// write), frees a disk's key when the disk is deleted and the keys of a connection that ended
// before binding them, and answers these queries on its device "\\.\VELDRAHOST" to the user
// who mounted (and to root).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/user_client.h"

namespace vtools {

constexpr char16_t kHostDeviceName[] = u"\\Device\\VELDRAHOST";
constexpr char16_t kHostLinkName[] = u"\\DosDevices\\VELDRAHOST";
constexpr char16_t kHostUserName[] = u"\\\\.\\VELDRAHOST";

// Device type 0x22, METHOD_BUFFERED, any access.
constexpr uint32_t kIoctlHostMounts = 0x222400;   // writes one HostMountEntry per disk the caller may see
constexpr uint32_t kIoctlHostRelease = 0x222404;  // reads a letter (4 bytes), writes a HostRelease
constexpr uint32_t kIoctlHostTagNbd = 0x222408;   // reads an NbdTag: this connection serves an NBD client
constexpr uint32_t kIoctlHostNbdUse = 0x22240C;   // reads a letter (4 bytes), writes an NbdUse
constexpr uint32_t kIoctlHostProcess = 0x222410;  // writes a HostProcessInfo

constexpr uint32_t kHostImageBytes = 1024;

struct HostMountEntry {
    uint32_t letter;              // 'A' to 'Z'
    int32_t algorithm;            // of the key the disk was made with
    uint32_t raw;                 // 1: a raw key (key length 64), 0: unlocked from a header
    uint32_t uid;                 // who made the disk
    uint32_t options;             // the create options word the disk was made with
    uint32_t dataOffset;          // image offset of the volume
    char image[kHostImageBytes];  // the host path, UTF-8, NUL-terminated
};

enum HostReleaseState : uint32_t {
    kReleaseNone = 0,    // no deletion of that letter is known
    kReleaseFreed = 1,   // the disk was deleted and its key freed
    kReleaseFailed = 2,  // the disk was deleted, its key could not be freed (status says why)
    kReleaseNoKey = 3,   // the disk was deleted; its key had been freed before
};

struct HostRelease {
    uint32_t state;
    int32_t status;
};

// The host process itself. The kernel's credentials of the socket's peer name whoever made the
// listening socket, which is not the host when systemd passed the socket to it.
struct HostProcessInfo {
    uint32_t pid;
    uint32_t uid;           // effective
    uint32_t memoryLocked;  // 1: its memory is locked (no key reaches swap)
};

// Sent by the NBD plugin on each of its connections to the host once it holds the disk open:
// the connections that carry one NBD client share its id.
struct NbdTag {
    uint32_t letter;  // 'A' to 'Z'
    uint32_t reserved;
    uint64_t id;
};

// The tagged connections that hold a disk open now.
struct NbdUse {
    uint32_t clients;  // NBD clients (distinct ids)
    uint32_t handles;  // handles of the disk those clients hold
};

struct HostMount {
    char letter;
    int32_t algorithm;
    bool raw;
    uint32_t uid;
    std::string image;
    uint32_t options = 0;  // veldra::kCreateOption...
    uint32_t dataOffset = 512;
};

// What the host says is mounted (only what this user may see); STATUS_OBJECT_NAME_NOT_FOUND
// from a host without the table.
NTSTATUS QueryHostMounts(const UserClient& client, std::vector<HostMount>* mounts);
// What became of the key of the letter's disk at its last deletion.
NTSTATUS QueryKeyRelease(const UserClient& client, char letter, HostRelease* release);
// Tags the client's connection as one of NBD client id's, serving letter.
NTSTATUS TagNbdClient(const UserClient& client, char letter, uint64_t id);
// How many NBD clients hold the letter's disk open, and with how many handles; zeros from a
// host that keeps no tags.
NTSTATUS QueryNbdUse(const UserClient& client, char letter, NbdUse* use);
// The host's pid and uid.
NTSTATUS QueryHostProcess(const UserClient& client, HostProcessInfo* info);

}  // namespace vtools
