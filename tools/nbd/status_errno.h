// The errno that an NBD client should see for a status of the disk or of the transport.
#pragma once

#include <cstdint>

namespace vnbd {

int ErrnoFromStatus(int32_t status);

// The disk is gone for good (deleted, host stopped, connection lost): no retry can succeed.
bool StatusMeansGone(int32_t status);

}  // namespace vnbd
