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

namespace tools_common {

constexpr char16_t kHostDeviceName[] = u"\\Device\\VELDRAHOST";
constexpr char16_t kHostLinkName[] = u"\\DosDevices\\VELDRAHOST";
constexpr char16_t kHostUserName[] = u"\\\\.\\VELDRAHOST";

// Device type 0x22, METHOD_BUFFERED, any access.
constexpr uint32_t kIoctlHostMounts = 0x222400;   // writes one HostMountEntry per disk the caller may see
constexpr uint32_t kIoctlHostRelease = 0x222404;  // reads a letter (4 bytes), writes a HostRelease
constexpr uint32_t kIoctlHostTagNbd = 0x222408;   // reads an NbdTag: this connection serves an NBD client
constexpr uint32_t kIoctlHostNbdUse = 0x22240C;   // reads a letter (4 bytes), writes an NbdUse
constexpr uint32_t kIoctlHostProcess = 0x222410;  // writes a HostProcessInfo
// The changes of a mounted image, made by the host that holds its lock, for the host's own user
// only (see HostHeaderChange): the header read, the header replaced, the image grown.
constexpr uint32_t kIoctlHostReadHeader = 0x222414;     // reads a letter (4 bytes), writes a HostHeader
constexpr uint32_t kIoctlHostReplaceHeader = 0x222418;  // reads a HostHeaderChange, writes a HostAnswer
constexpr uint32_t kIoctlHostGrowImage = 0x22241C;      // reads a HostGrowth, writes a HostAnswer
// The host's own NBD server started on a socket, and where it serves, for the host's own user
// (and root) only.
constexpr uint32_t kIoctlHostServeNbd = 0x222420;   // reads a HostNbdServe, writes a HostAnswer
constexpr uint32_t kIoctlHostNbdServed = 0x222424;  // writes a HostNbdServe (an empty path: nowhere)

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

constexpr uint32_t kHostHeaderBytes = 512;
constexpr uint32_t kHostMessageBytes = 512;

// What became of a change of a mounted image; every result but kChangeDone comes with its words.
enum HostChangeResult : int32_t {
    kChangeDone = 0,
    kChangeDenied = 1,         // the caller is not the host's user (nor root)
    kChangeNoDisk = 2,         // no disk has the letter, or the host holds no write lock on its image
    kChangeHeaderChanged = 3,  // the header is no longer the one the change was built from
    kChangeRefused = 4,        // the change itself is refused (a shrink, a size that is no image)
    kChangeNoSpace = 5,        // the file system holding the image is full
    kChangeFailed = 6,         // the image could not be read or written
    kChangeInUse = 7,          // the disk is read-only: its image is not written while it serves
};

// The header of a mounted image as the host reads it under the image lock, an interrupted
// header change finished first.
struct HostHeader {
    int32_t result;  // HostChangeResult
    uint32_t reserved;
    int64_t diskBytes;  // the header and the volume (the image less its second header copy)
    uint8_t header[kHostHeaderBytes];
    char message[kHostMessageBytes];  // NUL-terminated, empty on success
};

// Asks the host to replace the header of the letter's image with replacement when it still is
// expected (else nothing is written), through the header journal beside the image, both copies
// kept in step. Only the host's own user (or root) may ask: the header decides who opens the
// image.
struct HostHeaderChange {
    uint32_t letter;
    uint32_t flags;  // kHostChangeAllowUserFolders
    uint8_t expected[kHostHeaderBytes];
    uint8_t replacement[kHostHeaderBytes];
};
// Root's folder rule (no file written through a folder another user may change) is waived, as
// the tool's --allow-user-folders waives it.
constexpr uint32_t kHostChangeAllowUserFolders = 1;

// Asks the host to grow the letter's image to diskBytes of header and volume (its second header
// copy moved after the new volume) when its header still is expected. Only growth.
struct HostGrowth {
    uint32_t letter;
    uint32_t flags;  // kHostChangeAllowUserFolders
    int64_t diskBytes;
    uint8_t expected[kHostHeaderBytes];
};

// Where and how the host is to serve NBD itself. A host that serves NBD already answers
// kChangeDone when it serves at the same path with the same settings, kChangeInUse otherwise.
struct HostNbdServe {
    char socketPath[kHostImageBytes];  // absolute, UTF-8, NUL-terminated
    uint32_t maxConnections;           // 1 to 1024
    uint32_t readOnly;                 // 1: every export read-only
};

struct HostAnswer {
    int32_t result;  // HostChangeResult
    uint32_t reserved;
    char message[kHostMessageBytes];  // NUL-terminated, empty on success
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

// The changes of a mounted image through its host. Each returns the status of the exchange;
// when it succeeded, the host's own answer is in the record (result and message).
NTSTATUS ReadHostHeader(const UserClient& client, char letter, HostHeader* answer);
NTSTATUS ReplaceHostHeader(const UserClient& client, const HostHeaderChange& change, HostAnswer* answer);
NTSTATUS GrowHostImage(const UserClient& client, const HostGrowth& growth, HostAnswer* answer);
NTSTATUS AskHostToServeNbd(const UserClient& client, const HostNbdServe& serve, HostAnswer* answer);
// Where the host serves NBD itself: an empty socketPath when it does not (or does not tell
// this user).
NTSTATUS QueryHostNbdServer(const UserClient& client, HostNbdServe* served);

}  // namespace tools_common
