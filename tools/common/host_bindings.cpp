/*
 * Asks the host about its mounts, keys and NBD service, and passes it changes to a mounted image.
 * Each call opens the host device, makes one exchange and closes the handle again, so no handle is
 * kept between calls. Queries with a fixed-size answer go through AskHost, which insists on the
 * exact size; the mount table varies in length and is read directly. The returned status covers
 * the exchange only, while a change's outcome is in the answer's result field.
 */
#include "host_bindings.h"

#include <cstring>

#include "kernel/nt_file.h"

namespace tools_common {
namespace {

// Closes the handle on every return path; 0 means it was never opened. It keeps a reference, so
// the client must outlive it.
struct HostHandle {
    const UserClient& client;
    UcHandle handle = 0;
    ~HostHandle()
    {
        if (handle)
            UcClose(client, handle);
    }
    // Shared: the NBD plugin's connections open it at the same time.
    NTSTATUS Open()
    {
        return UcOpen(client, kHostUserName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle);
    }
};

// A query that sends inBytes and gets back exactly answerBytes.
NTSTATUS AskHost(const UserClient& client, uint32_t code, const void* in, ULONG inBytes, void* answer,
                 ULONG answerBytes)
{
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    ULONG returned = 0;
    NTSTATUS s = UcDeviceIoControl(client, h.handle, code, in, inBytes, answer, answerBytes, &returned);
    // A short answer may already have overwritten part of the caller's record, so its contents
    // count only when the status is a success.
    if (NT_SUCCESS(s) && returned != answerBytes)
        s = STATUS_UNSUCCESSFUL;
    return s;
}

// A query that sends a letter and gets back exactly answerBytes.
NTSTATUS AskAboutLetter(const UserClient& client, uint32_t code, char letter, void* answer, ULONG answerBytes)
{
    // The host reads the letter as four bytes, so the char is widened first.
    uint32_t in = static_cast<uint32_t>(letter);
    return AskHost(client, code, &in, sizeof in, answer, answerBytes);
}

}  // namespace

NTSTATUS QueryHostMounts(const UserClient& client, std::vector<HostMount>* mounts)
{
    mounts->clear();
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    // One entry for each letter from A to Z, the most the table can need.
    std::vector<HostMountEntry> entries(26);
    ULONG returned = 0;
    NTSTATUS s = UcDeviceIoControl(client, h.handle, kIoctlHostMounts, nullptr, 0, entries.data(),
                                   static_cast<ULONG>(entries.size() * sizeof(HostMountEntry)), &returned);
    if (!NT_SUCCESS(s))
        return s;
    // The division drops an incomplete last entry: an entry is 1048 bytes, so 2096 returned bytes
    // give two mounts and 2100 still give two.
    for (size_t i = 0; i < returned / sizeof(HostMountEntry); ++i) {
        const HostMountEntry& e = entries[i];
        // Tested on the 32-bit value, before the cast to char could turn an out-of-range number
        // into a valid letter.
        if (e.letter < 'A' || e.letter > 'Z')
            continue;
        // strnlen stops at the end of the array, so an image path without a NUL cannot be read
        // past it. The values follow the field order of HostMount.
        mounts->push_back({static_cast<char>(e.letter), e.algorithm, e.raw != 0, e.uid,
                           std::string(e.image, strnlen(e.image, sizeof e.image)), e.options, e.dataOffset});
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryKeyRelease(const UserClient& client, char letter, HostRelease* release)
{
    *release = {kReleaseNone, 0};
    return AskAboutLetter(client, kIoctlHostRelease, letter, release, sizeof *release);
}

NTSTATUS TagNbdClient(const UserClient& client, char letter, uint64_t id)
{
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    // The middle zero is the reserved field. The tag belongs to the client's connection, so
    // closing this handle on return is no loss.
    NbdTag tag{static_cast<uint32_t>(letter), 0, id};
    ULONG returned = 0;
    return UcDeviceIoControl(client, h.handle, kIoctlHostTagNbd, &tag, sizeof tag, nullptr, 0, &returned);
}

NTSTATUS QueryNbdUse(const UserClient& client, char letter, NbdUse* use)
{
    NTSTATUS s = AskAboutLetter(client, kIoctlHostNbdUse, letter, use, sizeof *use);
    // Cleared after the call, because a short answer may have filled in part of the record.
    if (!NT_SUCCESS(s))
        *use = {0, 0};
    return s;
}

NTSTATUS QueryHostProcess(const UserClient& client, HostProcessInfo* info)
{
    *info = {0, 0, 0};
    return AskHost(client, kIoctlHostProcess, nullptr, 0, info, sizeof *info);
}

NTSTATUS ReadHostHeader(const UserClient& client, char letter, HostHeader* answer)
{
    // A zeroed result equals kChangeDone, so here and in the calls below the status must be
    // checked before result: a failed open would otherwise read as a finished change.
    std::memset(answer, 0, sizeof *answer);
    return AskAboutLetter(client, kIoctlHostReadHeader, letter, answer, sizeof *answer);
}

NTSTATUS ReplaceHostHeader(const UserClient& client, const HostHeaderChange& change, HostAnswer* answer)
{
    std::memset(answer, 0, sizeof *answer);
    return AskHost(client, kIoctlHostReplaceHeader, &change, sizeof change, answer, sizeof *answer);
}

NTSTATUS GrowHostImage(const UserClient& client, const HostGrowth& growth, HostAnswer* answer)
{
    std::memset(answer, 0, sizeof *answer);
    return AskHost(client, kIoctlHostGrowImage, &growth, sizeof growth, answer, sizeof *answer);
}

NTSTATUS AskHostToServeNbd(const UserClient& client, const HostNbdServe& serve, HostAnswer* answer)
{
    std::memset(answer, 0, sizeof *answer);
    return AskHost(client, kIoctlHostServeNbd, &serve, sizeof serve, answer, sizeof *answer);
}

NTSTATUS QueryHostNbdServer(const UserClient& client, HostNbdServe* served)
{
    std::memset(served, 0, sizeof *served);
    NTSTATUS status = AskHost(client, kIoctlHostNbdServed, nullptr, 0, served, sizeof *served);
    // Leaves an empty path after a failure, which reads as "not serving", even if part of an
    // answer had arrived.
    if (!NT_SUCCESS(status))
        std::memset(served, 0, sizeof *served);
    // Ends the path whatever the host sent, so callers can use it as a C string.
    served->socketPath[sizeof served->socketPath - 1] = 0;
    return status;
}

}  // namespace tools_common
