/*
 * Turns the export name a client asks for into a drive letter and opens that letter's disk into
 * the connection's NbdDisk. disk->client must already be connected; on success the caller closes
 * disk->handle.
 */
#include "nbd_exports.h"

#include <cerrno>

#include "drive_letter.h"
#include "driver_requests.h"

namespace hostnbd {

char ExportLetter(const std::string& name)
{
    // "C:" is refused for its length; PickLetter handles an empty name before calling.
    if (name.size() != 1)
        return 0;
    return tools_common::UpcaseLetter(name[0]);
}

int OpenExport(char letter, bool readOnly, NbdDisk* disk, std::string* why)
{
    std::u16string name = tools_common::DiskDeviceName(letter);
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    ACCESS_MASK access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    NTSTATUS status = UcOpen(disk->client, name.c_str(), access, share, &disk->handle);
    if (status == STATUS_ACCESS_DENIED && !readOnly) {
        // Not allowed to write: served read-only.
        access = GENERIC_READ;
        status = UcOpen(disk->client, name.c_str(), access, share, &disk->handle);
    }
    if (!NT_SUCCESS(status)) {
        *why = status == STATUS_OBJECT_NAME_NOT_FOUND ? std::string("no disk is mounted at ") + letter + ":"
               : status == STATUS_ACCESS_DENIED
                   ? std::string("this user may not open ") + letter + ": (status " + tools_common::StatusText(status) +
                         ")"
                   : std::string("cannot open ") + letter + ": (status " + tools_common::StatusText(status) + ")";
        // Describe answers EPERM with kRepErrPolicy and any other errno with kRepErrUnknown.
        return status == STATUS_ACCESS_DENIED ? EPERM : ENOENT;
    }
    // After the read-only retry access lacks GENERIC_WRITE, so the probe learns what was granted,
    // not what was asked.
    status = tools_common::ProbeDiskFacts(disk->client, disk->handle, (access & GENERIC_WRITE) != 0, &disk->facts);
    if (!NT_SUCCESS(status)) {
        // The client may try another option with this same NbdDisk, whose next open would
        // overwrite a handle left here.
        UcClose(disk->client, disk->handle);
        disk->handle = 0;
        *why = std::string(1, letter) + ": is not a disk (its length request answered " +
               tools_common::StatusText(status) + ")";
        return ENOENT;
    }
    disk->letter = letter;
    return 0;
}

}  // namespace hostnbd
