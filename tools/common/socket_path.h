// Where the host listens when no socket is named: /run/veldra/host.sock for root; for a user
// $XDG_RUNTIME_DIR/veldra/host.sock, or without that variable (su, cron, a session without a
// login manager) /run/user/UID/veldra/host.sock when that folder is the user's, else
// /tmp/veldra-UID/host.sock, or, when another user made that folder first, a private
// /tmp/veldra-UID-XXXXXX of the user's (found again by owner and mode, made with mkdtemp when
// there is none). Shared by the host, the tool and the NBD plugin.
#pragma once

#include <sys/types.h>

#include <string>

namespace tools_common {

std::string DefaultSocketPath();

// The same for any uid and runtime directory (null: unset); runUser is the folder that holds
// the users' runtime folders, /run/user on a running system, and tmp the shared one, /tmp.
std::string DefaultSocketPathFor(uid_t uid, const char* runtimeDir, const std::string& runUser,
                                 const std::string& tmp = "/tmp");

// The folder in tmp for uid's socket when it has no runtime folder (see above). Only the
// user itself makes a new one.
std::string FallbackSocketDirectory(uid_t uid, const std::string& tmp);

}  // namespace tools_common
