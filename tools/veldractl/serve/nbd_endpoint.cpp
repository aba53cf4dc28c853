/*
 * Parses, tries out and prints the place where an NBD server will listen. ParseTcpEndpoint builds
 * an NbdEndpoint from text. PrepareEndpoint then branches on its tcp flag: a Unix path gets a
 * trial connect, a TCP address a trial bind. EndpointUri prints the same fields as a URI. The
 * probes close their sockets before returning, which leaves the address free for the server that
 * starts next.
 */
#include "serve/nbd_endpoint.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace veldractl {
namespace {

bool AllDigits(const std::string& s)
{
    // The loop below would accept an empty string, and std::stoi throws on one in
    // ParseTcpEndpoint.
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Connects to a Unix socket; 0 when something accepts, else errno.
int ConnectUnix(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, so a path of exactly its size is refused: with
    // 108 bytes, 107 characters fit.
    if (path.size() >= sizeof sa.sun_path)
        return ENAMETOOLONG;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // errno is read before close, which may overwrite it.
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// Returns IPv4 and IPv6 results alike, or null on failure. The caller frees the list with
// freeaddrinfo.
addrinfo* ResolvePassive(const NbdEndpoint& e)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* list = nullptr;
    if (getaddrinfo(e.address.c_str(), e.port.c_str(), &hints, &list) != 0)
        return nullptr;
    return list;
}

bool PrepareUnix(const std::string& path, std::string* error)
{
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *error = "the socket path " + path + " is too long for a Unix socket";
        return false;
    }
    // lstat judges a symbolic link itself, so a link at the path is refused even when it leads to
    // a socket.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    int rc = ConnectUnix(path);
    if (rc == 0) {
        *error = "address in use: a server already listens at " + path;
        return false;
    }
    // Only ECONNREFUSED shows a socket file without a listener; after any other error the file
    // stays. If unlink fails, errno holds its reason, which the message then uses instead of rc.
    if (rc == ECONNREFUSED && unlink(path.c_str()) == 0)
        return true;
    *error = "cannot use the socket " + path + ": " + std::strerror(rc == ECONNREFUSED ? errno : rc);
    return false;
}

bool PrepareTcp(const NbdEndpoint& e, std::string* error)
{
    addrinfo* list = ResolvePassive(e);
    if (!list) {
        *error = "cannot resolve the address " + e.address;
        return false;
    }
    int failure = 0;
    // A name may resolve to several addresses, and the first failed bind ends the loop. The
    // sockets are bound but never listen, so no client can connect to a probe.
    for (addrinfo* a = list; a && !failure; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;  // a family this machine lacks
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as nbdkit binds
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0)
            failure = errno;
        close(fd);
    }
    freeaddrinfo(list);
    if (failure == EADDRINUSE)
        *error = "address in use: " + e.address + " port " + e.port;
    else if (failure == EADDRNOTAVAIL)
        *error = e.address + " is not an address of this machine";
    else if (failure == EACCES)
        *error = "not allowed to listen on port " + e.port + " (ports below 1024 need root)";
    else if (failure)
        *error = "cannot listen on " + e.address + " port " + e.port + ": " + std::strerror(failure);
    return failure == 0;
}

}  // namespace

bool ParseTcpEndpoint(const std::string& text, NbdEndpoint* out, std::string* error)
{
    *error = "'" + text + "' is not ADDRESS:PORT (for example 127.0.0.1:10809 or [::1]:10809)";
    // The message is set beforehand for all the early returns and cleared on success. The last
    // colon separates the port: "[::1]:10809" splits into "[::1]" and "10809".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string address = text.substr(0, colon), port = text.substr(colon + 1);
    if (address.front() == '[') {
        // Three characters are the least that leave something between the brackets; "[]" is
        // refused.
        if (address.size() < 3 || address.back() != ']')
            return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // The digit and length checks come first because std::stoi throws on text without a number and
    // on overflow. "65536" passes both and fails the range.
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
        return false;
    for (char c : address)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '/')
            return false;
    out->tcp = true;
    out->address = address;
    // Converting back drops leading zeros: "00080" becomes "80".
    out->port = std::to_string(std::stoi(port));
    error->clear();
    return true;
}

bool PrepareEndpoint(const NbdEndpoint& endpoint, std::string* error)
{
    return endpoint.tcp ? PrepareTcp(endpoint, error) : PrepareUnix(endpoint.path, error);
}

std::string EndpointUri(const NbdEndpoint& e, bool tlsRequired)
{
    std::string scheme = tlsRequired ? "nbds" : "nbd";
    if (!e.tcp)
        return scheme + "+unix:///?socket=" + e.path;
    bool v6 = e.address.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + e.address + "]" : e.address) + ":" + e.port + "/";
}

}  // namespace veldractl
