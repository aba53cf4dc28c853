// The host among several clients: refused peers, the confused deputy, two tools at once and a
// client killed in the middle of its requests.
#include "tool_process.h"
#include "wait_until.h"

namespace {

constexpr int kUser = 4242;      // an unprivileged user for the root-only cases
constexpr int kStranger = 4343;  // another one

bool RunningAsRoot() { return geteuid() == 0; }

TEST_F(HostTest, PeersOtherThanTheHostsUserAndRootAreRefused)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root to run a client as another user";
    StartHost();
    // The socket directory is the host's (0700): a stranger cannot reach it. With it opened up,
    // the socket (0600) turns the stranger away; with that opened too, the host itself does.
    chmod((dir_ + "/run").c_str(), 0755);
    for (mode_t socketMode : {0600, 0666}) {
        chmod(socket_.c_str(), socketMode);
        // Every verb says the same, and none takes the refusal for an absent host.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list"}, {"unmount", "E"}, {"status"}, {"stop"}}) {
            SCOPED_TRACE(args[0] + " with the socket's mode " + std::to_string(socketMode));
            RunResult r = Tool(args, "", kStranger);
            EXPECT_EQ(r.exitCode, 5);
            EXPECT_NE(r.err.find("veldractl: the host at " + socket_ + " refuses this user (uid " +
                                 std::to_string(kStranger)),
                      std::string::npos)
                << r.err;
        }
        RunResult status = Tool({"status"}, "", kStranger);
        EXPECT_EQ(status.out.rfind("host:    running at " + socket_, 0), 0u) << status.out;
        EXPECT_NE(status.out.find("disks:   not known to this user"), std::string::npos) << status.out;
    }
    EXPECT_EQ(Tool({"list"}).exitCode, 0);
}

TEST_F(HostTest, AClientCannotMakeTheHostOpenAnImageItCouldNotOpenItself)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root to own files as different users";
    // Host and client run as the same unprivileged user; one image is root's (0600), one theirs.
    chown(dir_.c_str(), kUser, kUser);
    chown(pass_.c_str(), kUser, kUser);
    StartHost(kUser);
    std::string theirs = Image("theirs.img"), roots = Image("root.img");
    ASSERT_EQ(Tool({"create", theirs, "--size", "64K", "--passphrase-file", pass_}, "", kUser).exitCode, 0);
    // An unprivileged host may not be able to lock its memory: the test allows its keys in swap.
    ASSERT_EQ(Tool({"mount", theirs, "M", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", kUser).exitCode, 0);

    // A raw mount reads no header, so only the host's open stands between the client and the file.
    Bytes secret(4096, 0x5A);
    WriteFileBytes(roots, secret, 0600);
    WriteFileBytes(Image("key"), Pattern(576, 5));
    chown(Image("key").c_str(), kUser, kUser);
    RunResult r =
        Tool({"mount", roots, "N", "--key-file", Image("key"), "--cipher", "xor", "--allow-swap-secrets"}, "", kUser);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("you may not read and write " + roots), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(roots), secret);
    RunResult list = Tool({"list"}, "", kUser);
    EXPECT_NE(list.out.find("M:"), std::string::npos);
    EXPECT_EQ(list.out.find("N:"), std::string::npos) << list.out;
    EXPECT_EQ(Tool({"unmount", "M"}, "", kUser).exitCode, 0);
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(HostTest, WithoutSocketOptionsHostAndToolMeetInThePrivateRuntimeDirectory)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "root's default socket is /run/veldra; needs root to run both as a user";
    std::string runtime = dir_ + "/xdg";
    std::filesystem::create_directories(runtime);
    chown(runtime.c_str(), kUser, kUser);
    chown(dir_.c_str(), kUser, kUser);
    chown(pass_.c_str(), kUser, kUser);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // inherited by the programs started below
    socket_ = runtime + "/veldra/host.sock";
    StartHost(kUser);
    struct stat st;
    ASSERT_EQ(stat((runtime + "/veldra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));
    std::string image = Image("mine.img");
    ASSERT_EQ(
        RunProgram(ToolPath(), {"create", image, "--size", "64K", "--passphrase-file", pass_}, "", kUser).exitCode, 0);
    RunResult m = RunProgram(
        ToolPath(), {"--no-start", "mount", image, "D", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", kUser);
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(ListRows(RunProgram(ToolPath(), {"list"}, "", kUser).out),
              ListRow("D", "64.0 KiB", "aes-xts", "passphrase", 0, image));
    EXPECT_EQ(RunProgram(ToolPath(), {"unmount", "D"}, "", kUser).exitCode, 0);
    EXPECT_EQ(StopHost(), 0);
}

// The host's locked memory in KiB (VmLck of /proc/PID/status), -1 when it cannot be read.
long LockedKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmLck:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Keys stay out of swap: a host run as root locks its memory (VmLck above zero with a disk
// mounted). A host that may not lock it (an ordinary user with 64 KiB of RLIMIT_MEMLOCK) says
// so in its log, and mount gives it no key unless --allow-swap-secrets.
TEST_F(HostTest, KeysGoOnlyToAHostWhoseMemoryIsLocked)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root to run a host as an ordinary user";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer replaces mlockall with a call that locks nothing and succeeds.
    GTEST_SKIP() << "the address sanitizer makes mlockall lock nothing";
#endif
    StartHost();
    std::string image = Image("locked.img");
    Create(image, "aes");
    Mount(image, "L");
    EXPECT_GT(LockedKiB(host_), 0);
    Unmount("L");
    EXPECT_EQ(StopHost(), 0);

    chown(dir_.c_str(), kUser, kUser);
    chown(pass_.c_str(), kUser, kUser);
    chown(image.c_str(), kUser, kUser);
    socket_ = dir_ + "/user-run/host.sock";
    log_ = dir_ + "/user-host.log";
    hostMemlockLimit_ = 64 << 10;
    StartHost(kUser);
    EXPECT_TRUE(Contains(ReadText(log_), "memory is not locked")) << ReadText(log_);
    EXPECT_EQ(LockedKiB(host_), 0);
    RunResult refused = Tool({"mount", image, "L", "--passphrase-file", pass_}, "", kUser);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--allow-swap-secrets")) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(ListRows(Tool({"list"}, "", kUser).out), "");
    RunResult allowed = Tool({"mount", image, "L", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", kUser);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(Tool({"unmount", "L"}, "", kUser).exitCode, 0);
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(HostTest, TwoToolsAtOnceBothMount)
{
    StartHost();
    std::vector<std::string> images;
    for (int i = 0; i < 4; ++i) {
        images.push_back(Image(("t" + std::to_string(i) + ".img").c_str()));
        Create(images.back(), i % 2 ? "xor" : "aes");
    }
    // Four tools race for the exclusive control device; each must get its turn.
    std::vector<std::thread> tools;
    std::vector<RunResult> results(4);
    for (int i = 0; i < 4; ++i)
        tools.emplace_back([&, i] {
            results[i] = Tool({"mount", images[i], std::string(1, char('E' + i)), "--passphrase-file", pass_});
        });
    for (auto& t : tools)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r.exitCode, 0) << r.err;
    RunResult list = Tool({"list", "--json"});
    for (char letter : {'E', 'F', 'G', 'H'})
        EXPECT_NE(list.out.find(std::string("\"letter\": \"") + letter + "\""), std::string::npos) << list.out;
    for (const char* letter : {"E", "F", "G", "H"})
        Unmount(letter);
}

TEST_F(HostTest, AClientKilledMidRequestLeavesTheHostServing)
{
    StartHost();
    std::string image = Image("disk.img");
    Create(image, "aes", "8M");
    Mount(image, "K");
    pid_t child = fork();
    if (child == 0) {
        // Holds the control device and writes through the disk without end.
        UserClient c;
        if (UcConnectRemote(socket_.c_str(), &c) != STATUS_SUCCESS)
            _exit(2);
        UcHandle control = 0, disk = 0;
        UcOpen(c, u"\\\\.\\VELDRA", GENERIC_READ | GENERIC_WRITE, 0, &control);
        UcOpen(c, u"\\\\.\\K:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &disk);
        Bytes big = Pattern(4 << 20, 9);
        for (;;) {
            ULONG n;
            UcWrite(c, disk, big.data(), static_cast<ULONG>(big.size()), 0, &n);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Its handles are closed: the control device is free again and the disk still serves.
    Bytes data = Pattern(4096, 1);
    ASSERT_EQ(DiskIo('K', true, &data, 4 << 20), STATUS_SUCCESS);
    Bytes back(4096);
    ASSERT_EQ(DiskIo('K', false, &back, 4 << 20), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    RunResult r = Tool({"unmount", "K"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StopHost(), 0);
    EXPECT_NE(ReadText(log_).find("deleted 0 disk(s), freed 0 key(s)"), std::string::npos);
}

TEST_F(HostTest, WorkersPerDiskIsCheckedAndADiskServesWithTheCountGiven)
{
    for (const char* count : {"0", "65", "many"}) {
        SCOPED_TRACE(count);
        RunResult r = RunProgram(HostPath(), {"--socket", socket_, "--workers-per-disk", count});
        EXPECT_NE(r.exitCode, 0);
        // One line that names the option, then the pointer to --help.
        EXPECT_NE(r.err.substr(0, r.err.find('\n')).find("--workers-per-disk"), std::string::npos) << r.err;
    }
    StartHost(-1, {"--workers-per-disk", "3"});
    std::string image = Image("disk.img");
    Create(image, "aes", "1M");
    Mount(image, "K");
    // Writes from several connections at once, each to its own range, then read back.
    std::vector<std::thread> writers;
    std::vector<NTSTATUS> results(6, STATUS_PENDING);
    for (int i = 0; i < 6; ++i)
        writers.emplace_back([&, i] {
            Bytes data = Pattern(64 * 1024, 20 + i);
            results[i] = DiskIo('K', true, &data, int64_t{i} * 64 * 1024);
        });
    for (auto& w : writers)
        w.join();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(results[i], STATUS_SUCCESS) << i;
        Bytes back(64 * 1024);
        ASSERT_EQ(DiskIo('K', false, &back, int64_t{i} * 64 * 1024), STATUS_SUCCESS);
        EXPECT_TRUE(back == Pattern(64 * 1024, 20 + i)) << i;
    }
    Unmount("K");
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(HostTest, TheToolStartsAHostWhenNoneRuns)
{
    std::string image = Image("disk.img");
    RunResult c =
        RunProgram(ToolPath(), {"--socket", socket_, "create", image, "--size", "64K", "--passphrase-file", pass_});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    RunResult m = RunProgram(ToolPath(), {"--socket", socket_, "mount", image, "S", "--passphrase-file", pass_});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(Tool({"check", "S", image}).exitCode, 0);
    Unmount("S");
    // The started host is not our child: stop it through its pid in the log.
    std::string log = ReadText(socket_ + ".log");
    size_t at = log.find("(pid ");
    ASSERT_NE(at, std::string::npos) << log;
    pid_t pid = static_cast<pid_t>(std::stoi(log.substr(at + 5)));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    WaitUntil([&] { return !std::filesystem::exists(socket_); });
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

}  // namespace
