#include "host/host_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "host/device_calls.h"
#include "image_format/file_trust.h"
#include "module_directory.h"
#include "prompts/messages.h"
#include "short_sleep.h"
#include "veldra_remote/client.h"

namespace veldractl {

namespace {

bool OursOrRoot(uid_t owner) { return owner == geteuid() || owner == 0; }

// Others may write the folder and it is not sticky: any of them could replace a socket in it.
bool OpenToOthers(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX); }

// The folder of the socket, made private to this user if it is missing; false with why when it
// cannot be made or is not this user's alone (another user could swap the socket in it).
bool PrepareSocketDirectory(const std::string& socketPath, std::string* error)
{
    std::string directory = DirectoryOf(socketPath);
    const std::string fix = "; name a socket in a folder of your own with --socket or VELDRA_SOCKET";
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + directory + " for the host's socket: " + std::strerror(errno) + fix;
        return false;
    }
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = directory + " is not a folder, so the host's socket cannot go there" + fix;
        return false;
    }
    if (!OursOrRoot(st.st_uid)) {
        *error = directory + " belongs to uid " + std::to_string(st.st_uid) + ", not to you" + fix;
        return false;
    }
    if (OpenToOthers(st)) {
        *error = directory + " may be written by others, who could replace the host's socket" + fix;
        return false;
    }
    return true;
}

// Starts the host in a session of its own; the intermediate child exits at once so the host is
// not this process's child. *host is a descriptor that becomes readable when the host ends
// (-1 where the kernel offers none).
bool StartHost(const std::string& socketPath, int* host, std::string* error)
{
    *host = -1;
    std::string program = HostProgram();
    std::string log = socketPath + ".log";
    // The host's log lives beside the socket.
    if (!PrepareSocketDirectory(socketPath, error))
        return false;
    int pidPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0) {
        *error = "cannot start the host: " + std::string(std::strerror(errno));
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(pidPipe[0]);
        close(pidPipe[1]);
        *error = "cannot start the host: " + std::string(std::strerror(errno));
        return false;
    }
    if (child == 0) {
        setsid();
        if (pid_t grandchild = fork(); grandchild != 0) {
            if (write(pidPipe[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
            }
            _exit(0);
        }
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // The host lives on after this tool: it keeps none of the caller's other descriptors
        // (an image, a terminal, a pipe another program waits on to close).
        closefrom(STDERR_FILENO + 1);
        execlp(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), "--log", log.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pidPipe[1]);
    pid_t hostPid = -1;
    if (read(pidPipe[0], &hostPid, sizeof hostPid) != sizeof hostPid)
        hostPid = -1;
    close(pidPipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (hostPid > 0)
        *host = static_cast<int>(syscall(SYS_pidfd_open, hostPid, 0));
    return true;
}

bool Ended(int host)
{
    struct pollfd p = {host, POLLIN, 0};
    return host >= 0 && poll(&p, 1, 0) > 0;
}

// The last line the host wrote to its log, without its time stamp and program name.
std::string LastLogLine(const std::string& log)
{
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    const std::string self = "veldra-host: ";
    size_t at = last.find(self);
    return at == std::string::npos ? last : last.substr(at + self.size());
}

// Why the client library turned the socket down: another user's socket or directory, or the
// host's own refusal.
std::string DeniedReason(const std::string& socketPath)
{
    struct stat sock, dir;
    std::string directory = DirectoryOf(socketPath);
    if (lstat(socketPath.c_str(), &sock) == 0 && !OursOrRoot(sock.st_uid))
        return "the socket " + socketPath + " belongs to uid " + std::to_string(sock.st_uid) +
               ", not to you or root: refusing to talk to it (use your own --socket)";
    bool haveDirectory = stat(directory.c_str(), &dir) == 0;
    if (haveDirectory && !OursOrRoot(dir.st_uid))
        return "the directory " + directory + " of the socket belongs to uid " + std::to_string(dir.st_uid) +
               ", not to you or root: refusing " + socketPath + " (use a socket in a directory only you can write)";
    if (haveDirectory && OpenToOthers(dir))
        return "the directory " + directory + " of the socket may be written by others: refusing " + socketPath +
               " (use a socket in a directory only you can write)";
    return HostRefusesText(socketPath);
}

}  // namespace

std::string HostProgram()
{
    if (const char* host = std::getenv("VELDRA_HOST"); host && *host)
        return host;
    std::string dir = tools_common::ProgramDirectory();
    for (const std::string& candidate : {dir + "/veldra-host", dir + "/../host/veldra-host"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return "veldra-host";
}

bool ConnectHost(const std::string& socketPath, bool autostart, UserClient* client, std::string* error, int* code)
{
    int ignored = 0;
    int& exitCode = code ? *code : ignored;
    exitCode = kExitFailure;
    NTSTATUS status = UcConnectRemoteNamed(socketPath.c_str(), "veldractl", client);
    if (NT_SUCCESS(status)) {
        exitCode = kExitOk;
        return true;
    }
    bool absent = status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
    if (!absent || !autostart) {
        if (absent) {
            exitCode = kExitNoHost;
            *error = NoHostText(socketPath);
        } else if (status == STATUS_ACCESS_DENIED) {
            exitCode = kExitAccessDenied;
            *error = DeniedReason(socketPath);
        } else if (status == STATUS_TOO_MANY_OPENED_FILES) {
            *error = "the host at " + socketPath + " is busy (too many connections of this user); try again later";
        } else {
            *error = "cannot connect to the host at " + socketPath + ": " + StatusWords(status);
        }
        return false;
    }
    exitCode = kExitNoHost;
    int host = -1;
    if (!StartHost(socketPath, &host, error))
        return false;
    bool ended = false;
    for (int attempt = 0; attempt < 200 && !ended; ++attempt) {
        tools_common::SleepMs(50);
        // Asked before connecting: a host that ended after its last try has said why.
        ended = Ended(host);
        status = UcConnectRemoteNamed(socketPath.c_str(), "veldractl", client);
        if (NT_SUCCESS(status)) {
            if (host >= 0)
                close(host);
            exitCode = kExitOk;
            return true;
        }
        if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND)
            break;
    }
    if (host >= 0)
        close(host);
    std::string log = socketPath + ".log";
    std::string why = ended ? LastLogLine(log) : "";
    if (ended)
        *error =
            "the host " + HostProgram() + " stopped at once" + (why.empty() ? "" : ": " + why) + " (log: " + log + ")";
    else
        *error = "started " + HostProgram() + " but it does not answer at " + socketPath + " (see " + log + ")";
    return false;
}

}  // namespace veldractl
