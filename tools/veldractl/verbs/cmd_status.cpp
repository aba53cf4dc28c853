// status and stop: the host behind the socket, its disks and the servers started in the
// background, shown or ended.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/disk_table.h"
#include "host/host_connect.h"
#include "host/host_log_reader.h"
#include "host/mount_ops.h"
#include "host_bindings.h"
#include "prompts/messages.h"
#include "prompts/progress.h"
#include "serve/serve_records.h"
#include "short_sleep.h"
#include "socket_path.h"
#include "veldra_remote/client.h"
#include "verbs/commands.h"

namespace veldractl {
namespace {

struct HostProcess {
    bool running = false;
    bool refused = false;  // a socket is there that this user may not connect to
    pid_t pid = 0;
    uid_t uid = 0;
    double uptimeSeconds = -1;  // unknown when the host lives in another pid namespace
};

// Seconds since boot at which pid started, from /proc; -1 when unknown.
double StartedAfterBoot(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Field 22 (starttime) counted from the state, field 3.
    const char* p = stat.c_str() + close + 2;
    for (int field = 3; field < 22 && *p; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return -1;
        ++p;
    }
    return static_cast<double>(std::strtoull(p, nullptr, 10)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Who answers at the socket: the kernel's credentials of the listening peer, then the host's own
// answer when it serves this user.
HostProcess ProbeHost(const std::string& socketPath)
{
    HostProcess h;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return h;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return h;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A host's socket of another user: something listens there for all this user can tell,
        // and it is not theirs to use (nor "no host").
        struct stat st;
        if ((errno == EACCES || errno == EPERM) && lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            h.running = true;
            h.refused = true;
            h.uid = st.st_uid;
        }
    } else if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0) {
        h.running = true;
        h.pid = peer.pid;
        h.uid = peer.uid;
        // The peer is whoever made the listening socket: systemd, for a socket it passed to the
        // host. The host itself says who it is (to a user it serves).
        UserClient client{};
        tools_common::HostProcessInfo info{};
        if (NT_SUCCESS(UcConnectRemoteNamed(socketPath.c_str(), "veldractl", &client))) {
            if (NT_SUCCESS(tools_common::QueryHostProcess(client, &info)) && info.pid > 0) {
                h.pid = static_cast<pid_t>(info.pid);
                h.uid = info.uid;
            }
            UcDisconnect(client);
        }
        double started = StartedAfterBoot(peer.pid);
        double now = 0;
        std::ifstream uptime("/proc/uptime");
        if (started >= 0 && (uptime >> now))
            h.uptimeSeconds = now - started;
    }
    close(fd);
    return h;
}

bool WaitUntilGone(pid_t pid)
{
    for (int i = 0; i < 600; ++i) {
        // A host that is some process's child stays a zombie until reaped: gone all the same. The
        // socket's file may stay: one passed by systemd is not the host's to remove.
        if (!ProcessRuns(pid))
            return true;
        tools_common::SleepMs(50);
    }
    return false;
}

std::string ServerLine(const ServeRecord& r)
{
    return r.uri + " (nbdkit process " + std::to_string(r.pid) + (r.letter.empty() ? "" : ", " + r.letter + ": only") +
           ")";
}

// The host's own NBD server, as `serve --in-host` names it.
std::string InHostUri(const tools_common::HostNbdServe& served)
{
    return std::string("nbd+unix:///?socket=") + served.socketPath;
}

std::string InHostLine(const tools_common::HostNbdServe& served, pid_t host)
{
    return InHostUri(served) + " (veldra-host process " + std::to_string(host) +
           (served.readOnly ? ", read-only" : "") + ")";
}

}  // namespace

int RunStatus(const Globals& g, bool json)
{
    HostProcess host = ProbeHost(g.socketPath);
    std::vector<ServeRecord> servers = LiveServeRecords(g.socketPath);
    std::vector<MountedDisk> disks;
    std::vector<LetterFacts> facts;
    std::string error;
    int code = kExitOk;
    std::vector<LostDisk> lost;
    tools_common::HostNbdServe inHost{};
    if (!host.running) {
        code = kExitNoHost;
        error = NoHostText(g.socketPath);
        lost = DisksLostWithHost(g.socketPath + ".log");
    } else {
        UserClient client{};
        if (ConnectHost(g.socketPath, false, &client, &error, &code)) {
            if (!ListMounts(client, &disks, &error) || !QueryLetterFacts(client, disks, &facts, &error))
                code = kExitFailure;
            tools_common::QueryHostNbdServer(client, &inHost);
            UcDisconnect(client);
        }
    }
    if (json) {
        nlohmann::json out;
        out["host"] = {{"socket", g.socketPath}, {"running", host.running}};
        if (host.running) {
            out["host"]["refused"] = host.refused;
            out["host"]["pid"] = host.refused ? nlohmann::json(nullptr) : nlohmann::json(host.pid);
            out["host"]["uid"] = host.uid;
            out["host"]["uptime_seconds"] =
                host.uptimeSeconds >= 0 ? nlohmann::json(static_cast<int64_t>(host.uptimeSeconds)) : nullptr;
        }
        out["disks"] = nlohmann::json::array();
        for (size_t i = 0; i < disks.size(); ++i)
            out["disks"].push_back(DiskJson(disks[i], facts[i]));
        if (!host.running) {
            out["lost_disks"] = nlohmann::json::array();
            for (const LostDisk& d : lost)
                out["lost_disks"].push_back({{"letter", std::string(1, d.letter)}, {"image", d.image}});
        }
        out["servers"] = nlohmann::json::array();
        if (inHost.socketPath[0])
            out["servers"].push_back({{"pid", host.pid},
                                      {"uri", InHostUri(inHost)},
                                      {"letter", nullptr},
                                      {"in_host", true},
                                      {"read_only", inHost.readOnly != 0},
                                      {"max_connections", inHost.maxConnections}});
        for (const ServeRecord& r : servers)
            out["servers"].push_back({{"pid", r.pid},
                                      {"uri", r.uri},
                                      {"letter", r.letter.empty() ? nullptr : nlohmann::json(r.letter)},
                                      {"in_host", false}});
        if (code != kExitOk)
            out["error"] = error;
        std::printf("%s\n", out.dump(2).c_str());
        return code;
    }
    if (host.refused)
        std::printf("host:    running at %s (socket of uid %u), not for this user\n", g.socketPath.c_str(),
                    static_cast<unsigned>(host.uid));
    else if (host.running)
        std::printf("host:    running at %s (pid %d, uid %u, up %s)\n", g.socketPath.c_str(),
                    static_cast<int>(host.pid), static_cast<unsigned>(host.uid),
                    host.uptimeSeconds >= 0 ? FormatDuration(host.uptimeSeconds).c_str() : "?");
    else
        std::printf("host:    none at %s\n", g.socketPath.c_str());
    if (code == kExitAccessDenied) {
        std::printf("disks:   not known to this user\n");
    } else if (!lost.empty()) {
        std::printf("disks:   none; the host ended without unmounting these, which are gone with it:\n");
        for (const LostDisk& d : lost)
            std::printf("         %c: %s\n", d.letter, d.image.c_str());
    } else if (disks.empty()) {
        std::printf("disks:   none\n");
    } else {
        std::printf("disks:\n");
        PrintDiskTable(disks, facts);
    }
    std::vector<std::string> lines;
    if (inHost.socketPath[0])
        lines.push_back(InHostLine(inHost, host.pid));
    for (const ServeRecord& r : servers)
        lines.push_back(ServerLine(r));
    if (lines.empty())
        std::printf("servers: none\n");
    for (size_t i = 0; i < lines.size(); ++i)
        std::printf("%s%s\n", i == 0 ? "servers: " : "         ", lines[i].c_str());
    std::fflush(stdout);
    return code == kExitOk ? kExitOk : Fail(code, error);
}

// Stops the background servers of the host, saying so; false (after saying why) when one
// would not stop.
bool StopServers(const Globals& g)
{
    for (const ServeRecord& r : LiveServeRecords(g.socketPath)) {
        if (!StopServer(g.socketPath, r)) {
            Fail("cannot stop nbdkit process " + std::to_string(r.pid));
            return false;
        }
        std::fprintf(stderr, "veldractl: stopped %s\n", ServerLine(r).c_str());
    }
    return true;
}

int RunStop(const Globals& g, bool force)
{
    HostProcess host = ProbeHost(g.socketPath);
    UserClient client{};
    std::string error;
    int code = kExitFailure;
    if (!host.running || !ConnectHost(g.socketPath, false, &client, &error, &code)) {
        if (!host.running) {
            if (!StopServers(g))
                return kExitFailure;
            std::fprintf(stderr, "veldractl: no host runs at %s\n", g.socketPath.c_str());
            return kExitOk;
        }
        return Fail(code, error);
    }
    std::vector<MountedDisk> disks;
    if (!ListMounts(client, &disks, &error)) {
        UcDisconnect(client);
        return Fail(error);
    }
    // Refused before anything is stopped: the servers' clients are using the mounted disks.
    if (!disks.empty() && !force) {
        UcDisconnect(client);
        std::string letters;
        for (const MountedDisk& d : disks)
            letters += (letters.empty() ? "" : ", ") + std::string(1, d.letter) + ":";
        return Fail(kExitInUse, "the host keeps running: " + letters + (disks.size() == 1 ? " is" : " are") +
                                    " mounted; unmount " + (disks.size() == 1 ? "it" : "them") +
                                    " or use stop --force");
    }
    if (!StopServers(g)) {
        UcDisconnect(client);
        return kExitFailure;
    }
    for (const MountedDisk& d : disks) {
        UnmountReport report;  // refuseOpen stays false: --force cuts off whoever uses the disk
        if (!UnmountLetter(client, d.letter, &error, &report)) {
            UcDisconnect(client);
            return Fail(error);
        }
        std::fprintf(stderr, "veldractl: unmounted %c:%s\n", d.letter,
                     report.opens
                         ? ("; cut off " + HoldersText(report.opens, report.nbd.clients, report.nbd.handles)).c_str()
                         : "");
    }
    UcDisconnect(client);
    if (kill(host.pid, SIGTERM) != 0)
        return Fail(kExitAccessDenied,
                    "cannot signal the host (pid " + std::to_string(host.pid) + "): " + std::strerror(errno));
    if (!WaitUntilGone(host.pid))
        return Fail("the host (pid " + std::to_string(host.pid) + ") did not stop within 30 s");
    std::fprintf(stderr, "veldractl: stopped the host at %s (pid %d)\n", g.socketPath.c_str(),
                 static_cast<int>(host.pid));
    return kExitOk;
}

}  // namespace veldractl
