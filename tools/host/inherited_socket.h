// A listening socket passed by the service manager that started the host (systemd's socket
// activation): LISTEN_PID names the process the sockets are for, LISTEN_FDS counts them, and
// they begin at descriptor 3.
#pragma once

#include <string>

namespace veldrahost {

constexpr int kInheritedSocketFd = 3;

// Sets *fd to the passed socket, or to -1 when none was passed to this process (no LISTEN_PID,
// or another process's, or LISTEN_FDS=0). False with *error set when sockets were passed to this
// process but not one: the host takes exactly one. The variables are removed from the
// environment in every case, so that no program the host runs takes them for its own.
bool TakeInheritedSocket(int* fd, std::string* error);

// The path a Unix socket is bound to: "" when it has none, "@name" for an abstract name.
std::string BoundSocketPath(int fd);

// Whether a --socket path names the socket file bound at bound: the same text, or the same file.
bool NamesBoundSocket(const std::string& path, const std::string& bound);

}  // namespace veldrahost
