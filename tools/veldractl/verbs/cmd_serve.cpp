// serve: nbdkit with the plugin in front of the host, every mounted letter an NBD export.
// In the foreground the tool stays nbdkit's parent and ends it on SIGINT or SIGTERM; in the
// background nbdkit detaches, the tool prints its URI and process id and records the server for
// status and stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/device_calls.h"
#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "host_bindings.h"
#include "image_format/file_trust.h"
#include "prompts/messages.h"
#include "serve/nbdkit_launch.h"
#include "serve/serve_records.h"
#include "short_sleep.h"
#include "verbs/commands.h"

namespace veldractl {
namespace {

constexpr int kReadyTicks = 600;  // 50 ms each: 30 s for nbdkit to listen

std::string Absolute(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The pid nbdkit wrote, or 0 while the file is missing or incomplete.
pid_t ReadPidFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 1 || text[n - 1] != '\n')
        return 0;
    long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// nbdkit's first error line in what it wrote to fd (a memfd), without its "nbdkit: " prefix,
// or else its last line, for a one-line error.
std::string ErrorLine(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    const std::string prefix = "nbdkit: ";
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
        if (!line.empty())
            last = line;
        start = end + 1;
    }
    return last;
}

// Starts nbdkit; the child gets the signal mask `mask`, standard input from /dev/null and, when
// errFd >= 0, standard output to /dev/null and standard error to errFd.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const sigset_t& mask, int errFd)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        if (errFd >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
        }
    }
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "veldractl: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int ServeBackground(const NbdkitPlan& plan)
{
    int errFd = memfd_create("nbdkit-stderr", MFD_CLOEXEC);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    unlink(plan.pidFile.c_str());
    pid_t launcher = Spawn(plan.nbdkit, NbdkitArguments(plan), mask, errFd);
    if (launcher < 0) {
        close(errFd);
        return Fail("cannot start nbdkit: " + std::string(std::strerror(errno)));
    }
    // nbdkit listens, forks the server into the background and exits.
    int status = 0;
    waitpid(launcher, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line = errFd >= 0 ? ErrorLine(errFd) : std::string();
        close(errFd);
        return Fail("nbdkit did not start" +
                    (line.empty() ? " (exit status " + std::to_string(ExitCode(status)) + ")" : ": " + line));
    }
    close(errFd);
    for (int tick = 0; tick < kReadyTicks; ++tick) {
        pid_t pid = ReadPidFile(plan.pidFile);
        if (pid > 0 && kill(pid, 0) == 0) {
            std::string uri = EndpointUri(plan.endpoint, plan.tls == "require");
            ServeRecord record{pid, uri, plan.pidFile, plan.endpoint.tcp ? "" : plan.endpoint.path, plan.letter};
            std::string error;
            if (!SaveServeRecord(plan.hostSocket, record, &error))
                Warn(error + "; status and stop will not know this server");
            std::printf("serving %s (nbdkit process %d)\n", uri.c_str(), static_cast<int>(pid));
            return 0;
        }
        tools_common::SleepMs(50);
    }
    return Fail("nbdkit started but wrote no process id to " + plan.pidFile);
}

// Waits for nbdkit to end after SIGTERM, forcing it after kStopGraceMs (*forced then true).
int StopChild(pid_t pid, bool* forced = nullptr)
{
    kill(pid, SIGTERM);
    int status = 0;
    for (int tick = 0; tick < kStopGraceMs / 50; ++tick) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        tools_common::SleepMs(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (forced)
        *forced = true;
    return status;
}

int ServeForeground(const NbdkitPlan& plan)
{
    sigset_t wanted, old;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wanted, &old);
    unlink(plan.pidFile.c_str());
    pid_t pid = Spawn(plan.nbdkit, NbdkitArguments(plan), old, -1);
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return Fail("cannot start nbdkit: " + std::string(std::strerror(errno)));
    }
    bool ready = false;
    int rc = 0;
    for (int tick = 0;; ++tick) {
        struct timespec t {
            0, 50 * 1000000L
        };
        int sig = sigtimedwait(&wanted, nullptr, &t);
        if (sig == SIGINT || sig == SIGTERM) {
            bool forced = false;
            int status = StopChild(pid, &forced);
            if (forced)
                std::fprintf(stderr,
                             "veldractl: nbdkit still had clients %d s after the stop; ended it (their next "
                             "requests fail)\n",
                             kStopGraceMs / 1000);
            rc = forced || (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                     ? 0
                     : Fail("nbdkit ended with status " + std::to_string(ExitCode(status)));
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Nobody asked it to stop: say so unless it ended cleanly after serving.
            rc = !ready                  ? Fail("nbdkit did not start (see its message above)")
                 : ExitCode(status) != 0 ? Fail("nbdkit ended with status " + std::to_string(ExitCode(status)))
                                         : 0;
            break;
        }
        if (!ready && ReadPidFile(plan.pidFile) == pid) {
            ready = true;
            std::string uri = EndpointUri(plan.endpoint, plan.tls == "require");
            std::printf("serving %s (nbdkit process %d)\n", uri.c_str(), static_cast<int>(pid));
            std::fflush(stdout);
        }
        if (!ready && tick == kReadyTicks) {
            StopChild(pid);
            rc = Fail("nbdkit did not start listening within 30 s");
            break;
        }
    }
    // nbdkit leaves its socket and pid file behind.
    if (ready) {
        if (!plan.endpoint.tcp)
            unlink(plan.endpoint.path.c_str());
        unlink(plan.pidFile.c_str());
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

// The letters the host's disks have; 0 when the driver cannot tell.
uint32_t MountedLetters(const UserClient& client)
{
    UcHandle control = 0;
    uint32_t mask = 0;
    if (NT_SUCCESS(OpenDiskControl(client, kControlRetryMs, &control))) {
        LetterMask(client, control, &mask);
        UcClose(client, control);
    }
    return mask;
}

// --in-host: the host's own NBD server, started by the host on request (or already running
// there with the same settings).
int ServeInHost(const Globals& g, const ServeOptions& o, const std::string& hostSocket)
{
    if (!o.tls.empty() || !o.tlsCertificates.empty() || !o.tlsPsk.empty() || o.tlsVerifyPeer || !o.letter.empty() ||
        !o.plugin.empty() || !o.pidFile.empty())
        return Fail(kExitUsage, "--in-host serves every letter on a Unix socket without TLS: drop --tls, "
                                "--tls-certificates, --tls-psk, --tls-verify-peer, --letter, --plugin and --pidfile");
    std::string path = Absolute(o.unixPath.empty() ? DirectoryOf(hostSocket) + "/nbd.sock" : o.unixPath);
    tools_common::HostNbdServe serve{};
    if (path.size() >= sizeof serve.socketPath)
        return Fail(kExitUsage, "--unix " + path + ": the path is too long");
    std::memcpy(serve.socketPath, path.c_str(), path.size());
    serve.maxConnections = o.maxConnections;
    serve.readOnly = o.readOnly ? 1 : 0;
    UserClient client{};
    std::string error;
    int code = kExitFailure;
    if (!ConnectHost(hostSocket, g.autostart, &client, &error, &code))
        return Fail(code, error);
    tools_common::HostAnswer answer{};
    tools_common::HostProcessInfo host{};
    NTSTATUS status = tools_common::AskHostToServeNbd(client, serve, &answer);
    if (NT_SUCCESS(status))
        tools_common::QueryHostProcess(client, &host);
    uint32_t mask = MountedLetters(client);
    UcDisconnect(client);
    if (!NT_SUCCESS(status))
        return Fail("the host cannot serve NBD itself (status " + StatusText(status) + "); is it an older one?");
    if (answer.result != tools_common::kChangeDone)
        return Fail(answer.message);
    if (mask == 0)
        Warn("no disk is mounted: clients see no export until one is (veldractl mount IMAGE LETTER)");
    std::printf("serving nbd+unix:///?socket=%s (veldra-host process %u)\n", path.c_str(), host.pid);
    return 0;
}

}  // namespace

int RunServe(const Globals& g, const ServeOptions& o)
{
    NbdkitPlan plan;
    plan.hostSocket = Absolute(g.socketPath);
    if (o.inHost)
        return ServeInHost(g, o, plan.hostSocket);
    std::string error;
    if (!o.tcp.empty()) {
        if (!ParseTcpEndpoint(o.tcp, &plan.endpoint, &error))
            return Fail(error);
    } else {
        plan.endpoint.path = Absolute(o.unixPath.empty() ? DirectoryOf(plan.hostSocket) + "/nbd.sock" : o.unixPath);
    }
    // nbdkit writes its pid file by name, following links: it is kept in the host's folder, which
    // only this user may write, unless --pidfile names a folder just as private.
    if (!o.pidFile.empty()) {
        struct stat st;
        std::string folder = DirectoryOf(Absolute(o.pidFile));
        if (stat(folder.c_str(), &st) != 0 || !TrustedOwner(st) ||
            (lstat(o.pidFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
            return Fail(kExitUsage, "--pidfile " + o.pidFile + ": put it in a folder only you may write (" + folder +
                                        " is not), and not on a link");
        plan.pidFile = Absolute(o.pidFile);
    } else if (plan.endpoint.tcp) {
        plan.pidFile = plan.hostSocket + ".nbd-" + plan.endpoint.port + ".pid";
    } else if (DirectoryOf(plan.endpoint.path) == DirectoryOf(plan.hostSocket)) {
        plan.pidFile = plan.endpoint.path + ".pid";
    } else {
        std::string name = plan.endpoint.path;
        std::replace(name.begin(), name.end(), '/', '_');
        plan.pidFile = plan.hostSocket + ".nbd-unix" + name + ".pid";
    }
    // Credentials are given to keep clients out: with them TLS is required, unless --tls=on
    // asks for plain clients to be served too.
    const bool credentials = !o.tlsPsk.empty() || !o.tlsCertificates.empty();
    if (credentials && o.tls == "off")
        return Fail(kExitUsage, "--tls=off would serve every client without TLS and leave --tls-psk or "
                                "--tls-certificates unused; drop them, or use --tls=require");
    plan.tls = o.tls.empty() && credentials ? "require" : o.tls;
    plan.tlsCertificates = o.tlsCertificates.empty() ? "" : Absolute(o.tlsCertificates);
    plan.tlsPsk = o.tlsPsk.empty() ? "" : Absolute(o.tlsPsk);
    // The key file is the whole secret of a PSK server: one others may read serves them too.
    if (struct stat st; !plan.tlsPsk.empty() && stat(plan.tlsPsk.c_str(), &st) == 0 && (st.st_mode & 077)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Fail("--tls-psk file " + plan.tlsPsk + " may be read by others (mode " + mode +
                    "); make it private with chmod 600");
    }
    // Peers are verified against the CA of the certificates directory; without one nothing could
    // be verified.
    if (o.tlsVerifyPeer && o.tlsCertificates.empty())
        return Fail(
            "--tls-verify-peer needs --tls-certificates DIR (the CA that clients' certificates must come from)");
    // With certificates, only clients holding one of the CA's are served unless the user
    // opts out: a server certificate alone authenticates the server, not its clients.
    plan.tlsVerifyPeer = o.tlsVerifyPeer || (!o.tlsCertificates.empty() && !o.noTlsVerifyPeer);
    if (o.noTlsVerifyPeer && !o.tlsCertificates.empty())
        std::fprintf(stderr, "veldractl: warning: --no-tls-verify-peer: any client that reaches the server, with or "
                             "without a certificate, can read and write every mounted disk\n");
    plan.background = o.background;
    plan.readOnly = o.readOnly;
    plan.blocksizeFilter = !o.noBlocksizeFilter;
    plan.maxConnections = o.maxConnections;
    if (!o.letter.empty()) {
        char letter = ParseLetter(o.letter);
        if (!letter || !UsableLetter(letter))
            return Fail(kExitUsage, BadLetterText(o.letter));
        plan.letter = std::string(1, letter);
    }

    plan.nbdkit = FindNbdkit();
    if (plan.nbdkit.empty())
        return Fail("nbdkit is not installed (Debian package nbdkit; scripts/install-deps.sh installs it)");
    std::string searched;
    plan.plugin = FindPlugin(o.plugin, &searched);
    if (plan.plugin.empty())
        return Fail("the NBD plugin is not found (looked for " + searched + "; set --plugin or VELDRA_NBD_PLUGIN)");

    // A host must be there for the plugin to serve anything: start one as `mount` does.
    UserClient client{};
    int code = kExitFailure;
    if (!ConnectHost(plan.hostSocket, g.autostart, &client, &error, &code))
        return Fail(code, error);
    uint32_t mask = MountedLetters(client);
    UcDisconnect(client);

    // Servers recorded earlier that have died leave files behind; forget them first.
    LiveServeRecords(plan.hostSocket);
    if (!PrepareEndpoint(plan.endpoint, &error))
        return Fail(error);
    if (plan.endpoint.tcp && plan.tls != "require")
        std::fprintf(stderr,
                     "veldractl: warning: without --tls=require anyone who reaches %s port %s can read and write "
                     "every mounted disk\n",
                     plan.endpoint.address.c_str(), plan.endpoint.port.c_str());
    if (plan.letter.empty() && mask == 0)
        Warn("no disk is mounted: clients see no export until one is (veldractl mount IMAGE LETTER)");
    else if (!plan.letter.empty() && !(mask & (1u << (plan.letter[0] - 'A'))))
        Warn(plan.letter + ": is not mounted: clients see no export until it is");
    std::fflush(stdout);
    return plan.background ? ServeBackground(plan) : ServeForeground(plan);
}

}  // namespace veldractl
