// The socket-activation variables: read once, then removed from the environment.
#include "inherited_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace veldrahost {
namespace {

// A whole decimal number that fits a long, or -1.
long ParseCount(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

}  // namespace

bool TakeInheritedSocket(int* fd, std::string* error)
{
    *fd = -1;
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    std::string count = countText ? countText : "";
    bool forUs = pidText && ParseCount(pidText) == static_cast<long>(getpid());
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!forUs || count.empty())
        return true;
    long n = ParseCount(count.c_str());
    if (n < 0) {
        *error = "LISTEN_FDS=" + count + " is not a number of sockets";
        return false;
    }
    if (n > 1) {
        *error =
            "LISTEN_FDS=" + count + ": veldra-host serves exactly one socket (one ListenStream= in the socket unit)";
        return false;
    }
    if (n == 1)
        *fd = kInheritedSocketFd;
    return true;
}

std::string BoundSocketPath(int fd)
{
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
        return "";
    size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength == 0)
        return "";
    if (address.sun_path[0] == '\0') {
        // An abstract name, shown with '@' for its leading NUL (copied whole, which GCC's -O3
        // does not misread as an overlapping copy the way it does "@" + rest).
        std::string name(address.sun_path, pathLength);
        name[0] = '@';
        return name;
    }
    return std::string(address.sun_path, strnlen(address.sun_path, pathLength));
}

bool NamesBoundSocket(const std::string& path, const std::string& bound)
{
    if (path == bound)
        return true;
    struct stat a, b;
    return !bound.empty() && bound[0] != '@' && stat(path.c_str(), &a) == 0 && stat(bound.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace veldrahost
