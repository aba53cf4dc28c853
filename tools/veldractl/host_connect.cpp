/*
 * Connects the tool to the host at a socket path, starting a host when the caller allows it and
 * none is there. ConnectHost tries once and turns a failure into a message and an exit code; only
 * an absent socket leads on to StartHost, after which it polls until the new host answers.
 * StartHost takes its program from HostProgram and detaches it, so a host that fails to run shows
 * only as a poll that gets no connection.
 */
#include "host_connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "device_calls.h"
#include "file_trust.h"
#include "messages.h"
#include "veldra_remote/client.h"

namespace veldractl {

std::string ProgramDirectory()
{
    // readlink adds no terminating zero, so the string below is built from the returned length.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string exe(self, static_cast<size_t>(n));
    // "/opt/bin/veldractl" gives "/opt/bin". A program directly under the root gives an empty
    // string, to which callers can still append "/name".
    return exe.substr(0, exe.rfind('/'));
}

namespace {

// Starts the host in a session of its own; the intermediate child exits at once so the host is
// not this process's child.
bool StartHost(const std::string& socketPath, std::string* error)
{
    std::string program = HostProgram();
    std::string log = socketPath + ".log";
    // The host's log lives beside the socket: make the directory the server would make.
    size_t slash = socketPath.rfind('/');
    // A bare socket name and a socket directly under the root need no directory. The result of
    // mkdir is ignored since the directory usually exists, and only the last level is made.
    if (slash != std::string::npos && slash > 0)
        mkdir(socketPath.substr(0, slash).c_str(), 0700);
    pid_t child = fork();
    if (child < 0) {
        *error = "cannot start the host";
        return false;
    }
    if (child == 0) {
        // The new session detaches the host from the caller's terminal. The session leader exits
        // after the second fork, so the host is no leader and can't gain a controlling terminal by
        // opening one.
        setsid();
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // The host lives on after this tool: it keeps none of the caller's other descriptors
        // (an image, a terminal, a pipe another program waits on to close).
        closefrom(STDERR_FILENO + 1);
        // A name without a slash is searched for in PATH, which the fallback of HostProgram relies
        // on.
        execlp(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), "--log", log.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when the exec failed; _exit skips the exit handlers and buffered output
        // copied from the tool.
        _exit(127);
    }
    int status = 0;
    // Reaps the intermediate child, which exits at once. Returning true means that the first fork
    // worked, not that the host is running.
    waitpid(child, &status, 0);
    return true;
}

// Why the client library turned the socket down: another user's socket or directory, or the
// host's own refusal.
std::string DeniedReason(const std::string& socketPath)
{
    // lstat judges the socket entry itself, not what a link there points to. For the directory,
    // mode 1777 passes because of its sticky bit, while 0777 and 0775 are turned down.
    struct stat sock, dir;
    std::string directory = DirectoryOf(socketPath);
    uid_t self = geteuid();
    if (lstat(socketPath.c_str(), &sock) == 0 && sock.st_uid != self && sock.st_uid != 0)
        return "the socket " + socketPath + " belongs to uid " + std::to_string(sock.st_uid) +
               ", not to you or root: refusing to talk to it (use your own --socket)";
    if (stat(directory.c_str(), &dir) == 0 &&
        ((dir.st_uid != self && dir.st_uid != 0) || ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))))
        return "the directory " + directory + " of the socket may be written by others: refusing " + socketPath +
               " (use a socket in a directory only you can write)";
    return HostRefusesText(socketPath);
}

}  // namespace

std::string HostProgram()
{
    // A variable set to the empty string counts as unset.
    if (const char* host = std::getenv("VELDRA_HOST"); host && *host)
        return host;
    std::string dir = ProgramDirectory();
    for (const std::string& candidate : {dir + "/veldra-host", dir + "/../host/veldra-host"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return "veldra-host";
}

bool ConnectHost(const std::string& socketPath, bool autostart, UserClient* client, std::string* error, int* code)
{
    int ignored = 0;
    int& exitCode = code ? *code : ignored;
    // Preset so that the failures below which name no code of their own still report one.
    exitCode = kExitFailure;
    NTSTATUS status = UcConnectRemoteNamed(socketPath.c_str(), "veldractl", client);
    if (NT_SUCCESS(status)) {
        exitCode = kExitOk;
        return true;
    }
    bool absent = status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
    // A host that is there but refuses or is busy is never answered by starting another.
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
            *error = "cannot connect to the host at " + socketPath + ": " + StatusText(status);
        }
        return false;
    }
    // From here on each failure reports kExitNoHost; only a successful connect changes it.
    exitCode = kExitNoHost;
    if (!StartHost(socketPath, error))
        return false;
    // 200 tries with a 50 ms sleep before each give the new host about 10 seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
        struct timespec t {
            0, 50 * 1000000L
        };
        nanosleep(&t, nullptr);
        status = UcConnectRemoteNamed(socketPath.c_str(), "veldractl", client);
        if (NT_SUCCESS(status)) {
            exitCode = kExitOk;
            return true;
        }
        // Only a socket that doesn't exist yet is worth waiting for; any other status ends the
        // wait early.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND)
            break;
    }
    *error = "started " + HostProgram() + " but it does not answer at " + socketPath + " (see " + socketPath + ".log)";
    return false;
}

}  // namespace veldractl
