// The listening socket: its directory, a stale socket from an ended server, its mode; or a
// listening socket handed over by whoever started the process.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "server_state.h"

namespace remote {
namespace {

// Creates each missing directory of path's parent, mode 0700. Existing ones are left as they are.
NTSTATUS MakeParentDirectories(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return STATUS_SUCCESS;
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
    NTSTATUS status = MakeParentDirectories(dir);
    if (!NT_SUCCESS(status))
        return status;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
    // mkdir applies the umask, which can only take bits away; this makes it exactly 0700.
    chmod(dir.c_str(), 0700);
    return STATUS_SUCCESS;
}

// Removes a socket nobody listens on; refuses to touch a live socket or any other file.
NTSTATUS ClearPath(const sockaddr_un& address)
{
    struct stat st;
    if (lstat(address.sun_path, &st) != 0)
        return errno == ENOENT ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
    if (!S_ISSOCK(st.st_mode))
        return STATUS_OBJECT_NAME_COLLISION;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = errno;
    close(probe);
    if (rc == 0 || error != ECONNREFUSED)
        return STATUS_OBJECT_NAME_COLLISION;
    return unlink(address.sun_path) == 0 || errno == ENOENT ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

}  // namespace

NTSTATUS OpenListener(const char* path, Listener* listener)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0)
        return STATUS_INVALID_PARAMETER;
    if (length >= sizeof address.sun_path)
        return STATUS_NAME_TOO_LONG;
    std::memcpy(address.sun_path, path, length);
    NTSTATUS status = MakeParentDirectories(path);
    if (!NT_SUCCESS(status))
        return status;
    status = ClearPath(address);
    if (!NT_SUCCESS(status))
        return status;
    // The socket is bound under a name of its own and given its real name only once it
    // listens: a socket at the real name is then always a listening one, so a second server
    // that finds it refusing connections knows it is stale and never removes a live one that
    // has not called listen yet. A path too long for the extra name is bound as it is.
    sockaddr_un bound = address;
    static std::atomic<unsigned> made{0};
    const std::string temporary =
        std::string(path) + ".new-" + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1));
    const bool renamed = temporary.size() < sizeof bound.sun_path;
    if (renamed) {
        std::memset(bound.sun_path, 0, sizeof bound.sun_path);
        std::memcpy(bound.sun_path, temporary.c_str(), temporary.size());
        unlink(bound.sun_path);  // left by an earlier process with this pid
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        status = errno == EADDRINUSE ? STATUS_OBJECT_NAME_COLLISION
                 : errno == EACCES   ? STATUS_ACCESS_DENIED
                                     : STATUS_OBJECT_PATH_NOT_FOUND;
        close(fd);
        return status;
    }
    // Nobody can connect before listen, so the mode is in place before the first peer.
    struct stat st;
    if (chmod(bound.sun_path, 0600) != 0 || stat(bound.sun_path, &st) != 0 || listen(fd, 64) != 0) {
        unlink(bound.sun_path);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    // A link, not a rename: it fails rather than replace a socket another server put there
    // since ClearPath looked.
    if (renamed) {
        int linked = link(bound.sun_path, path);
        int error = errno;
        unlink(bound.sun_path);
        if (linked != 0) {
            close(fd);
            return error == EEXIST   ? STATUS_OBJECT_NAME_COLLISION
                   : error == EACCES ? STATUS_ACCESS_DENIED
                                     : STATUS_UNSUCCESSFUL;
        }
    }
    listener->fd = fd;
    listener->path = path;
    listener->device = st.st_dev;
    listener->inode = st.st_ino;
    return STATUS_SUCCESS;
}

}  // namespace remote

NTSTATUS VrCheckListeningSocket(int fd)
{
    if (fd < 0)
        return STATUS_INVALID_HANDLE;
    int domain = 0, type = 0, listening = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return errno == ENOTSOCK ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || domain != AF_UNIX || type != SOCK_STREAM)
        return STATUS_OBJECT_TYPE_MISMATCH;
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

namespace remote {

NTSTATUS AdoptListener(int fd, Listener* listener)
{
    if (NTSTATUS status = VrCheckListeningSocket(fd); !NT_SUCCESS(status))
        return status;
    // Not passed on to programs this process runs; non-blocking like a socket made here, so
    // that a peer gone between poll and accept does not stall the accept loop.
    int fdFlags = fcntl(fd, F_GETFD);
    int statusFlags = fcntl(fd, F_GETFL);
    if (fdFlags < 0 || statusFlags < 0 || fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
        fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0)
        return STATUS_INVALID_HANDLE;
    listener->fd = fd;
    listener->path.clear();  // the file, if any, is not ours to remove
    return STATUS_SUCCESS;
}

void CloseListener(Listener* listener)
{
    if (listener->fd < 0)
        return;
    close(listener->fd);
    listener->fd = -1;
    if (listener->path.empty())
        return;
    struct stat st;
    if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->device && st.st_ino == listener->inode)
        unlink(listener->path.c_str());
}

}  // namespace remote

struct VrListeningSocket {
    remote::Listener listener;
};

NTSTATUS VrOpenListeningSocket(const char* socketPath, VrListeningSocket** socket, int* fd)
{
    if (!socketPath || !socket || !fd)
        return STATUS_INVALID_PARAMETER;
    *socket = nullptr;
    auto* made = new (std::nothrow) VrListeningSocket;
    if (!made)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = remote::OpenListener(socketPath, &made->listener);
    if (!NT_SUCCESS(status)) {
        delete made;
        return status;
    }
    *socket = made;
    *fd = made->listener.fd;
    return STATUS_SUCCESS;
}

void VrCloseListeningSocket(VrListeningSocket* socket)
{
    if (!socket)
        return;
    remote::CloseListener(&socket->listener);
    delete socket;
}

void VrAcceptUntilWoken(int listenFd, int wakeRead, int acceptFlags, void (*reap)(void* context),
                        void (*admit)(void* context, int fd), void* context)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        reap(context);
        if (n <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | acceptFlags);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(&fds[1], 1, 100);
            continue;
        }
        admit(context, fd);
    }
}
