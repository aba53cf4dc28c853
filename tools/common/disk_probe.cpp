/*
 * Asks a disk about itself through device control requests on a UserClient. LetterIsDisk opens and
 * closes its own handle, and DiskLetters repeats that for each letter, while ProbeDiskFacts works
 * on a handle its caller opened and leaves it open. Both probes accept a length only if the reply
 * is complete and positive.
 */
#include "disk_probe.h"

#include <cstddef>

#include "drive_letter.h"
#include "veldra_disk/protocol.h"

namespace tools_common {

veldra::TrimOneRange TrimRecord(uint64_t length, uint64_t offset)
{
    veldra::TrimOneRange trim{};
    trim.Attributes.Size = sizeof trim.Attributes;
    trim.Attributes.Action = veldra::kDeviceDsmActionTrim;
    // The request carries its range behind the attributes, and this offset, counted from the start
    // of the record, says where.
    trim.Attributes.DataSetRangesOffset = offsetof(veldra::TrimOneRange, Range);
    trim.Attributes.DataSetRangesLength = sizeof trim.Range;
    trim.Range.StartingOffset = static_cast<int64_t>(offset);
    trim.Range.LengthInBytes = length;
    return trim;
}

bool LetterIsDisk(const UserClient& client, char letter)
{
    UcHandle handle = 0;
    std::u16string name = DiskDeviceName(letter);
    // Sharing for reading and writing lets the open succeed beside other handles that read or
    // write the disk.
    if (!NT_SUCCESS(UcOpen(client, name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle)))
        return false;
    veldra::GetLengthInformation length{};
    ULONG returned = 0;
    NTSTATUS status = UcDeviceIoControl(client, handle, veldra::kIoctlDiskGetLengthInfo, nullptr, 0, &length,
                                        sizeof length, &returned);
    // Closed before the result is judged, so no outcome leaks the handle.
    UcClose(client, handle);
    return NT_SUCCESS(status) && returned == sizeof length && length.Length > 0;
}

std::string DiskLetters(const UserClient& client)
{
    std::string letters;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (LetterIsDisk(client, letter))
            letters.push_back(letter);
    return letters;
}

NTSTATUS ProbeDiskFacts(const UserClient& client, UcHandle handle, bool openedForWriting, DiskFacts* facts)
{
    *facts = {};
    veldra::GetLengthInformation length{};
    ULONG returned = 0;
    NTSTATUS status = UcDeviceIoControl(client, handle, veldra::kIoctlDiskGetLengthInfo, nullptr, 0, &length,
                                        sizeof length, &returned);
    if (!NT_SUCCESS(status))
        return status;
    // A request that succeeds with a short reply or a length of zero is still an error to the
    // caller.
    if (returned != sizeof length || length.Length <= 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    facts->length = static_cast<uint64_t>(length.Length);
    // Without write access the question is not asked, and writable and trims both stay false.
    if (openedForWriting)
        facts->writable = NT_SUCCESS(
            UcDeviceIoControl(client, handle, veldra::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned));
    // A trim of no ranges: taken by a disk that takes trims, refused by any other.
    if (facts->writable) {
        veldra::TrimOneRange trim = TrimRecord(0, 0);
        // Zero bytes of ranges makes this a question only: no part of the volume is named, so no
        // data is discarded.
        trim.Attributes.DataSetRangesLength = 0;
        facts->trims = NT_SUCCESS(UcDeviceIoControl(client, handle, veldra::kIoctlStorageManageDataSetAttributes, &trim,
                                                    sizeof trim, nullptr, 0, &returned));
    }
    return STATUS_SUCCESS;
}

}  // namespace tools_common
