#include "status_errno.h"

#include <cerrno>

#include "kernel/nt_types.h"

namespace tools_common {

bool StatusMeansGone(int32_t status)
{
    switch (status) {
    case STATUS_DEVICE_NOT_READY:  // the disk is being deleted
    case STATUS_NO_SUCH_DEVICE:    // its device went away
    case STATUS_DELETE_PENDING:
    case STATUS_INVALID_HANDLE:          // the host closed our handle
    case STATUS_VIRTUAL_CIRCUIT_CLOSED:  // the host's socket closed
    case STATUS_UNEXPECTED_NETWORK_ERROR:
    case STATUS_FILE_FORCED_CLOSED:
        return true;
    default:
        return false;
    }
}

int ErrnoFromStatus(int32_t status)
{
    if (NT_SUCCESS(status))
        return 0;
    if (StatusMeansGone(status))
        return ESHUTDOWN;
    switch (status) {
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_DEVICE_REQUEST:
        return EINVAL;
    case STATUS_DISK_FULL:
        return ENOSPC;
    case STATUS_MEDIA_WRITE_PROTECTED:
        return EROFS;
    case STATUS_ACCESS_DENIED:
        return EPERM;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
        return ENOMEM;
    case STATUS_NOT_SUPPORTED:
    case STATUS_NOT_IMPLEMENTED:
        return ENOTSUP;
    case STATUS_DATA_CHECKSUM_ERROR:  // a sealed sector failed its check: NBD has no EILSEQ
        return EIO;
    default:  // STATUS_VERIFY_REQUIRED (image lost), END_OF_FILE, device errors, ...
        return EIO;
    }
}

int ErrnoFromTransferStatus(int32_t status)
{
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return EIO;
    return ErrnoFromStatus(status);
}

}  // namespace tools_common
