// Runs veldractl and veldra-host as processes, as a user would, for the tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "exec_program.h"
#include "file_bytes.h"
#include "held_disk.h"
#include "installed_programs.h"
#include "kernel/nt_file.h"
#include "veldra_remote/client.h"
#include "wait_until.h"

// The group a test runs a program of uid in: the account's own group, or the uid's number for
// a user without an account.
inline gid_t GroupOf(int uid)
{
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw ? pw->pw_gid : static_cast<gid_t>(uid);
}

// In a child: becomes uid with its group only. False when that is refused.
inline bool BecomeUser(int uid, gid_t gid)
{
    return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(static_cast<uid_t>(uid)) == 0;
}

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs a program with args, feeding input to its standard input; uid >= 0 runs it as that user
// (and its group). Waits for it to end; with timeoutSeconds a program still running then is
// killed by SIGALRM (exit code 128 + 14).
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input = "", int uid = -1, unsigned timeoutSeconds = 0)
{
    gid_t gid = uid >= 0 ? GroupOf(uid) : 0;
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (uid >= 0 && !BecomeUser(uid, gid))
            _exit(126);
        if (timeoutSeconds)
            alarm(timeoutSeconds);
        ExecProgram(program, args);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    RunResult r{-1, "", ""};
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 60000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = ExitCodeOf(status);
    return r;
}

inline Bytes ReadFileBytes(const std::string& path) { return ReadWholeFile(path); }

inline std::string ReadText(const std::string& path)
{
    Bytes b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

inline void WriteFileBytes(const std::string& path, const Bytes& data, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// A sanitizer build of the plugin needs the sanitizer runtimes preloaded into nbdkit (whose own
// leaks are not ours): the tool then runs nbdkit through a wrapper in dir that adds them. The
// runtimes come from NBD_TEST_NBDKIT_PRELOAD, else from the build (compiled, may be empty).
// True when the wrapper is in place.
inline bool UseNbdkitPreloadWrapper(const std::string& dir, const char* compiled)
{
    std::string preload;
    if (const char* given = std::getenv("NBD_TEST_NBDKIT_PRELOAD"))
        preload = given;
    if (preload.empty() && compiled)
        preload = compiled;
    if (preload.empty())
        return false;
    std::string wrapper = dir + "/nbdkit-preloaded";
    std::string script = "#!/bin/sh\nLD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0 exec nbdkit \"$@\"\n";
    WriteFileBytes(wrapper, Bytes(script.begin(), script.end()), 0755);
    setenv("VELDRA_NBDKIT", wrapper.c_str(), 1);
    return true;
}

// The cheapest key derivation, so that tests that derive keys many times stay quick.
inline const std::vector<std::string> kFastKdf = {"--kdf-memory", "8192", "--kdf-passes", "1"};

// args followed by more.
inline std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The rows of `veldractl list` below its header row ("" when the header is missing, so that a
// comparison fails).
inline std::string ListRows(const std::string& out)
{
    if (out.rfind("LETTER ", 0) != 0)
        return "(no header row) " + out;
    return out.substr(out.find('\n') + 1);
}

// A row of `veldractl list`: letter, size, cipher, mode, NBD clients, open handles, image.
inline std::string ListRow(const std::string& letter, const std::string& size, const std::string& cipher,
                           const std::string& mode, unsigned opens, const std::string& image, unsigned nbdClients = 0)
{
    char row[512];
    std::snprintf(row, sizeof row, "%-6s  %10s  %-11s  %-13s  %4u  %4u  %s\n", (letter + ":").c_str(), size.c_str(),
                  cipher.c_str(), mode.c_str(), nbdClients, opens, image.c_str());
    return row;
}

// The header journal as a header change writes it: magic, old header, new header, BLAKE2b-256
// of what precedes. The test must link libsodium.
inline Bytes HeaderJournal(const Bytes& oldHeader, const Bytes& newHeader)
{
    // Laid out in a buffer of its final size: growing a small vector by inserts draws false
    // -Warray-bounds and -Wstringop-overflow reports from GCC 12 at -O3.
    static const uint8_t kMagic[8] = {'V', 'L', 'D', 'R', 'J', 'R', 'N', '1'};
    size_t body = sizeof kMagic + oldHeader.size() + newHeader.size();
    Bytes journal(body + 32);
    std::memcpy(journal.data(), kMagic, sizeof kMagic);
    std::copy(oldHeader.begin(), oldHeader.end(), journal.begin() + sizeof kMagic);
    std::copy(newHeader.begin(), newHeader.end(), journal.begin() + sizeof kMagic + oldHeader.size());
    crypto_generichash(journal.data() + body, 32, journal.data(), body, nullptr, 0);
    return journal;
}

// True when file (an image) starts with a version-2 header whose flags say that the image's last
// 512 bytes hold its second copy (after the volume and a zero sector).
inline bool HasHeaderCopy(const Bytes& file)
{
    return file.size() >= 2048 && std::memcmp(file.data(), "VELDRAHD", 8) == 0 && file[8] == 2 && file[9] == 0 &&
           (file[12] & 2) != 0;
}

// A veldra-host process on a private socket, and veldractl runs against it.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProgramOverrides();
        char pattern[] = "/tmp/veldra-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        socket_ = dir_ + "/run/host.sock";
        log_ = dir_ + "/host.log";
        pass_ = dir_ + "/pass";
        WriteFileBytes(pass_, Bytes{'s', 'e', 'c', 'r', 'e', 't', ' ', '1'});
    }

    void TearDown() override
    {
        if (host_ > 0)
            StopHost();
        std::filesystem::remove_all(dir_);
    }

    // Starts the host (as uid when >= 0, with the extra options) and waits until it accepts a
    // connection.
    void StartHost(int uid = -1, const std::vector<std::string>& extra = {})
    {
        gid_t gid = uid >= 0 ? GroupOf(uid) : 0;
        std::vector<std::string> args = {"--socket", socket_, "--log", log_};
        args.insert(args.end(), extra.begin(), extra.end());
        // The log is appended to: wait for this host's line, not an earlier host's.
        auto listening = [this] {
            std::string log = ReadText(log_);
            size_t count = 0;
            for (size_t at = log.find("listening at"); at != std::string::npos; at = log.find("listening at", at + 1))
                ++count;
            return count;
        };
        const size_t before = listening();
        host_ = fork();
        if (host_ == 0) {
            if (hostMemlockLimit_) {
                struct rlimit limit {
                    hostMemlockLimit_, hostMemlockLimit_
                };
                setrlimit(RLIMIT_MEMLOCK, &limit);
            }
            if (uid >= 0 && !BecomeUser(uid, gid))
                _exit(126);
            ExecProgram(HostPath(), args);
        }
        if (!WaitUntil([&] { return listening() > before; }))
            FAIL() << "the host did not start: " << ReadText(log_);
    }

    // SIGTERM, then the host's exit code.
    int StopHost(int signal = SIGTERM)
    {
        kill(host_, signal);
        int status = 0;
        waitpid(host_, &status, 0);
        host_ = -1;
        return ExitCodeOf(status);
    }

    RunResult Tool(std::vector<std::string> args, const std::string& input = "", int uid = -1,
                   unsigned timeoutSeconds = 0)
    {
        args.insert(args.begin(), {"--socket", socket_, "--no-start"});
        return RunProgram(ToolPath(), args, input, uid, timeoutSeconds);
    }

    std::string Image(const char* name) const { return dir_ + "/" + name; }

    void Create(const std::string& image, const char* cipher, const char* size = "256K")
    {
        std::vector<std::string> args = {"create", image, "--size", size, "--cipher", cipher, "--passphrase-file",
                                         pass_};
        if (InsecureCipher(cipher))
            args.push_back("--insecure-cipher");
        RunResult r = Tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    static bool InsecureCipher(const std::string& cipher)
    {
        return cipher == "rc4" || cipher == "xor" || cipher == "none";
    }

    void Mount(const std::string& image, const char* letter)
    {
        RunResult r = Tool({"mount", image, letter, "--passphrase-file", pass_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    void Unmount(const char* letter)
    {
        RunResult r = Tool({"unmount", letter});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Writes or reads through the disk device over the host's socket.
    NTSTATUS DiskIo(char letter, bool write, Bytes* data, int64_t offset)
    {
        HeldDisk disk(socket_, letter);
        return disk.opened != STATUS_SUCCESS ? disk.opened : disk.Transfer(write, data, offset);
    }

    std::string dir_, socket_, log_, pass_;
    pid_t host_ = -1;
    rlim_t hostMemlockLimit_ = 0;  // when set, the RLIMIT_MEMLOCK (bytes) of hosts started next
};
