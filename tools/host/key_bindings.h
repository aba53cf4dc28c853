// The host's table of which key serves which disk, kept from the device-control calls the
// server carries (see veldractl/host_bindings.h for what it answers). It also holds the image
// lock of every disk it serves, so that no other host mounts the same image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_bindings.h"
#include "veldra_remote/remote_server.h"

namespace veldrahost {

// Opens the crypto service for freeing keys and starts the driver that answers the queries.
// Call once, after the drivers are loaded and before the server starts.
NTSTATUS StartKeyBindings();

// The observer to give the server.
const VrCallObserver* KeyBindingObserver();

// The disks uid may see (root sees every one).
std::vector<tools_common::HostMountEntry> VisibleMounts(uint32_t uid);
// The fate of the key of letter's last deleted disk, if uid may know it.
tools_common::HostRelease LastRelease(char letter, uint32_t uid);

// The image the letter's disk serves, as the host holds it: a duplicate of the descriptor that
// holds its lock (the caller closes it) and its host path.
enum class HeldDiskImage {
    Held,      // *fd and *path are set
    NoDisk,    // no disk has the letter, or the host holds no lock on its image (one it could
               // not open itself)
    ReadOnly,  // a read-only disk's: its lock is shared and its descriptor read-only (*path set)
};
HeldDiskImage HeldImageOfDisk(char letter, int* fd, std::string* path);

// The host's shutdown, after the server stopped: deletes every disk and frees every key the
// table knows, bound or not. keys counts those freed.
int TakeDownAll(int* keys);

}  // namespace veldrahost
