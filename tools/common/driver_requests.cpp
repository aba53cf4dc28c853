/*
 * Sends requests to the disk driver and the crypto service through a UserClient, and turns
 * statuses into text. Most disk requests run on the handle from OpenDiskControl and FreeKey on the
 * one from OpenCryptoService; both handles stay the caller's to close. A letter's request starts
 * as a zeroed record and goes through Control, which uses one buffer for the request and the
 * answer. Where an answer is expected back, a success with the wrong byte count is turned into
 * STATUS_UNSUCCESSFUL before the answer is used.
 */
#include "driver_requests.h"

#include <cstdio>
#include <cstring>

#include "drive_letter.h"
#include "korrin/protocol.h"
#include "short_sleep.h"
#include "veldra_disk/disk_records.h"
#include "veldra_disk/protocol.h"

namespace tools_common {
namespace {

// Fields the caller does not set go out as zero, so each request fills in only what it needs
// beyond the letter.
veldra::DiskRequest LetterRequest(char letter)
{
    veldra::DiskRequest r{};
    r.DriveLetter = static_cast<char16_t>(letter);
    return r;
}

// The answer lands on top of the request, so buffer must have room for the larger of inLength and
// outLength, and a caller must not read its request fields afterwards.
NTSTATUS Control(const UserClient& client, UcHandle control, uint32_t code, void* buffer, ULONG inLength,
                 ULONG outLength, ULONG* returned)
{
    ULONG ignored = 0;
    return UcDeviceIoControl(client, control, code, buffer, inLength, buffer, outLength,
                             returned ? returned : &ignored);
}

struct StatusName {
    NTSTATUS status;
    const char* text;
};

// Searched from the top by NameOf. A status without a row here is still reported, as its number.
const StatusName kStatusNames[] = {
    {STATUS_SUCCESS, "success"},
    {STATUS_UNSUCCESSFUL, "unsuccessful"},
    {STATUS_ACCESS_DENIED, "access denied"},
    {STATUS_DEVICE_BUSY, "device busy"},
    {STATUS_DEVICE_NOT_READY, "device not ready"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "name not found"},
    {STATUS_INVALID_PARAMETER, "invalid parameter"},
    {STATUS_INSUFFICIENT_RESOURCES, "insufficient resources"},
    {STATUS_VERIFY_REQUIRED, "image lost"},
};

const char* NameOf(NTSTATUS status)
{
    for (const StatusName& n : kStatusNames)
        if (n.status == status)
            return n.text;
    return nullptr;
}

// The text takes ten characters and a NUL, so 16 bytes are enough. The cast prints a negative
// status as its plain 32-bit pattern.
std::string Number(NTSTATUS status)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    return number;
}

}  // namespace

std::string StatusText(NTSTATUS status)
{
    // The words first, the number after them for a bug report.
    const char* name = NameOf(status);
    // STATUS_ACCESS_DENIED gives "access denied, 0xC0000022"; a status without a name gives
    // "status 0x" and its eight digits.
    return name ? std::string(name) + ", " + Number(status) : "status " + Number(status);
}

std::string StatusWords(NTSTATUS status)
{
    const char* name = NameOf(status);
    return name ? std::string(name) : "status " + Number(status);
}

NTSTATUS OpenCryptoService(const UserClient& client, UcHandle* handle)
{
    return UcOpen(client, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, handle);
}

// Failure can show at two levels: the request itself may fail, or it may succeed and carry the
// service's own error code in the header. Callers see success only when both are clear.
NTSTATUS FreeKey(const UserClient& client, UcHandle crypto, uint32_t keyHandle)
{
    korrin::KeyHandleRequest record{};
    korrin::SignRequest(&record.Header);
    record.KeyHandle = keyHandle;
    ULONG returned = 0;
    // The record is both input and output, so Header.ErrorCode below is read from what the service
    // wrote back.
    NTSTATUS status = UcDeviceIoControl(client, crypto, korrin::kIoctlFreeKey, &record, sizeof record, &record,
                                        sizeof record, &returned);
    if (!NT_SUCCESS(status))
        return status;
    return record.Header.ErrorCode == korrin::kErrorNone ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS OpenDiskControl(const UserClient& client, uint32_t retryMs, UcHandle* handle)
{
    constexpr uint32_t kStepMs = 20;
    // waited adds up the sleeps only, not the time spent in UcOpen. With retryMs 50 the tries come
    // at 0, 20, 40 and 60, and the fourth is the last; with retryMs 0 there is a single try.
    for (uint32_t waited = 0;; waited += kStepMs) {
        NTSTATUS status = UcOpen(client, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, handle);
        // The control device is exclusive: while it is open, another open is answered busy by
        // the driver or denied by the I/O manager.
        bool held = status == STATUS_DEVICE_BUSY || status == STATUS_ACCESS_DENIED;
        // An error other than the two held ones ends the loop at once, since waiting would not
        // cure it. Both held statuses come back as STATUS_DEVICE_BUSY, so callers have one value
        // to test.
        if (!held || waited >= retryMs)
            return held ? STATUS_DEVICE_BUSY : status;
        SleepMs(kStepMs);
    }
}

NTSTATUS CreateDisk(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath,
                    int64_t imageSize, uint32_t keyHandle, uint32_t options, uint32_t dataOffset)
{
    // Must come before the copy into the record's fixed ImagePath array, which a longer path would
    // overrun.
    if (dosPath.size() > veldra::kMaxImagePathLength)
        return STATUS_INVALID_PARAMETER;
    veldra::DiskRequest r = LetterRequest(letter);
    r.DiskSize = imageSize;
    std::memcpy(r.ImagePath, dosPath.data(), dosPath.size() * sizeof(char16_t));
    r.KeyHandle = keyHandle;
    // The record, then the options word when there are any, then the data offset when it is not
    // the default.
    uint8_t request[veldra::kCreateRequestWithLayoutBytes];
    // All three parts are laid down at their fixed offsets whatever their values; length then
    // decides how many of them the driver gets.
    std::memcpy(request, &r, sizeof r);
    std::memcpy(request + sizeof r, &options, sizeof options);
    std::memcpy(request + veldra::kCreateRequestWithOptionsBytes, &dataOffset, sizeof dataOffset);
    // The offset lies behind the options word, so a non-default offset sends the options too, even
    // when they are 0. With options 0 and the default offset only the bare record goes out, and
    // with options 1 the record and that word.
    const ULONG length = dataOffset != veldra::kImageHeaderBytes ? veldra::kCreateRequestWithLayoutBytes
                         : options                               ? veldra::kCreateRequestWithOptionsBytes
                                                                 : sizeof r;
    return Control(client, control, veldra::kIoctlCreate, request, length, 0, nullptr);
}

NTSTATUS RemoveLetter(const UserClient& client, UcHandle control, char letter)
{
    veldra::DiskRequest r = LetterRequest(letter);
    // Only kLetterRequestBytes of the record are sent, not sizeof r, as this request needs no
    // image path.
    return Control(client, control, veldra::kIoctlRemove, &r, veldra::kLetterRequestBytes, 0, nullptr);
}

NTSTATUS DeleteDisk(const UserClient& client, UcHandle control, char letter)
{
    veldra::DiskRequest r = LetterRequest(letter);
    return Control(client, control, veldra::kIoctlDelete, &r, veldra::kLetterRequestBytes, 0, nullptr);
}

NTSTATUS GrowDisk(const UserClient& client, UcHandle control, char letter, int64_t diskBytes)
{
    veldra::DiskRequest r = LetterRequest(letter);
    // Here DiskSize carries the new total size, in the same field CreateDisk uses for the image
    // size.
    r.DiskSize = diskBytes;
    return Control(client, control, veldra::kIoctlSetSize, &r, veldra::kLetterRequestBytes, 0, nullptr);
}

NTSTATUS LetterMask(const UserClient& client, UcHandle control, uint32_t* mask)
{
    uint32_t value = 0;
    ULONG returned = 0;
    // Nothing is sent: the input length is 0 and value serves only as room for the answer.
    NTSTATUS status = Control(client, control, veldra::kIoctlMask, &value, 0, sizeof value, &returned);
    if (NT_SUCCESS(status) && returned != sizeof value)
        status = STATUS_UNSUCCESSFUL;
    *mask = NT_SUCCESS(status) ? value : 0;
    return status;
}

// The path goes out in the full record and a one-byte answer comes back over its start. same stays
// false on every failure, so the status tells "different image" from "could not ask".
NTSTATUS CheckImage(const UserClient& client, UcHandle control, char letter, const std::u16string& dosPath, bool* same)
{
    *same = false;
    if (dosPath.size() > veldra::kMaxImagePathLength)
        return STATUS_INVALID_PARAMETER;
    veldra::DiskRequest r = LetterRequest(letter);
    std::memcpy(r.ImagePath, dosPath.data(), dosPath.size() * sizeof(char16_t));
    ULONG returned = 0;
    NTSTATUS status = Control(client, control, veldra::kIoctlCheckImage, &r, sizeof r, sizeof r, &returned);
    // Without this check a success that wrote nothing would leave the request's own first byte to
    // be read as the answer.
    if (NT_SUCCESS(status) && returned != 1)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        *same = reinterpret_cast<const uint8_t*>(&r)[0] == 1;
    return status;
}

NTSTATUS OpenCount(const UserClient& client, UcHandle control, char letter, uint32_t* opens)
{
    veldra::DiskRequest r = LetterRequest(letter);
    ULONG returned = 0;
    // The record doubles as room for the four-byte count, which replaces its first bytes.
    NTSTATUS status =
        Control(client, control, veldra::kIoctlOpenCount, &r, veldra::kLetterRequestBytes, sizeof(uint32_t), &returned);
    if (NT_SUCCESS(status) && returned != sizeof(uint32_t))
        status = STATUS_UNSUCCESSFUL;
    *opens = 0;
    // Copied only after the size check, since until then these bytes may still be the request's.
    if (NT_SUCCESS(status))
        std::memcpy(opens, &r, sizeof *opens);
    return status;
}

// Asks the disk device itself and needs no control handle, so it does not compete for the
// exclusive control device. When the open fails, both outputs are left as they were.
NTSTATUS QueryDiskFacts(const UserClient& client, char letter, int64_t* volumeBytes, bool* writable)
{
    UcHandle disk = 0;
    // Sharing both read and write lets this short open coexist with handles that others hold for
    // writing.
    NTSTATUS status =
        UcOpen(client, DiskDeviceName(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &disk);
    if (!NT_SUCCESS(status))
        return status;
    veldra::GetLengthInformation length{};
    ULONG returned = 0;
    status =
        UcDeviceIoControl(client, disk, veldra::kIoctlDiskGetLengthInfo, nullptr, 0, &length, sizeof length, &returned);
    // The returned status speaks for the length query alone. The writable query answers by its
    // success or failure, and a failure there just means false.
    if (NT_SUCCESS(status) && returned != sizeof length)
        status = STATUS_UNSUCCESSFUL;
    *volumeBytes = NT_SUCCESS(status) ? length.Length : 0;
    *writable =
        NT_SUCCESS(UcDeviceIoControl(client, disk, veldra::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned));
    UcClose(client, disk);
    return status;
}

NTSTATUS OpenDisk(const UserClient& client, char letter, UcHandle* handle)
{
    return UcOpen(client, DiskDeviceName(letter).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, handle);
}

}  // namespace tools_common
