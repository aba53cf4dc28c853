// The host's shutdown of what the tools left mounted.
#pragma once

#include "kernel/user_client.h"

namespace veldrahost {

// Removes every letter and deletes every disk; returns how many disks were deleted.
int DeleteAllDisks(const UserClient& client);

}  // namespace veldrahost
