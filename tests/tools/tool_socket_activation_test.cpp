// veldra-host started the way systemd starts a socket-activated service: a listening socket at
// fd 3, LISTEN_PID and LISTEN_FDS in the environment.
#include <sys/socket.h>
#include <sys/un.h>

#include "tool_process.h"
#include "unix_socket.h"
#include "wait_until.h"

extern char** environ;

namespace {

// A Unix socket of type bound to path, listening when listens; close-on-exec, as a test's own
// descriptors must not reach the programs it runs unless it says so.
int BoundSocket(int type, const std::string& path, bool listens)
{
    int fd = UnixSocket(type | SOCK_CLOEXEC, path, listens);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

class ActivationTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
    }

    // Starts the host with fds at 3, 4, ..., LISTEN_FDS=listenFds and LISTEN_PID naming the host
    // itself (or, with forOther, its parent); its standard error goes to errFd when >= 0.
    pid_t Spawn(const std::vector<int>& fds, const std::string& listenFds, bool forOther,
                const std::vector<std::string>& args, int errFd = -1)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LISTEN_", 7) != 0)
                env.push_back(*e);
        env.push_back("LISTEN_FDS=" + listenFds);
        env.push_back("LISTEN_PID=");  // completed in the child, which knows its pid
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = HostPath();
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copies = args;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Out of the way first, so that no source is overwritten before it is placed.
            std::vector<int> moved;
            for (int fd : fds)
                moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
            for (size_t i = 0; i < moved.size(); ++i)
                dup2(moved[i], 3 + static_cast<int>(i));  // the copy is not close-on-exec
            if (errFd >= 0)
                dup2(errFd, 2);
            // Nothing else the test runner left open reaches the host.
            for (int fd = 3 + static_cast<int>(moved.size()); fd < 1024; ++fd)
                close(fd);
            char pidVariable[32];
            std::snprintf(pidVariable, sizeof pidVariable, "LISTEN_PID=%d", forOther ? getppid() : getpid());
            envp[env.size() - 1] = pidVariable;
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits until the host's log (appended to) has one more "listening at" line than before.
    bool WaitListening(size_t before)
    {
        return WaitUntil([&] { return Count(ReadText(log_), "listening at") > before; });
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    // Runs a host that must refuse to start: its exit code and standard error. One that still
    // runs after 20 s is killed.
    RunResult SpawnRefused(const std::vector<int>& fds, const std::string& listenFds,
                           const std::vector<std::string>& args)
    {
        int err[2];
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = Spawn(fds, listenFds, false, args, err[1]);
        close(err[1]);
        RunResult r{-1, "", ""};
        pollfd p{err[0], POLLIN, 0};
        for (char buffer[4096]; poll(&p, 1, 20000) > 0;) {
            ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            r.err.append(buffer, static_cast<size_t>(n));
        }
        close(err[0]);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        r.exitCode = ExitCodeOf(status);
        return r;
    }
};

TEST_F(ActivationTest, ServesThePassedSocketLeavesItsFileAndServesItAgainAfterARestart)
{
    int listening = BoundSocket(SOCK_STREAM, socket_, true);
    // No --socket: the host names the socket by the path it is bound to.
    host_ = Spawn({listening}, "1", false, {"--log", log_});
    ASSERT_TRUE(WaitListening(0)) << ReadText(log_);
    std::string log = ReadText(log_);
    EXPECT_NE(log.find("inherited the listening socket " + socket_ + " (fd 3)"), std::string::npos) << log;
    EXPECT_NE(log.find("listening at " + socket_ + " (pid "), std::string::npos) << log;

    std::string image = Image("disk.img");
    Create(image, "aes", "128K");
    Mount(image, "K");
    Bytes data = Pattern(8192, 3);
    ASSERT_EQ(DiskIo('K', true, &data, 4096), STATUS_SUCCESS);
    Bytes back(8192);
    ASSERT_EQ(DiskIo('K', false, &back, 4096), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    RunResult list = Tool({"list"});
    EXPECT_EQ(ListRows(list.out), ListRow("K", "128.0 KiB", "aes", "passphrase", 0, image)) << list.err;

    // The socket's peer credentials name this test, which made it; status and stop go by the
    // host's own pid.
    RunResult status = Tool({"status", "--json"});
    EXPECT_NE(status.out.find("\"pid\": " + std::to_string(host_) + ","), std::string::npos) << status.out;
    RunResult stop = Tool({"stop", "--force"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.err.find("stopped the host at " + socket_ + " (pid " + std::to_string(host_) + ")"),
              std::string::npos)
        << stop.err;
    EXPECT_EQ(StopHost(), 0);
    // The file is the service manager's: still there, and the socket it holds still listens.
    struct stat st;
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // The next connection starts the next host on the same socket; the image is free again.
    host_ = Spawn({listening}, "1", false, {"--socket", socket_, "--log", log_});
    ASSERT_TRUE(WaitListening(1)) << ReadText(log_);
    Mount(image, "L");
    ASSERT_EQ(DiskIo('L', false, &back, 4096), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(StopHost(), 0);
    EXPECT_EQ(lstat(socket_.c_str(), &st), 0);
    close(listening);
}

TEST_F(ActivationTest, VariablesForAnotherProcessAreIgnored)
{
    std::string theirs = dir_ + "/run/theirs.sock";
    int listening = BoundSocket(SOCK_STREAM, theirs, true);
    host_ = Spawn({listening}, "1", true, {"--socket", socket_, "--log", log_});
    ASSERT_TRUE(WaitListening(0)) << ReadText(log_);
    EXPECT_EQ(ReadText(log_).find("inherited"), std::string::npos) << ReadText(log_);
    EXPECT_EQ(Tool({"list"}).exitCode, 0);
    EXPECT_EQ(StopHost(), 0);
    // Its own socket it removes.
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_TRUE(std::filesystem::exists(theirs));
    close(listening);
}

TEST_F(ActivationTest, APassedDescriptorOrCountThatDoesNotFitStopsTheHostWithOneLine)
{
    std::string file = dir_ + "/plain";
    int plain = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int quiet = BoundSocket(SOCK_STREAM, dir_ + "/run/quiet.sock", false);
    int datagram = BoundSocket(SOCK_DGRAM, dir_ + "/run/dgram.sock", false);
    int first = BoundSocket(SOCK_STREAM, dir_ + "/run/first.sock", true);
    int second = BoundSocket(SOCK_STREAM, dir_ + "/run/second.sock", true);
    struct Case {
        const char* what;
        std::vector<int> fds;
        std::string listenFds;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"regular file", {plain}, "1", {}, "the socket passed at fd 3 (LISTEN_FDS=1) is not a Unix stream socket"},
        {"socket that does not listen", {quiet}, "1", {}, "is a socket that does not listen"},
        {"datagram socket", {datagram}, "1", {}, "is not a Unix stream socket"},
        {"nothing at fd 3", {}, "1", {}, "is not open"},
        {"two sockets", {first, second}, "2", {}, "LISTEN_FDS=2: veldra-host serves exactly one socket"},
        {"count that is no number", {first}, "one", {}, "LISTEN_FDS=one is not a number of sockets"},
        {"--socket of another path",
         {first},
         "1",
         {"--socket", socket_},
         "--socket " + socket_ + " is not the socket passed at fd 3, which is bound to " + dir_ + "/run/first.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = SpawnRefused(c.fds, c.listenFds, c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(" veldra-host: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(socket_));
    }
    for (int fd : {plain, quiet, datagram, first, second})
        close(fd);
}

}  // namespace
