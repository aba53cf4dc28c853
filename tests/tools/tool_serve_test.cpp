// veldractl serve: nbdkit with the plugin in front of a real host, reached by real NBD clients.
#include <poll.h>
#include <sys/un.h>

#include <set>

#include <cerrno>
#include <regex>
#ifdef TOOL_TEST_LIBNBD
#include <libnbd.h>
#endif

#include "held_disk.h"
#include "serve_fixture.h"
#include "test_accounts.h"
#include "unix_socket.h"
#include "wait_until.h"

namespace {

// Listens (or, with listen false, only binds) a stream socket at path; the descriptor.
int StreamSocket(const std::string& path, bool listening)
{
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. On failure the
    // negative descriptor still goes back to the caller, who owns the descriptor and closes it.
    int fd = UnixSocket(SOCK_STREAM, path, listening);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
}

// Both disks stay mounted over two rounds, one per signal. The second round binds the same socket
// path again, so it also depends on the first server having cleaned up after itself.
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
        // comm holds the name of the running program and a newline. A wrapper script that ends in
        // exec passes too, since exec replaces the shell and keeps the process id.
        EXPECT_EQ(ReadText("/proc/" + std::to_string(nbdkit) + "/comm"), "nbdkit\n");
        nlohmann::json exports = Exports();
        ASSERT_EQ(exports.size(), 2u) << exports.dump();
        EXPECT_EQ(exports[0]["export-name"], "E");
        // The client sees the size given to create: 1M is 1 << 20 = 1048576 bytes, and 512K below
        // is 512 << 10 = 524288.
        EXPECT_EQ(exports[0]["export-size"].get<uint64_t>(), 1u << 20);
        EXPECT_EQ(exports[1]["export-name"], "F");
        EXPECT_EQ(exports[1]["export-size"].get<uint64_t>(), 512u << 10);

        // The copy runs in the SIGTERM round only; the SIGINT round checks just the exports and
        // the shutdown.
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
            // This read goes to the host without nbdkit, so it proves the data reached the disk;
            // the nbdcopy round trip alone could be answered from a cache in between. Offset 1 <<
            // 19 = 524288 is the middle of the 1 MiB image.
            ASSERT_EQ(DiskIo('E', false, &sector, 1 << 19), STATUS_SUCCESS);
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + (1 << 19)));
        }

        // The signal has to be handled: the tool ends with exit code 0, and by then its nbdkit and
        // the socket file must be gone too.
        EXPECT_EQ(SignalServe(signal), 0);
        EXPECT_FALSE(Alive(nbdkit)) << "nbdkit outlived the tool";
        EXPECT_FALSE(std::filesystem::exists(nbdSocket_)) << "the socket was left behind";
        EXPECT_NE(Shell("nbdinfo --list 'nbd+unix:///?socket=" + nbdSocket_ + "'").exitCode, 0);
    }
    // E and F are still mounted here, and SIGTERM must end the host with 0 all the same.
    EXPECT_EQ(StopHost(), 0);
}

// --in-host: the running host serves NBD itself, no nbdkit anywhere, until it stops.
TEST_F(ServeTest, InHostTheHostItselfServesEveryLetterUntilItStops)
{
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    StartHost();
    Create(Image("e.img"), "aes", "1M");
    Mount(Image("e.img"), "E");
    RunResult r = Tool({"serve", "--in-host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "serving nbd+unix:///?socket=" + nbdSocket_ + " (veldra-host process " + std::to_string(host_) + ")\n");
    nlohmann::json exports = Exports();
    ASSERT_EQ(exports.size(), 1u) << exports.dump();
    EXPECT_EQ(exports[0]["export-name"], "E");
    EXPECT_EQ(exports[0]["export-size"].get<uint64_t>(), 1u << 20);
    Bytes data = Pattern(1 << 20, 78);
    WriteFileBytes(Image("in.bin"), data);
    RunResult w = Shell("nbdcopy '" + Image("in.bin") + "' '" + Uri('E') + "'");
    ASSERT_EQ(w.exitCode, 0) << w.err;
    Bytes sector(4096);
    ASSERT_EQ(DiskIo('E', false, &sector, 1 << 19), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + (1 << 19)));

    // Asked again the same way it is already served; other settings are refused while it runs.
    EXPECT_EQ(Tool({"serve", "--in-host"}).exitCode, 0);
    RunResult other = Tool({"serve", "--in-host", "--read-only"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_TRUE(Contains(other.err, "serves NBD at " + nbdSocket_ + " already")) << other.err;
    EXPECT_EQ(Tool({"serve", "--in-host", "--tls", "require"}).exitCode, 2);

    EXPECT_EQ(StopHost(), 0);
    EXPECT_FALSE(std::filesystem::exists(nbdSocket_)) << "the socket was left behind";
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

// nbdkit writes its pid file by name and follows a link there: with A's socket in a sticky
// folder anyone may write, a link B planted at SOCKET.pid (which A may not remove) would have
// A's nbdkit overwrite A's own file. The pid file is kept in the host's private folder instead,
// and a --pidfile in a folder others may write is refused.
TEST_F(ServeTest, ThePidFileStaysInThePrivateFolderWhereverTheSocketIs)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_TWO_ACCOUNTS(accounts);
    const int a = accounts.A();
    ASSERT_EQ(chown(dir_.c_str(), a, GroupOf(a)), 0);
    StartHost(a);
    std::string shared = dir_ + "/shared";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 01777);
    std::string victim = Image("victim.txt"), socket = shared + "/nbd.sock";
    WriteFileBytes(victim, Bytes{'m', 'i', 'n', 'e'});
    ASSERT_EQ(chown(victim.c_str(), a, GroupOf(a)), 0);
    ASSERT_EQ(symlink(victim.c_str(), (socket + ".pid").c_str()), 0);
    ASSERT_EQ(lchown((socket + ".pid").c_str(), accounts.B(), accounts.Group()), 0);
    RunResult s = Tool({"serve", "--background", "--unix", socket}, "", a);
    ASSERT_EQ(s.exitCode, 0) << s.err;
    pid_t nbdkit = ServedPid(s.out);
    ASSERT_GT(nbdkit, 0) << s.out;
    detached_.push_back(nbdkit);
    EXPECT_EQ(ReadText(victim), "mine");
    std::string pidFile = socket_ + ".nbd-unix" + std::regex_replace(socket, std::regex("/"), "_") + ".pid";
    EXPECT_EQ(ReadText(pidFile), std::to_string(nbdkit) + "\n");

    RunResult refused =
        Tool({"serve", "--background", "--unix", shared + "/other.sock", "--pidfile", shared + "/p"}, "", a);
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("folder only you may write"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(shared + "/p"));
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
    // The file has to exist before the --unix case runs. Its one byte is compared after the loop,
    // to show that the refusal neither emptied nor replaced it.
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
    // The port stays 0, so bind picks a free one and getsockname below reads back which it was. A
    // fixed port could collide with another program.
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
    // Copied into a string because setenv may invalidate the pointer getenv returned. Unset and
    // empty are treated alike and both end in unsetenv below.
    std::string saved = wrapper ? wrapper : "";
    // The tool inherits this environment. The variable belongs to the whole test process, so it is
    // put back before the results are checked.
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
    // A socket path and a TCP address exclude each other. Exit code 2 marks a command line that
    // does not parse, as opposed to 1 for a well-formed request that is refused.
    EXPECT_EQ(Tool({"serve", "--unix", nbdSocket_, "--tcp", "127.0.0.1:10809"}).exitCode, 2);
    EXPECT_EQ(StopHost(), 0);
}

#ifdef TOOL_TEST_LIBNBD
// Writes 100 bytes at offset 1 as a client that does not align its requests (nbdfuse does
// so): libnbd's own alignment check is turned off so that the request reaches the server.
bool UnalignedWrite(const std::string& uri, const Bytes& data)
{
    struct nbd_handle* nbd = nbd_create();
    // The chain stops at the first failing step, so false can also mean that the connection
    // failed; nbd_get_error() tells which step it was.
    bool ok = nbd && nbd_set_strict_mode(nbd, 0) == 0 && nbd_connect_uri(nbd, uri.c_str()) == 0 &&
              nbd_pwrite(nbd, data.data(), data.size(), 1, 0) == 0;
    if (nbd)
        nbd_close(nbd);
    return ok;
}

// A stop asked for while a client is still connected (nbdkit waits for clients that never
// leave) ends nbdkit and exits 0; what the client wrote before is on the disk.
TEST_F(ServeTest, AStopWithAClientStillConnectedEndsNbdkitAndExitsZero)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    Create(Image("e.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    pid_t nbdkit = StartServe({"--unix", nbdSocket_});
    ASSERT_GT(nbdkit, 0);
    struct nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    Bytes data = Pattern(4096, 5);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 8192, 0), 0) << nbd_get_error();

    EXPECT_EQ(SignalServe(SIGTERM), 0) << ReadText(serveErr_);
    EXPECT_FALSE(Alive(nbdkit));
    Bytes back(4096);
    EXPECT_EQ(nbd_pread(nbd, back.data(), back.size(), 8192, 0), -1) << "the server is gone";
    nbd_close(nbd);
    ASSERT_EQ(DiskIo('E', false, &back, 8192), STATUS_SUCCESS);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(StopHost(), 0);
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
        // Refused before anything is stopped: the server goes on serving the disks.
        RunResult kept = Tool({"stop"});
        ASSERT_EQ(kept.exitCode, 6) << "the disks keep the host running";
        EXPECT_EQ(kept.err.find("stopped"), std::string::npos) << kept.err;
        EXPECT_TRUE(Alive(nbdkit));
        EXPECT_EQ(Exports().size(), 2u);
        ASSERT_EQ(kill(nbdkit, SIGTERM), 0);
        ASSERT_TRUE(WaitUntil([&] { return !Alive(nbdkit); })) << "nbdkit outlived SIGTERM";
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
    // G is a valid letter with nothing mounted, so the request gets as far as the plugin, which
    // has to explain the failure in the log.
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
    // The host's log names each client once as it comes, and the one that left.
    const std::string log = ReadText(log_);
    size_t connected = 0;
    for (size_t at = log.find("veldra-host: NBD client connected to E:\n"); at != std::string::npos;
         at = log.find("veldra-host: NBD client connected to E:\n", at + 1))
        ++connected;
    EXPECT_EQ(connected, 2u) << log;
    EXPECT_TRUE(Contains(log, "veldra-host: NBD client of E: disconnected\n")) << log;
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

// The sockets this process has open.
std::set<int> OpenSockets()
{
    std::set<int> fds;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0)
            fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// Waits until the host's idle time-out has closed a connection of this process that holds
// nothing and says nothing, made for the purpose: its socket reads end of file. False after 30 s.
bool IdleTimeOutPassed(const std::string& socket)
{
    std::set<int> before = OpenSockets();
    UserClient silent{};
    if (UcConnectRemoteNamed(socket.c_str(), "silent", &silent) != STATUS_SUCCESS)
        return false;
    int fd = -1;
    for (int candidate : OpenSockets())
        if (!before.count(candidate))
            fd = candidate;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    bool closed = fd >= 0 && poll(&p, 1, 30000) == 1;
    UcDisconnect(silent);
    return closed;
}

// An NBD client that rests for several of the host's idle time-outs keeps its disk: it is
// still served, still counted, and still keeps unmount from pulling the disk away.
TEST_F(ServeTest, AnNbdClientAtRestOutlivesTheHostsIdleTimeOut)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost(-1, {"--idle-timeout", "1"});
    Create(Image("e.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    Bytes data = Pattern(4096, 21);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(IdleTimeOutPassed(socket_)) << round;

    nlohmann::json disks = nlohmann::json::parse(Tool({"list", "--json"}).out);
    EXPECT_EQ(disks[0]["nbd_clients"], 1) << disks.dump();
    RunResult refused = Tool({"unmount", "E"});
    EXPECT_EQ(refused.exitCode, 6) << refused.err;
    Bytes back(4096);
    EXPECT_EQ(nbd_pread(nbd, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_EQ(back, data);
    EXPECT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 4096, 0), 0) << nbd_get_error();
    EXPECT_EQ(nbd_flush(nbd, 0), 0) << nbd_get_error();
    nbd_close(nbd);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
}

// A sparse image's unwritten parts are reported as holes (never as zeros), what was written as
// data; a filled image is data throughout.
TEST_F(ServeTest, ExtentsTellTheImagesHolesFromItsData)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    StartHost();
    Create(Image("e.img"), "aes", "1M");
    Mount(Image("e.img"), "E");
    ASSERT_EQ(Tool({"create", Image("f.img"), "--size", "1M", "--fill", "--progress=none", "--passphrase-file", pass_})
                  .exitCode,
              0);
    Mount(Image("f.img"), "F");
    ASSERT_GT(StartServe({}), 0);
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    Bytes data = Pattern(65536, 31);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 512 * 1024 - 512, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(nbd, 0), 0) << nbd_get_error();
    nbd_close(nbd);

    auto map = [&](char letter) {
        RunResult r = Shell("nbdinfo --map --json '" + Uri(letter) + "'");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
    };
    // Each extent: offset, length, type (bit 0 hole, bit 1 zero).
    uint64_t written = 0, holes = 0;
    for (const auto& e : map('E')) {
        uint64_t at = e["offset"].get<uint64_t>(), length = e["length"].get<uint64_t>();
        int type = e["type"].get<int>();
        EXPECT_EQ(type & 2, 0) << "a hole decrypts to noise, not zeros: " << e.dump();
        if (type & 1) {
            holes += length;
            EXPECT_TRUE(at + length <= 512 * 1024 - 512 || at >= 512 * 1024 - 512 + 65536)
                << "written sectors reported as a hole: " << e.dump();
        } else {
            written += length;
        }
    }
    EXPECT_GE(written, 65536u);
    EXPECT_GT(holes, 512u * 1024) << "most of a sparse image is holes";
    nlohmann::json filled = map('F');
    ASSERT_EQ(filled.size(), 1u) << filled.dump();
    EXPECT_EQ(filled[0]["type"], 0) << "a filled image is all data";
    EXPECT_EQ(SignalServe(SIGTERM), 0);
}

TEST_F(ServeTest, MaxConnectionsBoundsTheClientsServedAtOnce)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    Create(Image("e.img"), "aes", "256K");
    Mount(Image("e.img"), "E");
    ASSERT_GT(StartServe({"--max-connections", "2"}), 0);
    std::vector<nbd_handle*> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(nbd_create());
        ASSERT_NE(clients.back(), nullptr);
    }
    EXPECT_EQ(nbd_connect_uri(clients[0], Uri('E').c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_connect_uri(clients[1], Uri('E').c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_connect_uri(clients[2], Uri('E').c_str()), -1);
    EXPECT_NE(ReadText(serveErr_).find("this server serves at most 2 NBD connections at once"), std::string::npos)
        << ReadText(serveErr_);
    // A place that comes free is taken again.
    nbd_close(clients[0]);
    nbd_handle* again = nullptr;
    WaitUntil([&] {
        again = nbd_create();
        if (nbd_connect_uri(again, Uri('E').c_str()) == 0)
            return true;
        nbd_close(again);
        again = nullptr;
        return false;
    });
    EXPECT_NE(again, nullptr) << "no place came free";
    nbd_close(again);
    nbd_close(clients[1]);
    nbd_close(clients[2]);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    RunResult bad = Tool({"serve", "--max-connections", "0"});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
}

// As many NBD clients as a server takes are all served at once and the tool still answers its
// owner; the one beyond is told the limit.
TEST_F(ServeTest, SixtyFourClientsAreServedAndTheToolStillAnswers)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    constexpr int kClients = 64;
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "1M");
    Mount(image, "E");
    // In the foreground, so that nbdkit's messages are on serve's standard error.
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    std::vector<nbd_handle*> clients;
    for (int i = 0; i < kClients; ++i) {
        nbd_handle* nbd = nbd_create();
        ASSERT_NE(nbd, nullptr);
        clients.push_back(nbd);
        ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << i << ": " << nbd_get_error();
        Bytes data = Pattern(4096, static_cast<uint8_t>(i));
        ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 4096u * i, 0), 0) << i << ": " << nbd_get_error();
    }
    for (int i = 0; i < kClients; ++i) {
        Bytes back(4096);
        ASSERT_EQ(nbd_pread(clients[i], back.data(), back.size(), 4096u * ((i + 1) % kClients), 0), 0)
            << i << ": " << nbd_get_error();
        EXPECT_TRUE(back == Pattern(4096, static_cast<uint8_t>((i + 1) % kClients))) << i;
    }

    // nbdkit passes no message to a client it refuses; its log names the limit.
    nbd_handle* beyond = nbd_create();
    ASSERT_NE(beyond, nullptr);
    EXPECT_EQ(nbd_connect_uri(beyond, Uri('E').c_str()), -1);
    nbd_close(beyond);
    EXPECT_NE(ReadText(serveErr_).find("this server serves at most 64 NBD connections at once (max-connections)"),
              std::string::npos)
        << ReadText(serveErr_);

    RunResult list = Tool({"list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(nlohmann::json::parse(list.out)[0]["nbd_clients"], kClients) << list.out;

    // Parallel requests of one client take more host connections; once at rest it holds one
    // again, as every other client does.
    std::vector<Bytes> burst(8, Bytes(65536));
    std::vector<int64_t> cookies;
    for (size_t i = 0; i < burst.size(); ++i)
        cookies.push_back(nbd_aio_pread(clients[0], burst[i].data(), burst[i].size(), 0, NBD_NULL_COMPLETION, 0));
    for (int64_t cookie : cookies) {
        ASSERT_GT(cookie, 0) << nbd_get_error();
        int done = 0;
        for (int waits = 0; (done = nbd_aio_command_completed(clients[0], cookie)) == 0 && waits < 3000; ++waits)
            ASSERT_NE(nbd_poll(clients[0], 10000), -1) << nbd_get_error();
        EXPECT_EQ(done, 1) << nbd_get_error();
    }
    int handles = 0;
    for (int tick = 0; tick < 600; ++tick) {  // 30 s
        handles = nlohmann::json::parse(Tool({"list", "--json"}).out)[0]["open_handles"].get<int>();
        if (handles == kClients)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(handles, kClients);
    RunResult status = Tool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    RunResult refused = Tool({"unmount", "E"});
    EXPECT_EQ(refused.exitCode, 6) << refused.err;
    EXPECT_EQ(refused.err, "veldractl: E: is in use by 64 NBD connections; disconnect them or use --force\n");
    for (nbd_handle* nbd : clients)
        nbd_close(nbd);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
}

// A client of the host's own NBD server uses its disk as a client of the plugin does: `list`
// counts it, `status` shows it (and the server), and `unmount` without --force leaves the disk
// where it is.
TEST_F(ServeTest, AnInHostClientIsAUserOfItsDisk)
{
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "256K");
    Mount(image, "E");
    RunResult served = Tool({"serve", "--in-host"});
    ASSERT_EQ(served.exitCode, 0) << served.err;
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    Bytes data = Pattern(4096, 41);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 0, 0), 0) << nbd_get_error();

    const std::string row = ListRow("E", "256.0 KiB", "aes", "passphrase", 1, image, 1);
    EXPECT_EQ(ListRows(Tool({"list"}).out), row);
    // status shows the client in the disk's row, and the server it came through.
    RunResult status = Tool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(Contains(status.out, row)) << status.out;
    EXPECT_TRUE(Contains(status.out, std::string("servers: nbd+unix:///?socket=") + nbdSocket_ +
                                         " (veldra-host process " + std::to_string(host_) + ")\n"))
        << status.out;
    nlohmann::json json = nlohmann::json::parse(Tool({"status", "--json"}).out);
    ASSERT_EQ(json["servers"].size(), 1u) << json.dump();
    EXPECT_EQ(json["servers"][0]["in_host"], true) << json.dump();
    EXPECT_EQ(json["servers"][0]["pid"], host_) << json.dump();
    EXPECT_EQ(json["disks"][0]["nbd_clients"], 1) << json.dump();
    RunResult refused = Tool({"unmount", "E"});
    EXPECT_EQ(refused.exitCode, 6);
    EXPECT_EQ(refused.err, "veldractl: E: is in use by 1 NBD connection; disconnect it or use --force\n");
    EXPECT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 4096, 0), 0) << "still served: " << nbd_get_error();
    EXPECT_TRUE(Contains(ReadText(log_), "veldra-host: NBD client connected to E:\n")) << ReadText(log_);

    // Once it has left, nothing holds the disk.
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);
    EXPECT_TRUE(WaitUntil(
        [&] { return ListRows(Tool({"list"}).out) == ListRow("E", "256.0 KiB", "aes", "passphrase", 0, image, 0); },
        kGenerousWait, std::chrono::milliseconds(50)));
    EXPECT_TRUE(Contains(ReadText(log_), "veldra-host: NBD client of E: disconnected\n")) << ReadText(log_);
    RunResult unmounted = Tool({"unmount", "E"});
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
    EXPECT_EQ(StopHost(), 0);
}

int CollectDebug(void* user, const char*, const char* message)
{
    *static_cast<std::string*>(user) += std::string(message) + "\n";
    return 0;
}

// With the host's own NBD server full, the client beyond hears why, the host's own socket
// still answers its owner, and a place that comes free is taken again.
TEST_F(ServeTest, AFullInHostServerTellsTheClientWhyAndTheToolStillAnswers)
{
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "256K");
    Mount(image, "E");
    RunResult served = Tool({"serve", "--in-host", "--max-connections", "2"});
    ASSERT_EQ(served.exitCode, 0) << served.err;
    std::vector<nbd_handle*> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(nbd_create());
        ASSERT_NE(clients.back(), nullptr);
        ASSERT_EQ(nbd_connect_uri(clients.back(), Uri('E').c_str()), 0) << i << ": " << nbd_get_error();
    }
    std::string debug;  // outlives the handle, which logs as it closes
    nbd_handle* beyond = nbd_create();
    ASSERT_NE(beyond, nullptr);
    nbd_set_debug_callback(beyond, nbd_debug_callback{CollectDebug, &debug, nullptr});
    nbd_set_debug(beyond, true);
    EXPECT_EQ(nbd_connect_uri(beyond, Uri('E').c_str()), -1);
    const std::string said = std::string(nbd_get_error()) + "\n" + debug;
    EXPECT_TRUE(Contains(said, "veldra-host: at most 2 NBD connections are served at once; this one was refused"))
        << said;
    nbd_close(beyond);
    EXPECT_TRUE(
        Contains(ReadText(log_), "NBD connection refused: this server serves at most 2 NBD connections at once"))
        << ReadText(log_);

    RunResult list = Tool({"list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(nlohmann::json::parse(list.out)[0]["nbd_clients"], 2) << list.out;
    RunResult status = Tool({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    RunResult refused = Tool({"unmount", "E"});
    EXPECT_EQ(refused.exitCode, 6);
    EXPECT_EQ(refused.err, "veldractl: E: is in use by 2 NBD connections; disconnect them or use --force\n");

    nbd_close(clients[0]);
    nbd_handle* again = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
        again = nbd_create();
        if (nbd_connect_uri(again, Uri('E').c_str()) == 0)
            return true;
        nbd_close(again);
        again = nullptr;
        return false;
    })) << "no place came free";
    nbd_close(again);
    nbd_close(clients[1]);
    EXPECT_EQ(StopHost(), 0);
}
#endif

}  // namespace
