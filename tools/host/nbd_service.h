// The host's one NBD server, started from the command line (--nbd-socket) or when the host's
// own user asks through the host device, and stopped with the host.
#pragma once

#include <string>

#include "host_bindings.h"
#include "nbd_server.h"

namespace veldrahost {

// Starts serving NBD at path unless the host serves already: then kChangeDone when it serves
// there with the same settings, kChangeInUse otherwise. The result and its words in *answer.
void StartNbdService(const std::string& path, const hostnbd::NbdServerOptions& options,
                     tools_common::HostAnswer* answer);

// Where the server listens and with which settings; false when none runs.
bool ServedNbd(tools_common::HostNbdServe* served);

// Stops the server, if one runs.
void StopNbdService();

}  // namespace veldrahost
