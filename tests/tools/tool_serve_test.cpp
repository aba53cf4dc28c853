// veldractl serve: nbdkit with the plugin in front of a real host, reached by real NBD clients.
#include <sys/un.h>

#include <cerrno>
#ifdef TOOL_TEST_LIBNBD
#include <libnbd.h>
#endif

#include "held_disk.h"
#include "serve_fixture.h"
#include "unix_socket.h"
#include "wait_until.h"

namespace {

// Listens (or, with listen false, only binds) a stream socket at path; the descriptor.
int StreamSocket(const std::string& path, bool listening)
{
    int fd = UnixSocket(SOCK_STREAM, path, listening);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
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
    close(StreamSocket(nbdSocket_, false));

    // No host runs: serve starts one, like mount.
    RunResult s = RunProgram(ToolPath(), {"--socket", socket_, "serve", "--background"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    pid_t nbdkit = ServedPid(s.out);
    ASSERT_GT(nbdkit, 0) << s.out;
    detached_ = {nbdkit, StartedHost()};
    EXPECT_EQ(s.out,
              "serving nbd+unix:///?socket=" + nbdSocket_ + " (nbdkit process " + std::to_string(nbdkit) + ")\n");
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
    WaitUntil([&] { return !Alive(nbdkit); });
    EXPECT_FALSE(Alive(nbdkit));
    Unmount("G");
    ASSERT_GT(StartedHost(), 0) << ReadText(socket_ + ".log");
    ASSERT_EQ(kill(StartedHost(), SIGTERM), 0);
    WaitUntil([&] { return !std::filesystem::exists(socket_); });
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
    int unixListener = StreamSocket(Image("busy.sock"), true);
    int tcpListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcpListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(tcpListener, 1), 0);
    socklen_t length = sizeof sa;
    getsockname(tcpListener, reinterpret_cast<sockaddr*>(&sa), &length);
    for (const std::string& where :
         {"--unix=" + Image("busy.sock"), "--tcp=127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}) {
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

#ifdef TOOL_TEST_LIBNBD
// Writes 100 bytes at offset 1 as a client that does not align its requests (nbdfuse does
// so): libnbd's own alignment check is turned off so that the request reaches the server.
bool UnalignedWrite(const std::string& uri, const Bytes& data)
{
    struct nbd_handle* nbd = nbd_create();
    bool ok = nbd && nbd_set_strict_mode(nbd, 0) == 0 && nbd_connect_uri(nbd, uri.c_str()) == 0 &&
              nbd_pwrite(nbd, data.data(), data.size(), 1, 0) == 0;
    if (nbd)
        nbd_close(nbd);
    return ok;
}

// What a client that sends unaligned requests gets, with and without the blocksize filter
// that serve puts in front by default; and --letter serving one disk only.
TEST_F(ServeTest, EveryClientIsServedByDefaultAndLetterServesOneDisk)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    StartHost();
    Create(Image("e.img"), "aes", "256K");
    Create(Image("f.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    Mount(Image("f.img"), "F");
    struct Case {
        std::vector<std::string> options;
        bool unalignedWrites;
    } cases[] = {{{}, true}, {{"--no-blocksize-filter"}, false}};
    const Bytes data(100, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        std::vector<std::string> args = {"serve", "--background"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult s = Tool(args);
        ASSERT_EQ(s.exitCode, 0) << s.err;
        pid_t nbdkit = ServedPid(s.out);
        detached_.push_back(nbdkit);
        Bytes before(512), after(512);
        ASSERT_EQ(DiskIo('E', false, &before, 0), STATUS_SUCCESS);
        EXPECT_EQ(UnalignedWrite(Uri('E'), data), c.unalignedWrites) << nbd_get_error();
        ASSERT_EQ(DiskIo('E', false, &after, 0), STATUS_SUCCESS);
        Bytes expected = before;
        if (c.unalignedWrites)
            std::copy(data.begin(), data.end(), expected.begin() + 1);
        EXPECT_EQ(after, expected) << "only the 100 bytes written change, and only when the write is taken";
        ASSERT_EQ(Tool({"stop"}).exitCode, 6) << "the disks keep the host running";
        EXPECT_FALSE(Alive(nbdkit));
    }

    RunResult one = Tool({"serve", "--background", "--letter", "f"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    detached_.push_back(ServedPid(one.out));
    nlohmann::json exports = Exports();
    ASSERT_EQ(exports.size(), 1u) << exports.dump();
    EXPECT_EQ(exports[0]["export-name"], "F");
    EXPECT_EQ(Shell("nbdinfo --size 'nbd+unix:///?socket=" + nbdSocket_ + "'").out, "262144\n")
        << "the default export is the served letter";
    RunResult other = Shell("nbdinfo --size '" + Uri('E') + "'");
    EXPECT_NE(other.exitCode, 0);
    EXPECT_NE(other.err.find("no export named 'E'"), std::string::npos) << other.err;
    EXPECT_EQ(Tool({"stop"}).exitCode, 6);
    EXPECT_EQ(StopHost(), 0);
}
#endif

// What the plugin tells nbdkit's log (the foreground serve's standard error) when a client asks
// for a letter without a disk: words, not a status number.
TEST_F(ServeTest, TheServersMessagesAreWords)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    StartHost();
    Create(Image("e.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    ASSERT_GT(StartServe({"--unix", nbdSocket_}), 0);
    RunResult r = Shell("nbdinfo --size '" + Uri('G') + "'");
    EXPECT_NE(r.exitCode, 0);
    std::string log = ReadText(serveErr_);
    EXPECT_NE(log.find("no disk is mounted at G:"), std::string::npos) << log;
    EXPECT_EQ(log.find("0xC0000034"), std::string::npos) << log;
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    EXPECT_EQ(StopHost(), 0);
}

// A server killed outright leaves nothing behind that the next run or status trips over; stop
// ends the servers it finds, and the host once nothing is mounted.
TEST_F(ServeTest, StatusAndStopKnowTheBackgroundServersAndForgetKilledOnes)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    Create(Image("e.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    RunResult s = Tool({"serve", "--background"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    pid_t nbdkit = ServedPid(s.out);
    detached_.push_back(nbdkit);
    std::string uri = "nbd+unix:///?socket=" + nbdSocket_;
    nlohmann::json status = nlohmann::json::parse(Tool({"status", "--json"}).out);
    ASSERT_EQ(status["servers"].size(), 1u) << status.dump();
    EXPECT_EQ(status["servers"][0]["pid"], nbdkit);
    EXPECT_EQ(status["servers"][0]["uri"], uri);
    EXPECT_NE(Tool({"status"}).out.find("servers: " + uri + " (nbdkit process " + std::to_string(nbdkit) + ")"),
              std::string::npos);

    ASSERT_EQ(kill(nbdkit, SIGKILL), 0);
    WaitUntil([&] { return !Alive(nbdkit); });
    status = nlohmann::json::parse(Tool({"status", "--json"}).out);
    EXPECT_EQ(status["servers"].size(), 0u) << status.dump();
    EXPECT_FALSE(std::filesystem::exists(nbdSocket_));
    EXPECT_FALSE(std::filesystem::exists(nbdSocket_ + ".pid"));
    EXPECT_TRUE(std::filesystem::is_empty(socket_ + ".servers"));

    RunResult again = Tool({"serve", "--background"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    pid_t second = ServedPid(again.out);
    detached_.push_back(second);
    Unmount("E");
    RunResult stop = Tool({"stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.err.find("stopped " + uri + " (nbdkit process " + std::to_string(second) + ")"), std::string::npos)
        << stop.err;
    EXPECT_FALSE(Alive(second));
    EXPECT_FALSE(std::filesystem::exists(nbdSocket_));
    int exitStatus = 0;
    EXPECT_EQ(waitpid(host_, &exitStatus, 0), host_);
    host_ = -1;
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

#ifdef TOOL_TEST_LIBNBD
// A file system on an NBD export keeps a connection open: unmount refuses, naming the NBD
// connections apart from other handles; --force says what it cut off and the client's next
// write fails rather than vanishing.
TEST_F(ServeTest, UnmountRefusesADiskWithLiveNbdConnectionsAndNamesThem)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "256K");
    Mount(image, "E");
    RunResult s = Tool({"serve", "--background", "--letter", "E"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    detached_.push_back(ServedPid(s.out));
    auto connect = [&] {
        struct nbd_handle* nbd = nbd_create();
        EXPECT_NE(nbd, nullptr);
        EXPECT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
        return nbd;
    };
    struct nbd_handle* first = connect();
    Bytes data = Pattern(4096, 12);
    ASSERT_EQ(nbd_pwrite(first, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    // One NBD client holds several handles; it is counted once.
    RunResult list = Tool({"list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    nlohmann::json disks = nlohmann::json::parse(list.out);
    ASSERT_EQ(disks.size(), 1u) << list.out;
    EXPECT_EQ(disks[0]["nbd_clients"], 1) << list.out;
    EXPECT_GE(disks[0]["open_handles"].get<int>(), 1) << list.out;

    struct nbd_handle* second = connect();
    {
        HeldDisk program(socket_, 'E');
        ASSERT_EQ(program.opened, STATUS_SUCCESS);
        RunResult refused = Tool({"unmount", "E"});
        EXPECT_EQ(refused.exitCode, 6);
        EXPECT_EQ(refused.err,
                  "veldractl: E: is in use by 2 NBD connections and 1 other open handle; close them or use --force\n");
    }
    nbd_shutdown(second, 0);
    nbd_close(second);
    // The second client's lanes leave the host once nbdkit has closed them.
    std::string refusedText;
    WaitUntil(
        [&] {
            refusedText = Tool({"unmount", "E"}).err;
            return refusedText == "veldractl: E: is in use by 1 NBD connection; disconnect it or use --force\n";
        },
        kGenerousWait, std::chrono::milliseconds(50));
    EXPECT_EQ(refusedText, "veldractl: E: is in use by 1 NBD connection; disconnect it or use --force\n");
    EXPECT_EQ(nbd_pwrite(first, data.data(), data.size(), 4096, 0), 0) << "still served: " << nbd_get_error();

    RunResult forced = Tool({"unmount", "E", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(forced.err, "veldractl: E: unmounted; cut off 1 NBD connection (their reads and writes now fail)\n");
    EXPECT_NE(nbd_pwrite(first, data.data(), data.size(), 8192, 0), 0) << "a write after the cut-off succeeded";
    // The cut-off client is still connected, but to a disk that is gone: a new disk at E: is
    // not in its use.
    Mount(image, "E");
    EXPECT_EQ(ListRows(Tool({"list"}).out), ListRow("E", "256.0 KiB", "aes", "passphrase", 0, image, 0));
    EXPECT_EQ(Tool({"unmount", "E"}).exitCode, 0);
    nbd_close(first);
    EXPECT_EQ(Tool({"stop"}).exitCode, 0);
    host_ = waitpid(host_, nullptr, 0) == host_ ? -1 : host_;
}
#endif

}  // namespace
