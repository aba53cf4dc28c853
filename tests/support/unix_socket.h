// Unix sockets that tests make themselves: an address, and a socket bound and listening.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

inline sockaddr_un UnixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A Unix socket of type (with any SOCK_ flags), bound to path when it is not empty, listening
// when listens; -1 when any step fails.
inline int UnixSocket(int type, const std::string& path, bool listens)
{
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address = UnixAddress(path);
    if ((!path.empty() && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ||
        (listens && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}
