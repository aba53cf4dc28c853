// Where the host listens when no socket is named: /run/veldra/host.sock for root; for a user
// $XDG_RUNTIME_DIR/veldra/host.sock, or without that variable (su, cron, a session without a
// login manager) /run/user/UID/veldra/host.sock when that folder is the user's, else
// /tmp/veldra-UID/host.sock. Shared by the host, the tool and the NBD plugin.
#pragma once

#include <sys/types.h>

#include <string>

namespace vtools {

std::string DefaultSocketPath();

// The same for any uid and runtime directory (null: unset); runUser is the folder that holds
// the users' runtime folders, /run/user on a running system.
std::string DefaultSocketPathFor(uid_t uid, const char* runtimeDir, const std::string& runUser);

}  // namespace vtools
