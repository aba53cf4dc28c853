// veldractl serve: nbdkit with the plugin in front of a real host, reached by real NBD clients.
#include <sys/un.h>

#include <cerrno>

#include "serve_fixture.h"

namespace {

// Listens (or, with listen false, only binds) a Unix socket at path; the descriptor.
int UnixSocket(const std::string& path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
}

TEST_F(ServeTest, InTheForegroundItServesEveryLetterUntilASignalEndsBothWithExitZero)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    StartHost();
    Create(Image("e.img"), "aes", "1M");
    Create(Image("f.img"), "twofish", "512K");
    Mount(Image("e.img"), "E");
    Mount(Image("f.img"), "F");

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        pid_t nbdkit = StartServe({"--unix", nbdSocket_});
        ASSERT_GT(nbdkit, 0);
        EXPECT_EQ(ReadText("/proc/" + std::to_string(nbdkit) + "/comm"), "nbdkit\n");
        nlohmann::json exports = Exports();
        ASSERT_EQ(exports.size(), 2u) << exports.dump();
        EXPECT_EQ(exports[0]["export-name"], "E");
        EXPECT_EQ(exports[0]["export-size"].get<uint64_t>(), 1u << 20);
        EXPECT_EQ(exports[1]["export-name"], "F");
        EXPECT_EQ(exports[1]["export-size"].get<uint64_t>(), 512u << 10);

        if (signal == SIGTERM) {
            // Data written through the export is on the letter's disk, and reads back.
            Bytes data = Pattern(1 << 20, 77);
            WriteFileBytes(Image("in.bin"), data);
            RunResult w = Shell("nbdcopy '" + Image("in.bin") + "' '" + Uri('E') + "'");
            ASSERT_EQ(w.exitCode, 0) << w.err;
            RunResult r = Shell("nbdcopy '" + Uri('E') + "' '" + Image("out.bin") + "'");
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(ReadFileBytes(Image("out.bin")) == data);
            Bytes sector(4096);
            ASSERT_EQ(DiskIo('E', false, &sector, 1 << 19), STATUS_SUCCESS);
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + (1 << 19)));
        }

        EXPECT_EQ(SignalServe(signal), 0);
        EXPECT_FALSE(Alive(nbdkit)) << "nbdkit outlived the tool";
        EXPECT_FALSE(std::filesystem::exists(nbdSocket_)) << "the socket was left behind";
        EXPECT_NE(Shell("nbdinfo --list 'nbd+unix:///?socket=" + nbdSocket_ + "'").exitCode, 0);
    }
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(ServeTest, InTheBackgroundItStartsAHostAndPrintsTheIdOfTheServingNbdkit)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    // A socket left behind by an earlier nbdkit is taken over.
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    close(UnixSocket(nbdSocket_, false));

    // No host runs: serve starts one, like mount.
    RunResult s = RunProgram(ToolPath(), {"--socket", socket_, "serve", "--background"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    pid_t nbdkit = ServedPid(s.out);
    ASSERT_GT(nbdkit, 0) << s.out;
    detached_ = {nbdkit, StartedHost()};
    EXPECT_EQ(s.out, "serving nbd+unix:///?socket=" + nbdSocket_ + " (nbdkit process " + std::to_string(nbdkit) + ")\n");
    EXPECT_NE(s.err.find("warning: no disk is mounted"), std::string::npos) << s.err;
    EXPECT_TRUE(Alive(nbdkit));
    EXPECT_EQ(ReadText("/proc/" + std::to_string(nbdkit) + "/comm"), "nbdkit\n");
    EXPECT_EQ(ReadText(nbdSocket_ + ".pid"), std::to_string(nbdkit) + "\n");

    // The export follows the letters the host has.
    EXPECT_EQ(Exports().size(), 0u);
    Create(Image("g.img"), "aes", "256K");
    Mount(Image("g.img"), "G");
    nlohmann::json exports = Exports();
    ASSERT_EQ(exports.size(), 1u) << exports.dump();
    EXPECT_EQ(exports[0]["export-name"], "G");
    RunResult size = Shell("nbdinfo --size '" + Uri('G') + "'");
    EXPECT_EQ(size.out, "262144\n") << size.err;

    ASSERT_EQ(kill(nbdkit, SIGTERM), 0);
    for (int i = 0; i < 200 && Alive(nbdkit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(Alive(nbdkit));
    Unmount("G");
    ASSERT_GT(StartedHost(), 0) << ReadText(socket_ + ".log");
    ASSERT_EQ(kill(StartedHost(), SIGTERM), 0);
    for (int i = 0; i < 200 && std::filesystem::exists(socket_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(ServeTest, BadAddressesTakenAddressesAndMissingProgramsAreRefusedInOneLine)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--tcp", "localhost"}, "is not ADDRESS:PORT"},
        {{"--tcp", "127.0.0.1:"}, "is not ADDRESS:PORT"},
        {{"--tcp", "127.0.0.1:0"}, "is not ADDRESS:PORT"},
        {{"--tcp", "127.0.0.1:65536"}, "is not ADDRESS:PORT"},
        {{"--tcp", "127.0.0.1:80x"}, "is not ADDRESS:PORT"},
        {{"--tcp", ":10809"}, "is not ADDRESS:PORT"},
        {{"--tcp", "::1:10809"}, "is not ADDRESS:PORT"},
        {{"--tcp", "[::1:10809"}, "is not ADDRESS:PORT"},
        {{"--tcp", "192.0.2.1:10809"}, "is not an address of this machine"},
        {{"--plugin", dir_ + "/none.so"}, "the NBD plugin is not found"},
        {{"--unix", Image("file")}, "exists and is not a socket"},
    };
    WriteFileBytes(Image("file"), Bytes{1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"serve", "--background"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(ReadFileBytes(Image("file")), Bytes{1});

    // Addresses another server holds.
    int unixListener = UnixSocket(Image("busy.sock"), true);
    int tcpListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcpListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(tcpListener, 1), 0);
    socklen_t length = sizeof sa;
    getsockname(tcpListener, reinterpret_cast<sockaddr*>(&sa), &length);
    for (const std::string& where : {"--unix=" + Image("busy.sock"), "--tcp=127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}) {
        RunResult r = Tool({"serve", where});
        EXPECT_EQ(r.exitCode, 1) << where;
        EXPECT_NE(r.err.find("address in use"), std::string::npos) << r.err;
    }
    close(unixListener);
    close(tcpListener);

    // No nbdkit to run.
    const char* wrapper = std::getenv("VELDRA_NBDKIT");
    std::string saved = wrapper ? wrapper : "";
    setenv("VELDRA_NBDKIT", (dir_ + "/no/nbdkit").c_str(), 1);
    RunResult r = Tool({"serve"});
    if (saved.empty())
        unsetenv("VELDRA_NBDKIT");
    else
        setenv("VELDRA_NBDKIT", saved.c_str(), 1);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("nbdkit is not installed"), std::string::npos) << r.err;

    // Options that do not parse.
    EXPECT_EQ(Tool({"serve", "--tls", "maybe"}).exitCode, 2);
    EXPECT_EQ(Tool({"serve", "--unix", nbdSocket_, "--tcp", "127.0.0.1:10809"}).exitCode, 2);
    EXPECT_EQ(StopHost(), 0);
}

}  // namespace
