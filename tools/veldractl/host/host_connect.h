// Reaching the host: connect to its socket, and start one in the background when none listens.
#pragma once

#include <string>

#include "kernel/user_client.h"

namespace veldractl {

// The veldra-host program: $VELDRA_HOST, beside this program, the build tree's tools/host, or
// "veldra-host" on PATH.
std::string HostProgram();

// Connects; when nothing listens and autostart is set, starts "veldra-host --socket PATH --log
// PATH.log" detached from this process and waits up to 10 s for it. *code (when given) gets the
// exit code of the failure: kExitNoHost, kExitAccessDenied or kExitFailure.
bool ConnectHost(const std::string& socketPath, bool autostart, UserClient* client, std::string* error,
                 int* code = nullptr);

}  // namespace veldractl
