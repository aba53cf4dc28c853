/*
 * Works on the header and size of an image that a host is serving, by requests over the connection
 * kept in a MountedImage. ReadMountedHeader comes first: it connects, finds the drive letter and
 * returns the header, which the caller hands back as expected when it replaces the header or grows
 * the image. The host's answers hold a result and a message, turned here into an exit code and
 * error text, while an exchange that failed before any answer is worded separately.
 */
#include "host/mounted_image.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/device_calls.h"
#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "host_bindings.h"
#include "prompts/messages.h"
#include "verbs/exit_codes.h"

namespace veldractl {
namespace {

// A result without a case of its own counts as a general failure, so an unknown value can't pass
// for success.
int CodeOf(int32_t result)
{
    switch (result) {
    case kChangeDone:
        return kExitOk;
    case kChangeDenied:
        return kExitAccessDenied;
    case kChangeNoDisk:
        return kExitNotFound;
    case kChangeNoSpace:
        return kExitNoSpace;
    case kChangeInUse:
        return kExitInUse;
    default:
        return kExitFailure;
    }
}

// The bound keeps the copy inside the array when a message fills it without a terminating zero.
std::string MessageOf(const char* message, size_t bytes) { return std::string(message, strnlen(message, bytes)); }

// The exchange failed before the host answered.
int Unanswered(NTSTATUS status, std::string* error)
{
    *error = status == STATUS_VIRTUAL_CIRCUIT_CLOSED ? HostEndedText()
             : status == STATUS_INVALID_DEVICE_REQUEST
                 ? std::string("the host does not change mounted images (an older veldra-host); unmount first")
                 : "the host refused the change: " + StatusWords(status);
    return kExitFailure;
}

}  // namespace

MountedImage::~MountedImage()
{
    // The flag is set only after a successful connect, so an object that never reached a host is
    // destroyed without touching client.
    if (connected)
        UcDisconnect(client);
}

int ReadMountedHeader(const Globals& g, const std::string& image, MountedImage* mounted, uint8_t header[kHeaderSize],
                      int64_t* diskBytes, std::string* error)
{
    // Connect and listing errors land here, because kExitInUse must leave the caller's error
    // unchanged.
    std::string ignored;
    if (access(g.socketPath.c_str(), F_OK) != 0 || !ConnectHost(g.socketPath, false, &mounted->client, &ignored))
        return kExitInUse;
    // Set before any later return, so the destructor closes the connection on those paths too.
    mounted->connected = true;
    std::vector<MountedDisk> disks;
    ListMounts(mounted->client, &disks, &ignored);
    // The paths must match exactly, so image has to be in the absolute form the host recorded. A
    // disk whose record this user may not see can't match.
    for (const MountedDisk& d : disks)
        if (d.recorded && d.record.image == image)
            mounted->letter = d.letter;
    if (!mounted->letter)
        return kExitInUse;
    auto answer = std::make_unique<HostHeader>();
    // The status tells whether the exchange worked, answer->result what the host decided; header
    // and diskBytes are written only when both are good.
    if (NTSTATUS s = ReadHostHeader(mounted->client, mounted->letter, answer.get()); !NT_SUCCESS(s))
        return Unanswered(s, error);
    if (answer->result != kChangeDone) {
        *error = MessageOf(answer->message, sizeof answer->message);
        return CodeOf(answer->result);
    }
    std::memcpy(header, answer->header, kHeaderSize);
    *diskBytes = answer->diskBytes;
    return kExitOk;
}

int ReplaceMountedHeader(MountedImage& mounted, const uint8_t expected[kHeaderSize],
                         const uint8_t newHeader[kHeaderSize], std::string* error)
{
    auto change = std::make_unique<HostHeaderChange>();
    change->letter = static_cast<uint32_t>(mounted.letter);
    change->flags = mounted.allowUserFolders ? kHostChangeAllowUserFolders : 0;
    std::memcpy(change->expected, expected, kHeaderSize);
    std::memcpy(change->replacement, newHeader, kHeaderSize);
    HostAnswer answer{};
    if (NTSTATUS s = ReplaceHostHeader(mounted.client, *change, &answer); !NT_SUCCESS(s))
        return Unanswered(s, error);
    *error = MessageOf(answer.message, sizeof answer.message);
    // The host's message is copied on success as well, so only the returned code tells the
    // outcome.
    return CodeOf(answer.result);
}

// Grows the image first and the disk second. The first step isn't undone when the second fails, so
// error then says that the image grew and the disk did not.
int GrowMountedImage(MountedImage& mounted, const uint8_t expected[kHeaderSize], int64_t diskBytes, std::string* error)
{
    HostGrowth growth{};
    growth.letter = static_cast<uint32_t>(mounted.letter);
    growth.flags = mounted.allowUserFolders ? kHostChangeAllowUserFolders : 0;
    growth.diskBytes = diskBytes;
    std::memcpy(growth.expected, expected, kHeaderSize);
    HostAnswer answer{};
    if (NTSTATUS s = GrowHostImage(mounted.client, growth, &answer); !NT_SUCCESS(s))
        return Unanswered(s, error);
    if (answer.result != kChangeDone) {
        *error = MessageOf(answer.message, sizeof answer.message);
        return CodeOf(answer.result);
    }
    // The image holds the new size; now the disk serves it.
    UcHandle control = 0;
    NTSTATUS s = OpenDiskControl(mounted.client, kControlRetryMs, &control);
    if (NT_SUCCESS(s)) {
        s = GrowDisk(mounted.client, control, mounted.letter, diskBytes);
        // Closing leaves s alone, so the outcome of GrowDisk, or of a failed open, still reaches
        // the checks below.
        UcClose(mounted.client, control);
    }
    if (NT_SUCCESS(s))
        return kExitOk;
    *error = std::string("the image grew, but disk ") + mounted.letter + ": kept its size: " +
             (s == STATUS_DEVICE_BUSY ? std::string("a transfer past its end is under way; run resize again")
                                      : StatusWords(s));
    // A busy disk gets its own code because running the verb again can succeed.
    return s == STATUS_DEVICE_BUSY ? kExitInUse : kExitFailure;
}

}  // namespace veldractl
