// What list and status show of each mounted letter: the tool's record beside what the disk
// driver says of the disk (size, whether it takes writes, how many handles are open on it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/mount_ops.h"
#include "kernel/user_client.h"

namespace veldractl {

struct LetterFacts {
    bool known = false;  // the driver answered
    int64_t volumeBytes = 0;
    bool writable = false;
    uint32_t opens = 0;     // file objects open on the disk: programs and NBD connections
    NbdUse nbd{0, 0};       // the NBD clients among them
    std::string id, label;  // from the image's version-2 header, read without a secret
    std::string unlock;     // the kind of its key slots (ReadImageIdentity)
};

// One entry per disk, in the same order. False with error when the driver does not answer.
bool QueryLetterFacts(const UserClient& client, const std::vector<MountedDisk>& disks, std::vector<LetterFacts>* facts,
                      std::string* error);

nlohmann::json DiskJson(const MountedDisk& disk, const LetterFacts& facts);

// A header row, then one row per disk: letter, size, cipher, mode, NBD clients, open handles,
// image.
void PrintDiskTable(const std::vector<MountedDisk>& disks, const std::vector<LetterFacts>& facts);

}  // namespace veldractl
