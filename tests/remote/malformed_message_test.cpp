// Untrusted bytes in both directions: malformed hellos and requests get a refusal and the end
// of the connection, without harm to the server; a client does not trust its server either.
#include <atomic>

#include "remote_fixture.h"

namespace {

TEST_F(RemoteTest, MalformedHellosAreRefused)
{
    struct Case {
        const char* what;
        uint32_t magic;
        uint16_t version;
        std::string name;
        NTSTATUS expected;
    } cases[] = {
        {"wrong magic", 0x12345678, remote::kVersion, "app", STATUS_INVALID_PARAMETER},
        {"newer version", remote::kHelloMagic, remote::kVersion + 1, "app", remote::kStatusRevisionMismatch},
        {"empty name", remote::kHelloMagic, remote::kVersion, "", STATUS_INVALID_PARAMETER},
        {"name too long", remote::kHelloMagic, remote::kVersion, std::string(65, 'a'), STATUS_INVALID_PARAMETER},
        {"control byte in name", remote::kHelloMagic, remote::kVersion, "a\nb", STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw::Connect(path_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw::SendHello(fd, c.name.c_str(), c.magic, c.version));
        EXPECT_EQ(raw::HelloStatus(fd), c.expected);
        EXPECT_TRUE(raw::ClosedByServer(fd));
        close(fd);
    }
    // A reserved field that is not zero.
    int fd = raw::Connect(path_);
    uint8_t hello[remote::kHelloSize + 3];
    remote::EncodeHello({remote::kHelloMagic, remote::kVersion, 3}, hello);
    hello[13] = 1;
    std::memcpy(hello + remote::kHelloSize, "app", 3);
    ASSERT_TRUE(raw::Send(fd, hello, sizeof hello));
    EXPECT_EQ(raw::HelloStatus(fd), STATUS_INVALID_PARAMETER);
    close(fd);
    EXPECT_TRUE(WaitActive(0));
    EXPECT_EQ(Stats().accepted, 0u);
    EXPECT_EQ(Stats().refused, std::size(cases) + 1);
    // And the client library reports an invalid name before sending anything.
    UserClient c;
    EXPECT_EQ(UcConnectRemoteNamed(path_.c_str(), "", &c), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UcConnectRemoteNamed(std::string(200, 'x').c_str(), "app", &c), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(UcConnectRemoteNamed((path_ + ".none").c_str(), "app", &c), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RemoteTest, MalformedRequestsAreRefusedAndEndTheConnection)
{
    auto open = [] {
        remote::Request r{};
        r.op = remote::kOpOpen;
        r.flags = remote::kFlagInputPresent;
        r.inLength = 4;
        return r;
    };
    auto ioctl = [](ULONG method) {
        remote::Request r{};
        r.op = remote::kOpDeviceIoControl;
        r.handle = 4;
        r.code = rtest::MirrorCode(method);
        r.flags = remote::kFlagInputPresent | remote::kFlagOutputPresent;
        r.inLength = 8;
        r.outLength = 16;
        r.outSent = method == METHOD_BUFFERED ? 0 : 16;
        return r;
    };
    struct Case {
        const char* what;
        remote::Request request;
        bool badMagic;
        NTSTATUS expected;
    };
    std::vector<Case> cases;
    cases.push_back({"bad magic", ioctl(METHOD_BUFFERED), true, STATUS_INVALID_PARAMETER});
    remote::Request r = ioctl(METHOD_BUFFERED);
    r.op = 77;
    cases.push_back({"unknown op", r, false, STATUS_INVALID_DEVICE_REQUEST});
    r.op = remote::kOpRefused;
    cases.push_back({"reply-only op", r, false, STATUS_INVALID_DEVICE_REQUEST});
    r = ioctl(METHOD_BUFFERED);
    r.inLength = remote::kMaxBuffer + 1;
    cases.push_back({"oversized input", r, false, STATUS_INVALID_PARAMETER});
    r = ioctl(METHOD_BUFFERED);
    r.outLength = 0xFFFFFFFF;
    cases.push_back({"oversized output", r, false, STATUS_INVALID_PARAMETER});
    r = ioctl(METHOD_IN_DIRECT);
    r.outSent = 8;
    cases.push_back({"direct output not sent whole", r, false, STATUS_INVALID_PARAMETER});
    r = ioctl(METHOD_BUFFERED);
    r.outSent = 16;
    cases.push_back({"buffered output sent", r, false, STATUS_INVALID_PARAMETER});
    r = ioctl(METHOD_BUFFERED);
    r.flags = remote::kFlagOutputPresent;
    cases.push_back({"input length without input", r, false, STATUS_INVALID_PARAMETER});
    r = ioctl(METHOD_BUFFERED);
    r.flags |= 0x80;
    cases.push_back({"unknown flag", r, false, STATUS_INVALID_PARAMETER});
    r = open();
    r.inLength = 5;
    cases.push_back({"odd name length", r, false, STATUS_INVALID_PARAMETER});
    r = open();
    r.inLength = remote::kMaxDeviceNameBytes + 2;
    cases.push_back({"name too long", r, false, STATUS_INVALID_PARAMETER});
    r = remote::Request{};
    r.op = remote::kOpRead;
    r.flags = remote::kFlagOutputPresent;
    r.outLength = remote::kMaxBuffer + 1;
    cases.push_back({"oversized read", r, false, STATUS_INVALID_PARAMETER});
    r.outLength = 10;
    r.inLength = 3;
    cases.push_back({"read with input", r, false, STATUS_INVALID_PARAMETER});
    r = remote::Request{};
    r.op = remote::kOpWrite;
    r.flags = remote::kFlagInputPresent;
    r.inLength = remote::kMaxBuffer + 1;
    cases.push_back({"oversized write", r, false, STATUS_INVALID_PARAMETER});
    r = remote::Request{};
    r.op = remote::kOpClose;
    r.inLength = 1;
    cases.push_back({"close with payload", r, false, STATUS_INVALID_PARAMETER});
    r = remote::Request{};
    r.op = remote::kOpDisconnect;
    r.handle = 3;
    cases.push_back({"disconnect with a handle", r, false, STATUS_INVALID_PARAMETER});

    uint64_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw::Greeted(path_);
        ASSERT_GE(fd, 0);
        remote::Request request = c.request;
        request.id = 0x1234;
        uint8_t head[remote::kRequestSize];
        remote::EncodeRequest(request, head);
        if (c.badMagic)
            head[0] ^= 0xFF;
        ASSERT_TRUE(raw::Send(fd, head, sizeof head));
        remote::Reply reply;
        ASSERT_TRUE(raw::ReadReply(fd, &reply));
        EXPECT_EQ(reply.op, remote::kOpRefused);
        EXPECT_EQ(reply.status, c.expected);
        EXPECT_EQ(reply.dataLength, 0u);
        EXPECT_TRUE(raw::ClosedByServer(fd));
        close(fd);
        EXPECT_EQ(Stats().protocolErrors, ++errors);
    }
    EXPECT_TRUE(WaitActive(0));
    // Garbage of every kind left the server serving.
    UserClient c = ConnectRemote("after");
    UcHandle h;
    EXPECT_EQ(UcOpen(c, rtest::kTestName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
}

TEST_F(RemoteTest, AMessageThatStallsIsRefusedAfterTheMessageTimeout)
{
    // Every whole message here goes in one send, so only the stalled ones ever wait.
    options_.messageTimeoutMs = 2000;
    StartServer(options_);
    int idle = raw::Greeted(path_);
    ASSERT_GE(idle, 0);
    // A header, or a payload, that stops coming is refused; the two stall side by side.
    std::vector<int> stalled;
    for (size_t sent : {size_t{5}, remote::kRequestSize + 2}) {
        int fd = raw::Greeted(path_);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        remote::Request request{};
        request.id = 5;
        request.op = remote::kOpWrite;
        request.handle = 4;
        request.flags = remote::kFlagInputPresent;
        request.inLength = 100;
        std::vector<uint8_t> bytes(remote::kRequestSize + 100);
        remote::EncodeRequest(request, bytes.data());
        ASSERT_TRUE(raw::Send(fd, bytes.data(), sent));
    }
    for (int fd : stalled) {
        SCOPED_TRACE(fd);
        remote::Reply reply;
        ASSERT_TRUE(raw::ReadReply(fd, &reply));
        EXPECT_EQ(reply.op, remote::kOpRefused);
        EXPECT_EQ(reply.status, STATUS_TIMEOUT);
        EXPECT_TRUE(raw::ClosedByServer(fd));
        close(fd);
    }
    // The first connection has rested between messages since before the stalls began, longer
    // than the message time-out: resting is not stalling, and it is still served.
    EXPECT_NE(raw::Open(idle, rtest::kTestName), 0u);
    close(idle);
    EXPECT_TRUE(WaitActive(0));
}

// A server that answers the hello properly, then the first request with the given reply and
// data, and hangs up.
class FakeServer {
public:
    FakeServer(const std::string& path, remote::Reply reply, uint32_t dataBytes) : reply_(reply), data_(dataBytes)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
        if (ok_)
            thread_ = std::thread([this] { Run(); });
    }
    ~FakeServer()
    {
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void Run()
    {
        int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0)
            return;
        uint8_t hello[remote::kHelloSize + remote::kMaxApplicationName];
        remote::Hello h{};
        bool greeted = raw::Receive(peer, hello, remote::kHelloSize) && remote::DecodeHello(hello, &h) &&
                       h.nameLength <= remote::kMaxApplicationName && raw::Receive(peer, hello, h.nameLength);
        uint8_t answer[remote::kHelloReplySize];
        remote::EncodeHelloReply({remote::kHelloMagic, remote::kVersion, STATUS_SUCCESS, remote::kMaxBuffer, 0, 0},
                                 answer);
        uint8_t head[remote::kRequestSize];
        remote::Request request;
        if (greeted && raw::Send(peer, answer, sizeof answer) && raw::Receive(peer, head, sizeof head) &&
            remote::DecodeRequest(head, &request)) {
            std::vector<uint8_t> payload(request.inLength + request.outSent);
            raw::Receive(peer, payload.data(), payload.size());
            if (reply_.id == 0)
                reply_.id = request.id;
            uint8_t out[remote::kReplySize];
            remote::EncodeReply(reply_, out);
            raw::Send(peer, out, sizeof out);
            raw::Send(peer, data_.data(), data_.size());
        }
        close(peer);
    }

    int fd_ = -1;
    bool ok_ = false;
    remote::Reply reply_;
    std::vector<uint8_t> data_;
    std::thread thread_;
};

TEST_F(RemoteTest, ClientRefusesRepliesThatDoNotFitItsRequest)
{
    struct Case {
        const char* what;
        remote::Reply reply;
        uint32_t dataBytes;
        NTSTATUS expected;
    } cases[] = {
        // A read of 16 bytes.
        {"more data than asked", {0, remote::kOpRead, STATUS_SUCCESS, 16, 0, 17}, 17, STATUS_UNEXPECTED_NETWORK_ERROR},
        {"another request's id", {999, remote::kOpRead, STATUS_SUCCESS, 0, 0, 0}, 0, STATUS_UNEXPECTED_NETWORK_ERROR},
        {"another op", {0, remote::kOpWrite, STATUS_SUCCESS, 0, 0, 0}, 0, STATUS_UNEXPECTED_NETWORK_ERROR},
        {"data cut short", {0, remote::kOpRead, STATUS_SUCCESS, 16, 0, 16}, 3, STATUS_VIRTUAL_CIRCUIT_CLOSED},
        {"refusal", {0, remote::kOpRefused, STATUS_INVALID_PARAMETER, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER},
        {"well formed", {0, remote::kOpRead, STATUS_SUCCESS, 12, 0, 12}, 12, STATUS_SUCCESS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = TempDir() + "/fake" + std::to_string(n++);
        UserClient client{};
        uint8_t buffer[32];
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG transferred = 99;
        {
            FakeServer fake(path, c.reply, c.dataBytes);
            ASSERT_TRUE(fake.ok());
            ASSERT_EQ(UcConnectRemoteNamed(path.c_str(), "fooled", &client), STATUS_SUCCESS);
            EXPECT_EQ(UcRead(client, 4, buffer, 16, 0, &transferred), c.expected);
            if (c.expected == STATUS_SUCCESS) {
                EXPECT_EQ(transferred, 12u);
            } else {
                // A broken connection stays broken.
                EXPECT_EQ(UcClose(client, 4), STATUS_VIRTUAL_CIRCUIT_CLOSED);
            }
            UcDisconnect(client);
        }
        for (size_t i = 16; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], 0xEE) << i;
    }
}

}  // namespace
