#include "host_bindings.h"

#include <cstring>

namespace vtools {
namespace {

struct HostHandle {
    const UserClient& client;
    UcHandle handle = 0;
    ~HostHandle()
    {
        if (handle)
            UcClose(client, handle);
    }
    NTSTATUS Open() { return UcOpen(client, kHostUserName, GENERIC_READ | GENERIC_WRITE, 0, &handle); }
};

}  // namespace

NTSTATUS QueryHostMounts(const UserClient& client, std::vector<HostMount>* mounts)
{
    mounts->clear();
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    std::vector<HostMountEntry> entries(26);
    ULONG returned = 0;
    NTSTATUS s = UcDeviceIoControl(client, h.handle, kIoctlHostMounts, nullptr, 0, entries.data(),
                                   static_cast<ULONG>(entries.size() * sizeof(HostMountEntry)), &returned);
    if (!NT_SUCCESS(s))
        return s;
    for (size_t i = 0; i < returned / sizeof(HostMountEntry); ++i) {
        const HostMountEntry& e = entries[i];
        if (e.letter < 'A' || e.letter > 'Z')
            continue;
        mounts->push_back({static_cast<char>(e.letter), e.algorithm, e.raw != 0, e.uid,
                           std::string(e.image, strnlen(e.image, sizeof e.image))});
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryKeyRelease(const UserClient& client, char letter, HostRelease* release)
{
    *release = {kReleaseNone, 0};
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    uint32_t in = static_cast<uint32_t>(letter);
    ULONG returned = 0;
    NTSTATUS s =
        UcDeviceIoControl(client, h.handle, kIoctlHostRelease, &in, sizeof in, release, sizeof *release, &returned);
    if (NT_SUCCESS(s) && returned != sizeof *release)
        s = STATUS_UNSUCCESSFUL;
    return s;
}

NTSTATUS QueryHostProcess(const UserClient& client, HostProcessInfo* info)
{
    *info = {0, 0};
    HostHandle h{client};
    if (NTSTATUS s = h.Open(); !NT_SUCCESS(s))
        return s;
    ULONG returned = 0;
    NTSTATUS s = UcDeviceIoControl(client, h.handle, kIoctlHostProcess, nullptr, 0, info, sizeof *info, &returned);
    if (NT_SUCCESS(s) && returned != sizeof *info)
        s = STATUS_UNSUCCESSFUL;
    return s;
}

}  // namespace vtools
