// The host's shutdown of what the tools left mounted.
#pragma once

#include <string>

#include "kernel/user_client.h"

namespace veldrahost {

// Takes every disk down and frees every key recorded in recordDir. Returns the number of disks
// deleted; keys counts the keys freed.
int TakeDownAll(const UserClient& client, const std::string& recordDir, int* keys);

}  // namespace veldrahost
