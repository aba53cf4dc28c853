// The programs the process tests run are the installed ones, and what they load comes from the
// installed tree too: a started host, a host the tool starts, the tool and nbdkit with the plugin
// map no file of the build tree.
#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include "serve_fixture.h"
#include "wait_until.h"

namespace {

std::string Canonical(const std::string& path) { return std::filesystem::weakly_canonical(path).string(); }

// The files a process has mapped: its program, the libraries and the modules it loaded.
std::set<std::string> MappedFiles(pid_t pid)
{
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (size_t slash = line.find('/'); slash != std::string::npos)
            files.insert(line.substr(slash));
    return files;
}

// The process listening at the other end of a Unix socket; -1 when none answers.
pid_t ListenerOf(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    pid_t pid = -1;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
        pid = peer.pid;
    if (fd >= 0)
        close(fd);
    return pid;
}

// pid runs program (unless empty), from which it is mapped, and has mapped each of expected; no
// file it has mapped lies in the build tree outside the installed prefix.
void ExpectRunsInstalled(pid_t pid, const std::string& program, const std::vector<std::string>& expected)
{
    ASSERT_GT(pid, 0);
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (!program.empty()) {
        EXPECT_EQ(std::filesystem::read_symlink(exe).string(), Canonical(program));
    }
    std::set<std::string> mapped = MappedFiles(pid);
    EXPECT_TRUE(program.empty() || mapped.count(Canonical(program))) << program << " is not mapped by " << pid;
    for (const std::string& file : expected)
        EXPECT_TRUE(mapped.count(Canonical(file))) << file << " is not loaded by process " << pid;
    const std::string build = Canonical(VELDRA_BUILD_DIR) + "/", prefix = Canonical(VELDRA_TEST_PREFIX) + "/";
    for (const std::string& file : mapped) {
        EXPECT_FALSE(file.rfind(build, 0) == 0 && file.rfind(prefix, 0) != 0)
            << "process " << pid << " loaded " << file << " from the build tree";
    }
}

const std::vector<std::string> kModules = {VELDRA_INSTALLED_MODULES "/korrin.so",
                                           VELDRA_INSTALLED_MODULES "/veldra.so"};

class InstalledTest : public HostTest {};

TEST_F(InstalledTest, TheHostLoadsTheDriverModulesInstalledWithIt)
{
    StartHost();
    ExpectRunsInstalled(ListenerOf(socket_), HostPath(), kModules);
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(InstalledTest, TheToolStartsTheHostInstalledBesideIt)
{
    std::string image = Image("a.img");
    Create(image, "aes", "64K");
    RunResult m = RunProgram(ToolPath(), {"--socket", socket_, "mount", image, "E", "--passphrase-file", pass_});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    pid_t started = ListenerOf(socket_);
    ExpectRunsInstalled(started, HostPath(), kModules);
    Unmount("E");
    // Not this process's child: wait until it is gone.
    ASSERT_GT(started, 0);
    kill(started, SIGTERM);
    WaitUntil([&] { return kill(started, 0) != 0; });
    EXPECT_NE(kill(started, 0), 0) << "the started host did not stop";
}

#ifdef TOOL_TEST_PLUGIN
class InstalledServeTest : public ServeTest {};

TEST_F(InstalledServeTest, ServeRunsTheInstalledToolAndNbdkitLoadsTheInstalledPlugin)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    pid_t nbdkit = StartServe({"--unix", nbdSocket_});
    ExpectRunsInstalled(serve_, ToolPath(), {});
    ExpectRunsInstalled(nbdkit, "", {PluginPath()});
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    EXPECT_EQ(StopHost(), 0);
}
#endif

}  // namespace
