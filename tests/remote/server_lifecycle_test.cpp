// Starting and stopping the server, and many applications at once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "remote_fixture.h"

namespace {

// A socket at the server's path listens from the moment it is there: a peer that finds it
// is never refused, so a second server, which takes a refusing socket for one left by an
// ended server and removes it, cannot remove a server's socket while it starts.
TEST_F(RemoteTest, TheSocketListensFromTheMomentItIsThere)
{
    constexpr int kRounds = 200;
    std::string path = TempDir() + "/watched.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // Even while servers start and serve, odd while one stops (closing the socket before it
    // removes the file, when refusals are expected).
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, served{0};
    // Knocks at the path as fast as it can while servers start and stop there.
    std::thread watcher([&] {
        while (!done) {
            int before = phase;
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            int error = errno;
            close(fd);
            if (rc == 0)
                ++served;
            else if (error == ECONNREFUSED && before % 2 == 0 && phase == before)
                ++refused;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        VrServer* server = nullptr;
        ASSERT_EQ(VrStartServer(path.c_str(), nullptr, &server), STATUS_SUCCESS) << round;
        ++phase;
        VrStopServer(server);
        ++phase;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(refused.load(), 0) << "a starting server's socket refused a peer (" << served << " served)";
}

// The cases run in table order against the fixture's live server. Each start that yields a server
// is proved by a client, then stopped before the next case begins.
TEST_F(RemoteTest, StartChecksTheSocketPath)
{
    std::string dir = TempDir();
    std::string file = dir + "/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A socket left behind by a server that is gone.
    std::string stale = dir + "/stale.sock";
    {
        // bind creates the socket's file and close does not remove it, so the path stays behind
        // with nothing listening on it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy leaves out the terminating zero, which is already there because the address was
        // zero-initialised. The path must therefore stay shorter than sun_path.
        std::memcpy(address.sun_path, stale.c_str(), stale.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    // The 120-letter name is too long by itself: sun_path holds 108 bytes on Linux, whatever the
    // length of the temporary directory.
    struct Case {
        std::string path;
        NTSTATUS expected;
    } cases[] = {
        {path_, STATUS_OBJECT_NAME_COLLISION},  // a live server's socket
        {file, STATUS_OBJECT_NAME_COLLISION},
        {file + "/under-a-file.sock", STATUS_OBJECT_PATH_NOT_FOUND},
        {dir + "/" + std::string(120, 'n'), STATUS_NAME_TOO_LONG},
        {"", STATUS_INVALID_PARAMETER},
        {stale, STATUS_SUCCESS},
        {dir + "/a/b/deep.sock", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VrServer* server = nullptr;
        EXPECT_EQ(VrStartServer(c.path.c_str(), nullptr, &server), c.expected);
        if (server) {
            UserClient client{};
            EXPECT_EQ(UcConnectRemoteNamed(c.path.c_str(), "probe", &client), STATUS_SUCCESS);
            // A failed connect is only recorded by the EXPECT above, so a client without ops can
            // get here and must not be disconnected.
            if (client.ops)
                UcDisconnect(client);
            VrStopServer(server);
        }
    }
    // Missing directories were made for the owner only; the plain file is untouched.
    struct stat st;
    ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // This reuses st. If the call failed, st would still describe a directory and the S_ISREG
    // check would fail as well.
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The original server still serves.
    EXPECT_NE(ConnectRemote("still").ops, nullptr);
}

TEST_F(RemoteTest, ManyApplicationsAtOnce)
{
    constexpr int kClients = 32;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        // t is captured by value because the loop changes it while threads run. The references
        // stay valid because every thread is joined before the test ends.
        threads.emplace_back([&, t] {
            UserClient c{};
            std::string name = "worker" + std::to_string(t);
            if (UcConnectRemoteNamed(path_.c_str(), name.c_str(), &c) != STATUS_SUCCESS) {
                wrong++;
                return;
            }
            UcHandle h;
            if (UcOpen(c, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &h) != STATUS_SUCCESS)
                wrong++;
            for (int i = 0; i < 40; ++i) {
                // The driver reads the first four bytes as the count to report and the last four
                // as the status, here zero for success. With i = 5 the call must return 5.
                uint8_t in[8] = {static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0};
                // Size and fill depend on thread and round, so an answer that reached the wrong
                // client shows. For t = 2, i = 3 it is 1077 bytes of 13, which must come back as
                // 0xF2.
                std::vector<uint8_t> data(1000 + t * 37 + i, static_cast<uint8_t>(t * 5 + i));
                ULONG returned = 0;
                NTSTATUS s = UcDeviceIoControl(c, h, rtest::MirrorCode(METHOD_OUT_DIRECT), in, 8, data.data(),
                                               static_cast<ULONG>(data.size()), &returned);
                if (s != STATUS_SUCCESS || returned != static_cast<ULONG>(i) ||
                    data != std::vector<uint8_t>(data.size(), static_cast<uint8_t>(~(t * 5 + i))))
                    wrong++;
            }
            UcDisconnect(c);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(WaitActive(0));
    EXPECT_EQ(Stats().accepted, static_cast<uint64_t>(kClients));
    EXPECT_EQ(Stats().protocolErrors, 0u);
}

TEST_F(RemoteTest, ConnectionsBeyondTheLimitAreRefusedUntilOneEnds)
{
    options_.maxConnections = 3;
    StartServer(options_);
    std::vector<UserClient> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(ConnectRemote("held"));
    UserClient extra{};
    EXPECT_EQ(UcConnectRemoteNamed(path_.c_str(), "extra", &extra), STATUS_TOO_MANY_OPENED_FILES);
    EXPECT_EQ(Stats().refused, 1u);
    DisconnectRemote(held[0]);
    // The fourth client fits only after the server has counted the ended connection out, from 3 to
    // 2. Connecting without this wait could still be refused.
    ASSERT_TRUE(WaitActive(2));
    EXPECT_NE(ConnectRemote("extra").ops, nullptr);
}

}  // namespace
