// Where `serve` listens: a Unix socket path or a TCP address and port, checked before nbdkit
// starts so that a taken address gives one clear line instead of nbdkit's start-up noise.
#pragma once

#include <string>

namespace veldractl {

struct NbdEndpoint {
    bool tcp = false;
    std::string path;     // Unix socket (absolute)
    std::string address;  // TCP: an IPv4 or IPv6 address or a host name, without brackets
    std::string port;     // TCP: 1 to 65535, decimal
};

// "ADDRESS:PORT" or "[IPV6]:PORT" into out; false with *error set when malformed.
bool ParseTcpEndpoint(const std::string& text, NbdEndpoint* out, std::string* error);

// Whether nbdkit can listen there. A Unix socket file that nobody answers on is left over from
// an earlier server (nbdkit does not remove its socket) and is removed; anything else at the
// path, a live server, or a TCP address in use or not of this machine is refused.
bool PrepareEndpoint(const NbdEndpoint& endpoint, std::string* error);

// The NBD URI of the default export: nbd+unix:///?socket=PATH or nbd://ADDRESS:PORT/, with the
// TLS schemes nbds+unix and nbds when the server requires TLS (a client must then ask for it).
std::string EndpointUri(const NbdEndpoint& endpoint, bool tlsRequired);

}  // namespace veldractl
