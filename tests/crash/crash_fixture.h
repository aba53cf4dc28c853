// A real veldra-host that the crash tests SIGKILL, `veldractl serve` in front of it, and the
// child processes the tests start; every one of them is ended in TearDown whatever happened.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "outside_programs.h"
#include "tool_process.h"
#include "wait_until.h"

namespace crashtest {

// A shell command line; its exit code with standard output and error together.
inline RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command + " 2>&1"}); }

// A child process: standard input from /dev/null, output to a file; with ownGroup it leads a
// process group of its own, so that ending it ends what it started too.
struct ChildProcess {
    pid_t pid = -1;
    bool group = false;

    bool Start(const std::vector<std::string>& argv, const std::string& outputFile, bool ownGroup = false)
    {
        group = ownGroup;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            if (ownGroup)
                setpgid(0, 0);
            int in = open("/dev/null", O_RDONLY);
            int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (ownGroup)
            setpgid(pid, pid);
        return true;
    }

    // Waits up to timeoutMs for it to end; its exit code (128 + signal), or -1 when it still runs.
    int Wait(int timeoutMs)
    {
        if (pid < 0)
            return -1;
        for (int waited = 0;; waited += 20) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return ExitCodeOf(status);
            }
            if (waited >= timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // signal, then its exit code; SIGKILL when it has not ended within timeoutMs.
    int End(int signal = SIGTERM, int timeoutMs = 10000)
    {
        if (pid < 0)
            return -1;
        kill(group ? -pid : pid, signal);
        int code = Wait(timeoutMs);
        if (code < 0 && pid > 0) {
            kill(group ? -pid : pid, SIGKILL);
            code = Wait(60000);
        }
        return code;
    }
};

class CrashTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        nbdSocket_ = dir_ + "/run/nbd.sock";
#ifdef CRASH_NBDKIT_PRELOAD
        UseNbdkitPreloadWrapper(dir_, CRASH_NBDKIT_PRELOAD);
#else
        UseNbdkitPreloadWrapper(dir_, nullptr);
#endif
    }

    void TearDown() override
    {
        StopServe();
        HostTest::TearDown();
    }

    // SIGKILL: the host gets no chance to close, flush or clean anything.
    void KillHost()
    {
        ASSERT_GT(host_, 0);
        ASSERT_EQ(kill(host_, SIGKILL), 0);
        int status = 0;
        waitpid(host_, &status, 0);
        host_ = -1;
        hostKilled_ = true;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host ended before the kill";
    }

    // A new host on the same socket, which the killed one left behind; the old log is kept
    // beside it.
    void RestartHost()
    {
        std::filesystem::rename(log_, log_ + "." + std::to_string(++restarts_));
        StartHost();
    }

    // `veldractl serve` in the foreground on nbdSocket_; the nbdkit process id it names.
    pid_t StartServe(const std::vector<std::string>& extra = {})
    {
        std::string out = dir_ + "/serve.out";
        std::filesystem::remove(out);
        std::vector<std::string> argv = {ToolPath(), "--socket", socket_, "--no-start", "serve", "--unix", nbdSocket_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(serve_.Start(argv, out));
        std::string expected = "serving nbd+unix:///?socket=" + nbdSocket_ + " (nbdkit process ";
        std::string text;
        int ended = -1;
        WaitUntil([&] {
            text = ReadText(out);
            return text.find('\n') != std::string::npos || (ended = serve_.Wait(0)) >= 0;
        });
        if (text.find('\n') != std::string::npos) {
            EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
            return text.rfind(expected, 0) == 0 ? nbdkit_ = std::stoi(text.substr(expected.size())) : -1;
        }
        ADD_FAILURE() << "serve did not start (exit code " << ended << "): " << ReadText(out) << "\nhost log:\n"
                      << ReadText(log_);
        return -1;
    }

    // SIGTERM to the tool, which stops its nbdkit; nbdkit is ended by its id should it remain.
    void StopServe()
    {
#ifdef CRASH_NBDKIT_PRELOAD
        // nbdkit with the sanitizer runtimes preloaded, whose connections lost the host, hangs
        // in its exit handlers (libp11-kit's destructor waits on glibc's locale lock): it is
        // ended by its id, and the tool's exit code tells nothing then.
        if (hostKilled_ && nbdkit_ > 0 && serve_.pid > 0) {
            kill(nbdkit_, SIGKILL);
            serve_.End(SIGTERM, 20000);
        }
#endif
        hostKilled_ = false;
        if (serve_.pid > 0) {
            EXPECT_EQ(serve_.End(SIGTERM, 20000), 0) << ReadText(dir_ + "/serve.out");
        }
        if (nbdkit_ > 0) {
            WaitUntil([&] { return kill(nbdkit_, 0) != 0; });
            if (kill(nbdkit_, 0) == 0) {
                ADD_FAILURE() << "nbdkit outlived serve";
                kill(nbdkit_, SIGKILL);
            }
            nbdkit_ = -1;
        }
    }

    std::string Uri(char letter) const { return "nbd+unix:///" + std::string(1, letter) + "?socket=" + nbdSocket_; }

    Bytes ImageHeader(const std::string& image)
    {
        Bytes all = ReadFileBytes(image);
        all.resize(std::min<size_t>(all.size(), 512));
        return all;
    }

    std::string nbdSocket_;
    ChildProcess serve_;
    pid_t nbdkit_ = -1;
    bool hostKilled_ = false;  // since serve started
    int restarts_ = 0;
};

}  // namespace crashtest
