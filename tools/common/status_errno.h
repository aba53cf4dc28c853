// The errno that an NBD client should see for a status of the disk or of the transport.
#pragma once

#include <cstdint>

namespace tools_common {

int ErrnoFromStatus(int32_t status);
// The same for the status of a read, write or flush of the disk, which reports every failed
// transfer (an image cut short, a sector the crypto service refused) as
// STATUS_INSUFFICIENT_RESOURCES: to the client that is EIO, as from any disk.
int ErrnoFromTransferStatus(int32_t status);

// The disk is gone for good (deleted, host stopped, connection lost): no retry can succeed.
bool StatusMeansGone(int32_t status);

}  // namespace tools_common
