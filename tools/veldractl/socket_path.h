// Where the host listens: $XDG_RUNTIME_DIR/veldra/host.sock, or /run/veldra/host.sock for root
// (and for a user without XDG_RUNTIME_DIR). Shared by the host and the tool.
#pragma once

#include <string>

namespace veldractl {

std::string DefaultSocketPath();

// The directory beside the socket where the tool records what it mounted: "<socket>.mounts".
std::string MountRecordDirectory(const std::string& socketPath);

}  // namespace veldractl
