// A server on a socket of its own over a fresh executive with the test driver loaded, and
// helpers to reach it as a library client or as a raw peer that writes the wire format itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel_fixture.h"
#include "remote_protocol.h"
#include "test_device.h"
#include "unix_socket.h"
#include "veldra_remote/client.h"
#include "veldra_remote/remote_server.h"
#include "wait_until.h"

class RemoteTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        rtest::Reset();
        ASSERT_EQ(KsStartBuiltinDriver(u"RTest", rtest::Entry, nullptr), STATUS_SUCCESS);
        path_ = TempDir() + "/srv/veldra.sock";
        StartServer(options_);
    }

    void TearDown() override
    {
        rtest::Release();
        for (auto& client : remoteClients_)
            UcDisconnect(client);
        remoteClients_.clear();
        VrStopServer(server_);
        server_ = nullptr;
        KernelTest::TearDown();
    }

    void StartServer(const VrServerOptions& options)
    {
        VrStopServer(server_);
        server_ = nullptr;
        ASSERT_EQ(VrStartServer(path_.c_str(), &options, &server_), STATUS_SUCCESS);
    }

    VrServerStats Stats()
    {
        VrServerStats stats{};
        VrQueryServer(server_, &stats);
        return stats;
    }

    // Waits until the server's figures satisfy done.
    template <typename Done>
    bool WaitStats(Done done)
    {
        return WaitUntil([&] { return done(Stats()); });
    }

    // Until the server has exactly this many live connections.
    bool WaitActive(uint32_t count)
    {
        return WaitStats([count](const VrServerStats& s) { return s.active == count; });
    }

    // Until the server has closed this many connections for being idle.
    bool WaitIdleClosed(uint64_t count)
    {
        return WaitStats([count](const VrServerStats& s) { return s.idleClosed >= count; });
    }

    // A remote application, disconnected at tear-down.
    UserClient ConnectRemote(const char* name = "remote")
    {
        UserClient client{};
        EXPECT_EQ(UcConnectRemoteNamed(path_.c_str(), name, &client), STATUS_SUCCESS);
        if (client.ops)
            remoteClients_.push_back(client);
        return client;
    }

    void DisconnectRemote(const UserClient& client)
    {
        for (auto it = remoteClients_.begin(); it != remoteClients_.end(); ++it)
            if (it->context == client.context) {
                UcDisconnect(*it);
                remoteClients_.erase(it);
                return;
            }
    }

    std::string path_;
    VrServerOptions options_{};
    VrServer* server_ = nullptr;
    std::vector<UserClient> remoteClients_;
};

// A peer that speaks the wire format by hand. Its socket gives up reads after 10 s.
namespace raw {

inline int Connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = UnixAddress(path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline bool Send(int fd, const void* data, size_t length)
{
    auto* p = static_cast<const uint8_t*>(data);
    while (length) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly length bytes; false on end of stream, error or the 10 s limit.
inline bool Receive(int fd, void* data, size_t length)
{
    auto* p = static_cast<uint8_t*>(data);
    while (length) {
        ssize_t n = recv(fd, p, length, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// True when the server closed the stream (end of file rather than a timeout).
inline bool ClosedByServer(int fd)
{
    uint8_t byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline bool SendHello(int fd, const char* name, uint32_t magic = remote::kHelloMagic,
                      uint16_t version = remote::kVersion)
{
    uint32_t length = static_cast<uint32_t>(std::strlen(name));
    std::vector<uint8_t> hello(remote::kHelloSize + length);
    remote::EncodeHello({magic, version, length}, hello.data());
    std::memcpy(hello.data() + remote::kHelloSize, name, length);
    return Send(fd, hello.data(), hello.size());
}

// The status of the server's hello, or STATUS_VIRTUAL_CIRCUIT_CLOSED when none came.
inline NTSTATUS HelloStatus(int fd)
{
    uint8_t answer[remote::kHelloReplySize];
    if (!Receive(fd, answer, sizeof answer))
        return STATUS_VIRTUAL_CIRCUIT_CLOSED;
    remote::HelloReply reply;
    remote::DecodeHelloReply(answer, &reply);
    return reply.magic == remote::kHelloMagic ? reply.status : STATUS_UNEXPECTED_NETWORK_ERROR;
}

// A connected, greeted peer, or -1.
inline int Greeted(const std::string& path, const char* name = "raw")
{
    int fd = Connect(path);
    if (fd < 0 || !SendHello(fd, name) || HelloStatus(fd) != STATUS_SUCCESS) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The header and length bytes of payload in one call, so that the server never waits for the
// rest of a message because this thread was not scheduled in between.
inline bool SendRequest(int fd, const remote::Request& request, const void* payload = nullptr, size_t length = 0)
{
    uint8_t head[remote::kRequestSize];
    remote::EncodeRequest(request, head);
    iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length ? 2 : 1;
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0)
        return false;
    auto sent = static_cast<size_t>(n);
    if (sent < sizeof head)
        return Send(fd, head + sent, sizeof head - sent) && (!length || Send(fd, payload, length));
    sent -= sizeof head;
    return Send(fd, static_cast<const uint8_t*>(payload) + sent, length - sent);
}

// Reads a reply header and its data.
inline bool ReadReply(int fd, remote::Reply* reply, std::vector<uint8_t>* data = nullptr)
{
    uint8_t head[remote::kReplySize];
    if (!Receive(fd, head, sizeof head) || !remote::DecodeReply(head, reply))
        return false;
    std::vector<uint8_t> scratch(reply->dataLength);
    if (!Receive(fd, scratch.data(), scratch.size()))
        return false;
    if (data)
        *data = std::move(scratch);
    return true;
}

// Opens a device with an open request written by hand; the handle, or 0.
inline UcHandle Open(int fd, const char16_t* name, uint32_t id = 1)
{
    std::vector<uint8_t> bytes;
    for (const char16_t* p = name; *p; ++p) {
        bytes.push_back(static_cast<uint8_t>(*p));
        bytes.push_back(static_cast<uint8_t>(*p >> 8));
    }
    remote::Request request{};
    request.id = id;
    request.op = remote::kOpOpen;
    request.flags = remote::kFlagInputPresent;
    request.code = GENERIC_READ | GENERIC_WRITE;
    request.inLength = static_cast<uint32_t>(bytes.size());
    remote::Reply reply;
    if (!SendRequest(fd, request, bytes.data(), bytes.size()) || !ReadReply(fd, &reply) ||
        reply.status != STATUS_SUCCESS)
        return 0;
    return reply.handle;
}

}  // namespace raw
