// Where the host listens: $XDG_RUNTIME_DIR/veldra/host.sock, or /run/veldra/host.sock for root
// (and for a user without XDG_RUNTIME_DIR). Shared by the host, the tool and the NBD plugin.
#pragma once

#include <string>

namespace vtools {

std::string DefaultSocketPath();

}  // namespace vtools
