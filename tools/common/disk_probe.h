// What an NBD server asks of a letter's disk before it serves it: whether the letter is a disk,
// which letters are, and the facts an export advertises (length, writable, takes trims).
// Shared by the nbdkit plugin and the host's own NBD server; works with any user-mode client.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/nt_file.h"
#include "kernel/user_client.h"
#include "veldra_disk/disk_records.h"

namespace tools_common {

struct DiskFacts {
    uint64_t length;  // volume bytes, from IOCTL_DISK_GET_LENGTH_INFO
    bool writable;    // opened for writing and IOCTL_DISK_IS_WRITABLE succeeded
    bool trims;       // writable, and the disk takes trims (it was mounted with discards allowed)
};

// True when "\\.\X:" opens and answers the length request, that is, when it is a disk and not
// some other drive mapping. Opens the disk briefly; never the driver's control device, which
// admits one handle at a time and so would lock out the management tool.
bool LetterIsDisk(const UserClient& client, char letter);

// The letters, in order, that are disks.
std::string DiskLetters(const UserClient& client);

// The facts of a disk open on handle; opened says whether it was opened for writing. The
// length request's status (STATUS_SUCCESS for a disk); then *facts holds nothing useful.
NTSTATUS ProbeDiskFacts(const UserClient& client, UcHandle handle, bool openedForWriting, DiskFacts* facts);

// A trim request of one range of the volume.
veldra::TrimOneRange TrimRecord(uint64_t length, uint64_t offset);

}  // namespace tools_common
