// `veldractl serve` run as a process in front of a real host, and NBD clients run as programs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "outside_programs.h"
#include "tool_process.h"

// The nbdkit process id in serve's "serving URI (nbdkit process PID)" line; 0 when missing.
inline pid_t ServedPid(const std::string& out)
{
    const std::string mark = "(nbdkit process ";
    size_t at = out.find(mark);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + mark.size()));
}

inline RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}); }

// Running, not merely a zombie that its parent (for a daemon, init) has not reaped yet.
inline bool Alive(pid_t pid)
{
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A TCP port on 127.0.0.1 that nothing listens on: the kernel picks it for a socket bound to port 0.
inline int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    EXPECT_GT(port, 0);
    return port;
}

class ServeTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        nbdSocket_ = dir_ + "/run/nbd.sock";
        serveOut_ = dir_ + "/serve.out";
        serveErr_ = dir_ + "/serve.err";
#ifdef TOOL_TEST_NBDKIT_PRELOAD
        nbdkitPreloaded_ = UseNbdkitPreloadWrapper(dir_, TOOL_TEST_NBDKIT_PRELOAD);
#else
        nbdkitPreloaded_ = UseNbdkitPreloadWrapper(dir_, nullptr);
#endif
    }

    void TearDown() override
    {
        if (serve_ > 0) {
            kill(serve_, SIGKILL);
            waitpid(serve_, nullptr, 0);
        }
        // Detached processes, and an nbdkit that a killed tool left behind.
        for (pid_t pid : detached_)
            if (pid > 0 && Alive(pid))
                kill(pid, SIGKILL);
        HostTest::TearDown();
    }

    // Starts `veldractl serve` in the foreground, its standard output and error going to
    // serveOut_ and serveErr_, and waits for its first line, which must name uri (by default the
    // Unix socket nbdSocket_); the nbdkit pid it names, or -1.
    pid_t StartServe(const std::vector<std::string>& extra, const std::string& uri = "")
    {
        std::vector<std::string> args = {"--socket", socket_, "--no-start", "serve"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Emptied before the tool starts, so that an earlier run's line is not taken for this one's.
        int out = open(serveOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(serveErr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(out, 0);
        EXPECT_GE(err, 0);
        serve_ = fork();
        if (serve_ == 0) {
            dup2(out, 1);
            dup2(err, 2);
            ExecProgram(ToolPath(), args);
        }
        close(out);
        close(err);
        std::string line;
        for (int tick = 0; tick < 1200; ++tick) {  // 30 s
            std::string out = ReadText(serveOut_);
            if (size_t end = out.find('\n'); end != std::string::npos) {
                line = out.substr(0, end);
                break;
            }
            int status = 0;
            if (waitpid(serve_, &status, WNOHANG) == serve_) {
                serve_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::string expected =
            "serving " + (uri.empty() ? "nbd+unix:///?socket=" + nbdSocket_ : uri) + " (nbdkit process ";
        EXPECT_EQ(line.rfind(expected, 0), 0u) << line << ReadText(serveErr_);
        if (line.rfind(expected, 0) != 0)
            return -1;
        pid_t nbdkit = static_cast<pid_t>(std::stoi(line.substr(expected.size())));
        detached_.push_back(nbdkit);
        return nbdkit;
    }

    int SignalServe(int signal)
    {
        kill(serve_, signal);
        int status = 0;
        waitpid(serve_, &status, 0);
        serve_ = -1;
        return ExitCodeOf(status);
    }

    // Ends the foreground serve with SIGTERM and checks that the tool ends nbdkit and exits 0.
    // nbdkit with the sanitizer runtimes preloaded hangs in its exit handlers once it has run a
    // TLS session or logged an error of a request (p11-kit's destructor waits on glibc's locale
    // lock, found corrupted), with nbdkit's own memory plugin as well: there it is ended by
    // force, and the clean stop is checked by the build without sanitizers.
    void StopServe(pid_t nbdkit = -1)
    {
        if (nbdkitPreloaded_) {
            if (nbdkit <= 0) {
                std::ifstream children("/proc/" + std::to_string(serve_) + "/task/" + std::to_string(serve_) +
                                       "/children");
                children >> nbdkit;
            }
            if (nbdkit > 0)
                kill(nbdkit, SIGKILL);
            SignalServe(SIGTERM);
            std::string err = ReadText(serveErr_);
            EXPECT_FALSE(Contains(err, "Sanitizer") || Contains(err, "runtime error")) << err;
            return;
        }
        EXPECT_EQ(SignalServe(SIGTERM), 0);
        if (nbdkit > 0) {
            EXPECT_FALSE(Alive(nbdkit));
        }
    }

    nlohmann::json Exports()
    {
        RunResult r = Shell("nbdinfo --list --json 'nbd+unix:///?socket=" + nbdSocket_ + "'");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.exitCode == 0 ? nlohmann::json::parse(r.out)["exports"] : nlohmann::json::array();
    }

    std::string Uri(char letter) const { return "nbd+unix:///" + std::string(1, letter) + "?socket=" + nbdSocket_; }

    // The host that the tool started, from its log; -1 when none.
    pid_t StartedHost()
    {
        std::string log = ReadText(socket_ + ".log");
        size_t at = log.find("(pid ");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::stoi(log.substr(at + 5)));
    }

    std::string nbdSocket_, serveOut_, serveErr_;
    pid_t serve_ = -1;
    std::vector<pid_t> detached_;
    bool nbdkitPreloaded_ = false;  // nbdkit runs with the sanitizer runtimes preloaded
};
