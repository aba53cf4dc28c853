// Where veldra-host listens when no socket is named.
#pragma once

#include <string>

namespace vnbd {

// $XDG_RUNTIME_DIR/veldra/host.sock, or /run/veldra/host.sock as root or without that variable.
std::string DefaultHostSocket();

}  // namespace vnbd
