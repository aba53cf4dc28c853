// End-to-end fixture of the NBD tests: a test host with disks on image files, nbdkit with the
// installed plugin in front of it, and helpers to run the real clients.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bytes.h"
#include "file_bytes.h"
#include "installed_programs.h"
#include "nbd_test_keys.h"
#include "outside_programs.h"
#include "wait_until.h"

namespace nbdtest {

inline Bytes ReadFile(const std::string& path) { return ReadWholeFile(path); }

inline Bytes ReadFileRange(const std::string& path, uint64_t offset, size_t length)
{
    Bytes out(length);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    size_t n = std::fread(out.data(), 1, length, f);
    std::fclose(f);
    // A range that runs past the end of the file comes back shorter, so comparing it with the
    // expected bytes fails on size.
    out.resize(n);
    return out;
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes SeededBytes(size_t n, uint32_t seed)
{
    Bytes v(n);
    FillFromSeed(v.data(), n, seed);
    return v;
}

inline bool Contains(const Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

struct CommandResult {
    int exitCode;        // -1 when it did not exit normally
    std::string output;  // standard output and standard error
};

// Runs a shell command line, collecting its output.
inline CommandResult Shell(const std::string& command)
{
    CommandResult r{-1, {}};
    // The redirection is added to the end of the text, so in a pipeline it applies to the last
    // command.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        r.output.append(chunk, n);
    int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A child process with its standard input and output on pipes.
struct Child {
    // -1 means there is nothing to stop or reap; Stop and the fixture's Stop methods rely on it.
    pid_t pid = -1;
    FILE* in = nullptr;   // its standard input
    FILE* out = nullptr;  // its standard output

    // True means that the fork worked, not that the program runs: a failed exec shows up later as
    // exit code 127. Without pipes the child shares the test's standard output and in and out stay
    // null.
    bool Start(const std::vector<std::string>& argv, bool pipes)
    {
        int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
        if (pipes && (::pipe(toChild) != 0 || ::pipe(fromChild) != 0))
            return false;
        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // The child drops the parent's ends. If it kept the write end of its own input, it
            // could not see end of file there.
            if (pipes) {
                ::dup2(toChild[0], 0);
                ::dup2(fromChild[1], 1);
                ::close(toChild[1]);
                ::close(fromChild[0]);
            } else {
                int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
            }
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        // The parent drops the child's ends, so ReadLine gets end of file when the child dies
        // instead of blocking.
        if (pipes) {
            ::close(toChild[0]);
            ::close(fromChild[1]);
            in = ::fdopen(toChild[1], "w");
            out = ::fdopen(fromChild[0], "r");
        }
        return true;
    }

    // Blocks until a line arrives. End of file and an empty line both give an empty string, and a
    // line over 511 characters comes back in pieces.
    std::string ReadLine()
    {
        char line[512];
        if (!out || !std::fgets(line, sizeof line, out))
            return {};
        std::string s = line;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }

    // SIGTERM, then the exit status; -1 when it was not running or did not exit normally.
    // SIGKILL when it has not ended within grace.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30))
    {
        if (pid < 0)
            return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, grace, std::chrono::milliseconds(20))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        in = out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Shows an NBD export as the file `file` (its folder the FUSE mount) with nbdfuse; false when
// it did not mount within 10 s.
inline bool MountFuseFile(Child* fuse, const std::string& file, const std::string& uri, const std::string& pidFile)
{
    ::unlink(pidFile.c_str());
    if (!fuse->Start({"nbdfuse", "-P", pidFile, file, uri}, false))
        return false;
    // nbdfuse writes its pid file once the file is there; one that ends first has failed.
    bool ended = false;
    bool mounted = WaitUntil([&] {
        ended = ::waitpid(fuse->pid, nullptr, WNOHANG) == fuse->pid;
        return ended || std::filesystem::exists(pidFile);
    });
    if (ended)
        fuse->pid = -1;
    return mounted && !ended;
}

inline void UnmountFuseFile(Child* fuse, const std::string& mountDir)
{
    if (fuse->pid < 0)
        return;
    // A file system mounted on the file may still be closing it (flushing the disk on its way
    // out): the unmount is refused as busy until it has.
    if (!WaitUntil([&] { return Shell("fusermount3 -u " + Quote(mountDir)).exitCode == 0; }, kGenerousWait,
                   std::chrono::milliseconds(100))) {
        ADD_FAILURE() << "the file stayed busy";
        Shell("fusermount3 -u -z " + Quote(mountDir));
    }
    int status = 0;
    ::waitpid(fuse->pid, &status, 0);
    fuse->pid = -1;
}

struct DiskSetup {
    char letter;
    const char* algorithm;  // "xor" or "aes"
    uint32_t seed;
    uint64_t volumeBytes;

    // Derives the key from the same algorithm and seed that StartHost passes to the host, which
    // lets a test compute the stored bytes itself.
    KeyMaterial Material() const
    {
        return MaterialFromSeed(std::string(algorithm) == "aes" ? korrin::kAes : korrin::kXor, seed);
    }
};

class NbdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProgramOverrides();
        // mkdtemp writes the final name over the X's, so this must be a writable array. The short
        // path also matters because socket addresses hold about a hundred characters.
        char pattern[] = "/tmp/veldra-nbd-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        hostSocket_ = dir_ + "/host.sock";
        nbdSocket_ = dir_ + "/nbd.sock";
    }

    void TearDown() override
    {
        // The client side goes first, then the host, and the directory last, when no process uses
        // the files in it. Both stops accept a part that is not running.
        StopNbdkit();
        StopHost();
        std::filesystem::remove_all(dir_);
    }

    std::string ImagePath(char letter) const { return dir_ + "/disk" + letter + ".img"; }

    // Images: a header of seeded bytes, then a zeroed volume.
    void MakeImages(const std::vector<DiskSetup>& disks)
    {
        for (const auto& d : disks) {
            std::string path = ImagePath(d.letter);
            WriteFile(path, SeededBytes(512, 99));
            // Extending the file fills it with zeros. A volume of 4 MiB gives 512 + 4194304 =
            // 4194816 bytes, and volume offset 0 lies at file offset 512.
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(512 + d.volumeBytes)), 0);
        }
        disks_ = disks;
    }

    void StartHost()
    {
        std::vector<std::string> argv = {NBD_TEST_HOST, "--socket", hostSocket_};
        if (cachedImages_)
            argv.push_back("--cached");
        if (discards_)
            argv.push_back("--discards");
        if (systemNobody_)
            argv.push_back("--system-nobody");
        if (hostIdleTimeoutMs_)
            argv.insert(argv.end(), {"--idle-timeout-ms", std::to_string(hostIdleTimeoutMs_)});
        argv.insert(argv.end(), hostExtra_.begin(), hostExtra_.end());
        for (const auto& d : disks_) {
            argv.push_back("--disk");
            argv.push_back(std::string(1, d.letter) + ":" + d.algorithm + ":" + std::to_string(d.seed) + ":" +
                           ImagePath(d.letter));
        }
        ASSERT_TRUE(host_.Start(argv, true));
        ASSERT_EQ(host_.ReadLine(), "ready");
    }

    // A command to the host; its answer line.
    std::string HostCommand(const std::string& line)
    {
        std::fprintf(host_.in, "%s\n", line.c_str());
        // A stream on a pipe is buffered; without the flush the host would wait for the command
        // and the test for the answer.
        std::fflush(host_.in);
        return host_.ReadLine();
    }

    // Waits until the host's idle time-out has passed `count` times over: each time it closes a
    // silent connection that holds nothing, made for the purpose. False when one does not come.
    bool WaitIdleTimeOuts(int count)
    {
        for (int round = 1; round <= count; ++round) {
            if (HostCommand("silent") != "ok")
                return false;
            // The count as a number; an empty answer counts as none (no "0" + prefix: gcc 12
            // at -O3 warns falsely, -Wrestrict, about what that concatenation compiles to).
            auto closed = [&] {
                std::string answer = HostCommand("idle-closed");
                return answer.empty() ? 0ull : std::stoull(answer);
            };
            if (!WaitUntil([&] { return closed() >= static_cast<uint64_t>(round); }))
                return false;
        }
        return true;
    }

    void StopHost()
    {
        if (host_.pid >= 0) {
            EXPECT_EQ(host_.Stop(), 0) << "the host did not stop cleanly";
        }
    }

    void StartNbdkit(const std::vector<std::string>& extra = {})
    {
        // The pid file is written once nbdkit accepts connections; its socket file exists
        // earlier (from bind, before listen), when a client would be refused.
        std::string pidFile = dir_ + "/nbdkit.pid";
        ::unlink(pidFile.c_str());
        std::vector<std::string> argv = {"nbdkit", "-f", "-U", nbdSocket_, "-P", pidFile};
        // A sanitizer build of the plugin needs its runtime preloaded into nbdkit, whose own
        // allocations are not ours to judge (no leak check there).
        const char* preload = std::getenv("NBD_TEST_NBDKIT_PRELOAD");
#ifdef NBD_TEST_SANITIZER_RUNTIME
        if (!preload)
            preload = NBD_TEST_SANITIZER_RUNTIME;
#endif
        nbdkitPreloaded_ = preload != nullptr;
        if (preload)
            argv.insert(argv.begin(),
                        {"env", std::string("LD_PRELOAD=") + preload, "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(PluginPath());
        argv.push_back("socket=" + hostSocket_);
        for (const auto& e : extra)
            if (e == "--filter=blocksize")
                argv.push_back("minblock=512");
        ASSERT_TRUE(nbdkit_.Start(argv, false));
        bool ended = false;
        bool listening = WaitUntil([&] {
            ended = ::waitpid(nbdkit_.pid, nullptr, WNOHANG) == nbdkit_.pid;
            Bytes pid = ReadFile(pidFile);
            return ended || std::find(pid.begin(), pid.end(), '\n') != pid.end();
        });
        if (ended) {
            nbdkit_.pid = -1;
            FAIL() << "nbdkit ended at start";
        }
        ASSERT_TRUE(listening) << "nbdkit did not listen";
    }

    void StopNbdkit()
    {
        if (nbdkit_.pid >= 0)
            // With the sanitizer runtimes preloaded, nbdkit can hang in its exit handlers
            // (libp11-kit's destructor waits on glibc's locale lock) once its connections lost
            // the host; its exit status is not judged here, so it gets a short grace then.
            nbdkit_.Stop(nbdkitPreloaded_ ? std::chrono::seconds(3) : std::chrono::seconds(30));
        ::unlink(nbdSocket_.c_str());
    }

    std::string Uri(char letter) const { return "nbd+unix:///" + std::string(1, letter) + "?socket=" + nbdSocket_; }

    std::string dir_, hostSocket_, nbdSocket_;
    std::vector<DiskSetup> disks_;
    bool nbdkitPreloaded_ = false;  // nbdkit runs with the sanitizer runtimes preloaded
    bool cachedImages_ = false;  // the host opens the images with its caching (--cached)
    bool discards_ = false;      // the disks take trims (--discards)
    uint32_t hostIdleTimeoutMs_ = 0;      // the host's idle time-out; 0: its default
    bool systemNobody_ = false;           // the host's system process runs as nobody (--system-nobody)
    std::vector<std::string> hostExtra_;  // more of the host's options
    Child host_, nbdkit_;
};

}  // namespace nbdtest
