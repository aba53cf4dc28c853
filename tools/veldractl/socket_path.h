// Where the host listens: $XDG_RUNTIME_DIR/veldra/host.sock, or /run/veldra/host.sock for root
// (and for a user without XDG_RUNTIME_DIR). Shared by the host and the tool.
#pragma once

#include <string>

namespace veldractl {

std::string DefaultSocketPath();

}  // namespace veldractl
