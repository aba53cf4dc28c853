// Serving a listening socket made by someone else: it is checked, served like one of the
// server's own, and its file is left behind at stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "remote_fixture.h"
#include "unix_socket.h"

namespace {

TEST_F(RemoteTest, AGivenListeningSocketIsServedWithTheOptionsAndItsFileOutlivesTheServer)
{
    std::string path = TempDir() + "/given.sock";
    int fd = UnixSocket(SOCK_STREAM, path, true);
    ASSERT_GE(fd, 0);
    VrServerOptions options{};
    options.maxConnections = 1;
    EXPECT_EQ(VrCheckListeningSocket(fd), STATUS_SUCCESS);
    VrServer* given = nullptr;
    ASSERT_EQ(VrServeListeningSocket(fd, &options, &given), STATUS_SUCCESS);
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    UserClient client{};
    ASSERT_EQ(UcConnectRemoteNamed(path.c_str(), "given", &client), STATUS_SUCCESS);
    UcHandle h = 0;
    EXPECT_EQ(UcOpen(client, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
    uint8_t out[3] = {7, 8, 9}, back[3] = {};
    ULONG n = 0;
    EXPECT_EQ(UcWrite(client, h, out, sizeof out, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(UcRead(client, h, back, sizeof back, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(out, back, sizeof out), 0);
    // The limits are the ones given, as for a socket the server makes.
    UserClient second{};
    EXPECT_EQ(UcConnectRemoteNamed(path.c_str(), "second", &second), STATUS_TOO_MANY_OPENED_FILES);
    VrServerStats stats{};
    VrQueryServer(given, &stats);
    EXPECT_EQ(stats.accepted, 1u);
    EXPECT_EQ(stats.refused, 1u);
    UcDisconnect(client);
    VrStopServer(given);

    // The file stays, and nobody listens on it any more: the descriptor was closed.
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = UnixAddress(path);
    EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(probe);
}

TEST_F(RemoteTest, ADescriptorThatIsNotAListeningUnixStreamSocketIsRefusedAndLeftOpen)
{
    std::string dir = TempDir();
    std::string file = dir + "/plain";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_GE(tcp, 0);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(listen(tcp, 8), 0);
    // Far above the descriptors the cases open, so none of them takes its number.
    int closed = fcntl(pipeFds[1], F_DUPFD, 900);
    close(closed);
    struct Case {
        const char* what;
        int fd;
        NTSTATUS expected;
    } cases[] = {
        {"bound stream socket, not listening", UnixSocket(SOCK_STREAM, dir + "/quiet.sock", false),
         STATUS_INVALID_DEVICE_STATE},
        {"unbound stream socket", UnixSocket(SOCK_STREAM, "", false), STATUS_INVALID_DEVICE_STATE},
        {"datagram socket", UnixSocket(SOCK_DGRAM, dir + "/dgram.sock", false), STATUS_OBJECT_TYPE_MISMATCH},
        {"listening seqpacket socket", UnixSocket(SOCK_SEQPACKET, dir + "/seq.sock", true),
         STATUS_OBJECT_TYPE_MISMATCH},
        {"listening TCP socket", tcp, STATUS_OBJECT_TYPE_MISMATCH},
        {"regular file", open(file.c_str(), O_RDWR | O_CREAT, 0600), STATUS_OBJECT_TYPE_MISMATCH},
        {"pipe", pipeFds[0], STATUS_OBJECT_TYPE_MISMATCH},
        {"closed descriptor", closed, STATUS_INVALID_HANDLE},
        {"no descriptor", -1, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VrCheckListeningSocket(c.fd), c.expected);
        VrServer* server = nullptr;
        EXPECT_EQ(VrServeListeningSocket(c.fd, nullptr, &server), c.expected);
        if (server)
            VrStopServer(server);
        if (c.expected != STATUS_INVALID_HANDLE) {
            // Still the caller's: open, and not marked close-on-exec by the refusal.
            EXPECT_EQ(fcntl(c.fd, F_GETFD), 0);
            close(c.fd);
        }
    }
    close(pipeFds[1]);
    // The server of the fixture was not disturbed.
    EXPECT_NE(ConnectRemote("still").ops, nullptr);
}

}  // namespace
