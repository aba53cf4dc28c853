// What the log of a host the tool started says was mounted when that host ended: the disks
// a host that died (killed, crashed) took with it, for status.
#pragma once

#include <string>
#include <vector>

namespace veldractl {

struct LostDisk {
    char letter;
    std::string image;
};

// The disks the last host logging to logPath (and its older half, logPath.1) mounted and did
// not unmount, when that host did not stop cleanly. Empty when the log is not this user's (or
// root's) regular file, or the host stopped or logged nothing.
std::vector<LostDisk> DisksLostWithHost(const std::string& logPath);

}  // namespace veldractl
