// veldra-host: runs the executive with the crypto service and the disk driver loaded and serves
// user-mode applications over a Unix stream socket (its own, or one passed by systemd) until
// SIGTERM or SIGINT.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_requests.h"
#include "host_log.h"
#include "inherited_socket.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/request_trace.h"
#include "kernel/user_client.h"
#include "key_bindings.h"
#include "locked_memory.h"
#include "module_directory.h"
#include "nbd_service.h"
#include "socket_path.h"
#include "veldra_remote/remote_server.h"

namespace {

// The identity of the system process. The disk driver opens an image first in the system
// process and, when that is denied, in the process of the client that asked; an unprivileged
// system identity makes the client's own identity decide, so no client gets the host to open
// a file it could not open itself.
constexpr KsIdentity kSystemIdentity{65534, 65534};

// Words first, the number after them, as the tool says them.
using tools_common::StatusText;

int Fatal(const std::string& message)
{
    veldrahost::LogF("veldra-host: %s", message.c_str());
    if (KsExecutiveRunning())
        KsShutdownExecutive();
    return 1;
}

// Deletes every disk (closing its image) and frees every key the host knows.
void TakeDown()
{
    int keys = 0;
    int disks = veldrahost::TakeDownAll(&keys);
    // Key entries and their sessions come from the crypto service's "EFS2" pool.
    uint64_t left = KsQueryPoolTag(PoolTag("EFS2")).blocks;
    veldrahost::LogF("veldra-host: deleted %d disk(s), freed %d key(s), %llu key block(s) left", disks, keys,
                     static_cast<unsigned long long>(left));
}

// The host holds every key of every disk: no core file and no debugger of the same user may
// read its memory, whatever limits it was started with.
void KeepMemoryPrivate()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

// What VrServeListeningSocket's refusal says about the descriptor.
std::string Refusal(NTSTATUS status)
{
    if (status == STATUS_INVALID_DEVICE_STATE)
        return "is a socket that does not listen";
    if (status == STATUS_OBJECT_TYPE_MISMATCH)
        return "is not a Unix stream socket";
    if (status == STATUS_INVALID_HANDLE)
        return "is not open";
    return "cannot be served (" + StatusText(status) + ")";
}

const char kFooter[] =
    "Environment:\n"
    "  LISTEN_PID, LISTEN_FDS  a listening socket passed by systemd at fd 3 (veldra-host.socket), served instead "
    "of one of the host's own\n"
    "  XDG_RUNTIME_DIR         the default socket's directory for users other than root (unset:\n"
    "                          /run/user/UID when private to the user, else /tmp/veldra-UID)\n"
    "  VELDRA_MODULE_DIR       the directory of korrin.so and veldra.so\n"
    "  VELDRA_TRACE_REQUESTS   1 for --trace-requests (passed on by veldractl to a host it starts)\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath = tools_common::DefaultSocketPath();
    std::string logPath;
    CLI::App app{"Serves the encrypted disk system to user-mode applications over a Unix socket."};
    app.name("veldra-host");
    app.set_version_flag("--version", std::string("veldra-host ") + VELDRA_VERSION);
    app.add_option("--socket", socketPath,
                   "Socket to listen on (default: $XDG_RUNTIME_DIR/veldra/host.sock, /run/user/UID/veldra/host.sock "
                   "or /tmp/veldra-UID/host.sock; /run/veldra/host.sock for root); with a socket passed by systemd, "
                   "the path it is bound to");
    app.add_option("--log", logPath, "Append the log to FILE instead of standard error");
    uint64_t logMaxBytes = veldrahost::kDefaultLogMaxBytes;
    app.add_option("--log-max-bytes", logMaxBytes,
                   "With --log: past this size FILE is renamed FILE.1 (replacing it) and a new FILE begun; 0 for no "
                   "limit (default 8 MiB)");
    unsigned workersPerDisk = 0;
    app.add_option("--workers-per-disk", workersPerDisk,
                   "Worker threads serving each disk (default: one per processor, 2 to 8)")
        ->check(CLI::Range(1u, 64u));
    unsigned idleSeconds = 0;
    app.add_option("--idle-timeout", idleSeconds,
                   "Seconds after which a connection that holds no open handle and sends nothing is closed "
                   "(default 600); a connection that holds a handle is never closed for being idle")
        ->check(CLI::Range(1u, 86400u));
    bool traceRequests = false;
    app.add_flag("--trace-requests", traceRequests,
                 "Log one debug line per hop of every request (remote server, disk intake, worker, transfer, crypto "
                 "client, host file), each with the request's id")
        ->envname("VELDRA_TRACE_REQUESTS");
    std::string nbdSocket;
    app.add_option("--nbd-socket", nbdSocket,
                   "Also serve every mounted disk as an NBD export named by its letter on this Unix socket, from "
                   "inside the host (peers as for --socket: the host's user or root)");
    hostnbd::NbdServerOptions nbdOptions;
    app.add_option("--nbd-max-connections", nbdOptions.maxConnections,
                   "With --nbd-socket: NBD connections served at once (default 64); one more is told so in "
                   "the handshake and closed")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--nbd-read-only", nbdOptions.readOnly, "With --nbd-socket: every export read-only");
    app.footer(kFooter);
    CLI11_PARSE(app, argc, argv);
    KeepMemoryPrivate();
    bool usingDefault = app.count("--socket") == 0;

    std::string error;
    if (!veldrahost::OpenLog(logPath, logMaxBytes, &error)) {
        std::fprintf(stderr, "veldra-host: %s\n", error.c_str());
        return 1;
    }
    if (std::string why; !veldrahost::LockHostMemory(&why))
        veldrahost::LogF("veldra-host: warning: memory is not locked and keys may reach swap: %s", why.c_str());
    // A socket systemd made and owns: checked before anything starts, served as it is, and its
    // file left at stop.
    int inherited = -1;
    if (!veldrahost::TakeInheritedSocket(&inherited, &error))
        return Fatal(error);
    if (inherited >= 0) {
        if (NTSTATUS s = VrCheckListeningSocket(inherited); s != STATUS_SUCCESS)
            return Fatal("the socket passed at fd 3 (LISTEN_FDS=1) " + Refusal(s));
        std::string bound = veldrahost::BoundSocketPath(inherited);
        if (!usingDefault && !veldrahost::NamesBoundSocket(socketPath, bound))
            return Fatal("--socket " + socketPath + " is not the socket passed at fd 3, which is bound to " +
                         (bound.empty() ? std::string("no path") : bound));
        socketPath = bound.empty() ? std::string("fd 3") : bound;
        // Said now, while nothing is served: a client may be served as soon as the server
        // starts, and the log tells what the host started with before what it did.
        veldrahost::LogF("veldra-host: inherited the listening socket %s (fd 3) from the service manager",
                         socketPath.c_str());
    }
    // Every thread the executive and the server start inherits this mask; the signals are
    // taken by sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    KsSettings settings;
    KsDefaultSettings(&settings);
    settings.systemIdentity = &kSystemIdentity;
    settings.traceSink = veldrahost::LogTrace;
    if (KsStartExecutive(&settings) != STATUS_SUCCESS)
        return Fatal("the executive did not start");
    KsSetRequestTracing(traceRequests);
    if (workersPerDisk)
        KsSetServiceParameter(u"Veldra", u"WorkersPerDisk", workersPerDisk);
    std::string modules = tools_common::DriverModuleDirectory(VELDRA_BUILD_MODULE_DIR);
    for (auto [file, service] : {std::pair{"/korrin.so", u"Korrin"}, std::pair{"/veldra.so", u"Veldra"}}) {
        std::string path = modules + file;
        if (NTSTATUS s = KsLoadDriver(path.c_str(), service, nullptr); s != STATUS_SUCCESS)
            return Fatal("cannot load " + path + ": " + StatusText(s));
    }
    DbgPrint("\n");  // ends a driver's trace that has no line end

    // The default socket's directory is private to the host's user. A passed socket's directory
    // is the service manager's (DirectoryMode= of the socket unit).
    if (usingDefault && inherited < 0) {
        std::string dir = socketPath.substr(0, socketPath.rfind('/'));
        struct stat st;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Fatal("cannot create " + dir + ": " + std::strerror(errno));
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            return Fatal(dir + " is not a directory of this user");
        if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
            return Fatal("cannot make " + dir + " private (mode 0700)");
    }
    if (NTSTATUS s = veldrahost::StartKeyBindings(); s != STATUS_SUCCESS)
        return Fatal("cannot start the key binding table: " + StatusText(s));
    VrServerOptions options{};
    options.observer = veldrahost::KeyBindingObserver();
    options.idleTimeoutMs = idleSeconds * 1000u;
    VrServer* server = nullptr;
    if (inherited >= 0) {
        if (NTSTATUS s = VrServeListeningSocket(inherited, &options, &server); s != STATUS_SUCCESS)
            return Fatal("the socket passed at fd 3 " + Refusal(s));
    } else if (NTSTATUS s = VrStartServer(socketPath.c_str(), &options, &server); s != STATUS_SUCCESS) {
        return Fatal("cannot listen at " + socketPath + ": " + StatusText(s) +
                     (s == STATUS_OBJECT_NAME_COLLISION ? " (another host is running there)" : ""));
    }
    veldrahost::LogF("veldra-host: listening at %s (pid %d, uid %u)", socketPath.c_str(), getpid(), geteuid());
    if (!nbdSocket.empty()) {
        tools_common::HostAnswer answer;
        veldrahost::StartNbdService(nbdSocket, nbdOptions, &answer);
        if (answer.result != tools_common::kChangeDone) {
            VrStopServer(server);
            return Fatal(answer.message);
        }
    }

    int signalNumber = 0;
    while (sigwait(&stop, &signalNumber) != 0) {
    }
    veldrahost::LogF("veldra-host: %s: stopping", signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
    // Stops accepting, lets each connection finish the call it is in, then closes them all.
    veldrahost::StopNbdService();
    VrStopServer(server);
    TakeDown();
    KsShutdownExecutive();
    veldrahost::LogLine("veldra-host: stopped");
    return 0;
}
