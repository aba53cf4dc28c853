// Fuzzes the host's client protocol from the client's side: a server runs in this process on a
// temporary socket with the crypto service behind it, and each input becomes one connection.
// The input is a hello (usually well formed) and a sequence of records, each either a request
// built from fuzzed fields with its payload, or raw bytes put into the stream as they are. The
// whole stream is sent, the sending side shut, and every reply read until the server closes
// the connection, which it must do within a bound.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "korrin/protocol.h"
#include "remote_protocol.h"
#include "veldra_remote/remote_server.h"

namespace {

VrServer* g_server = nullptr;
std::string g_dir;
std::string g_socket;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_client_protocol: %s\n", what);
    std::abort();
}

constexpr const char16_t* kNames[] = {u"\\\\.\\KORRIN", u"\\\\.\\VELDRA", u"\\\\.\\NOSUCH",
                                      u"\\\\.\\",       u"KORRIN",        u"\\\\.\\KORRIN\\x"};

void Append(std::vector<uint8_t>& stream, const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    stream.insert(stream.end(), b, b + n);
}

uint32_t PickLength(FuzzInput& in)
{
    uint8_t b = in.Byte();
    if (b < 200)
        return b % 64 == 63 ? 600 : b % 64;
    if (b < 240)
        return in.U16();
    return in.U32();
}

void AddRequest(FuzzInput& in, std::vector<uint8_t>& stream, uint32_t id)
{
    remote::Request r{};
    r.id = id;
    uint8_t op = in.Byte();
    r.op = op < 240 ? static_cast<uint16_t>(1 + op % 6) : in.U16();
    r.flags = static_cast<uint16_t>(in.Byte() % 8);
    r.handle = in.Byte() % 4;
    uint8_t code = in.Byte();
    static constexpr uint32_t kCodes[] = {
        korrin::kIoctlProbe,   korrin::kIoctlCreateKey, korrin::kIoctlTestKey,        korrin::kIoctlFreeKey,
        korrin::kIoctlEncrypt, korrin::kIoctlDecrypt,   GENERIC_READ | GENERIC_WRITE, 0x222000};
    r.code = code < 224 ? kCodes[code % 8] : in.U32();
    r.share = in.Byte() % 4;
    std::vector<uint8_t> payload;
    if (r.op == remote::kOpOpen && in.Byte() < 200) {
        std::u16string name = kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])];
        payload.resize(name.size() * 2);
        std::memcpy(payload.data(), name.data(), payload.size());
        r.inLength = static_cast<uint32_t>(payload.size());
    } else {
        r.inLength = PickLength(in);
    }
    r.outLength = PickLength(in);
    r.outSent = in.Byte() < 128 ? r.outLength : PickLength(in);
    r.offset = in.Byte() < 200 ? 0 : static_cast<int64_t>(uint64_t(in.U32()) << 32 | in.U32());
    uint8_t header[remote::kRequestSize];
    remote::EncodeRequest(r, header);
    Append(stream, header, sizeof header);
    // The payload as announced, up to what the input holds: a short one leaves the server
    // waiting for the rest until the stream ends.
    if (payload.empty()) {
        uint64_t announced = uint64_t(r.inLength) + r.outSent;
        payload = in.Take(static_cast<size_t>(std::min<uint64_t>(announced, 4096)));
        if (payload.size() < announced)
            payload.resize(payload.size() / 2);
    } else {
        std::vector<uint8_t> out = in.Take(std::min<uint32_t>(r.outSent, 4096));
        payload.insert(payload.end(), out.begin(), out.end());
    }
    Append(stream, payload.data(), payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/veldra-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        Fail("no temporary directory");
    g_dir = pattern;
    g_socket = g_dir + "/run/veldra.sock";
    std::atexit([] {
        VrStopServer(g_server);
        std::filesystem::remove_all(g_dir);
    });
    KsSettings settings;
    KsDefaultSettings(&settings);
    settings.zDriveRoot = g_dir.c_str();
    VrServerOptions options{};
    options.messageTimeoutMs = 2000;
    if (KsStartExecutive(&settings) != STATUS_SUCCESS ||
        KsLoadDriver(VELDRA_MODULE_DIR "/korrin.so", u"Korrin", nullptr) != STATUS_SUCCESS ||
        VrStartServer(g_socket.c_str(), &options, &g_server) != STATUS_SUCCESS)
        Fail("the executive, the crypto service or the server did not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    std::vector<uint8_t> stream;
    if (in.Byte() < 240) {
        remote::Hello hello{remote::kHelloMagic, remote::kVersion, 4};
        uint8_t bytes[remote::kHelloSize];
        remote::EncodeHello(hello, bytes);
        Append(stream, bytes, sizeof bytes);
        Append(stream, "fuzz", 4);
    } else {
        std::vector<uint8_t> hello = in.Take(remote::kHelloSize + in.Byte() % 80);
        Append(stream, hello.data(), hello.size());
    }
    for (uint32_t id = 1; id <= 16 && !in.Empty(); ++id) {
        if (in.Byte() < 224) {
            AddRequest(in, stream, id);
        } else {
            std::vector<uint8_t> raw = in.Take(in.Byte());
            Append(stream, raw.data(), raw.size());
        }
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, g_socket.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("no connection to the server");
    // The server reads as it answers; replies are read below, so what is written here must fit
    // the socket's buffers, which a fuzz input of a few kilobytes does.
    size_t sent = 0;
    while (sent < stream.size()) {
        ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server may end the connection early
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> reply(1 << 16);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || poll(&p, 1, left) <= 0)
            Fail("the server did not end the connection in time");
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n <= 0)
            break;
    }
    close(fd);
    return 0;
}
