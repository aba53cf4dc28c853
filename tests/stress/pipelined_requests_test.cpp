// Many small overlapping reads and writes in flight at once on each host connection, to a real
// disk in both cache modes: peers that pipeline requests on the wire see them take effect in the
// order they sent them and get exactly one reply for each; library clients shared by many
// threads give every caller its own reply.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "remote_fixture.h"
#include "veldra_client.h"
#include "veldra_disk/disk_records.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr int64_t kSize = 4 << 20;
constexpr char16_t kLetter = u'P';
constexpr char16_t kDiskName[] = u"\\\\.\\P:";

// The bytes write number k of writer w puts at offset i of its buffer: every write differs
// from every other one that covers the same byte.
uint8_t Stamp(uint32_t w, uint32_t k, uint32_t i) { return static_cast<uint8_t>(w * 151 + k * 37 + i * 11 + (k >> 3)); }

// One pipelined request and, for a read, what it must return.
struct Step {
    remote::Request request;
    Bytes data;  // a write's payload, or a read's expected bytes
};

class PipelinedRequestsTest : public VeldraTest, public testing::WithParamInterface<CacheMode> {
protected:
    void SetUp() override
    {
        cacheMode_ = GetParam();
        workersPerDisk_ = 4;
        VeldraTest::SetUp();
        if (HasFatalFailure())
            return;
        uint32_t key = CreateKey(Material(korrin::kAes, 4242));
        ASSERT_EQ(CreateDisk(kLetter, MakeImage(kSize, "pipelined.img"), kSize, key), STATUS_SUCCESS);
        disk_ = OpenDisk(kLetter);
        ASSERT_NE(disk_, 0u);
        socketPath_ = TempDir() + "/run/veldra.sock";
        ASSERT_EQ(VrStartServer(socketPath_.c_str(), nullptr, &server_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        for (UserClient& c : clients_)
            UcDisconnect(c);
        if (server_)
            VrStopServer(server_);
        UcClose(app_, disk_);
        VeldraTest::TearDown();
    }

    // Writes a known start over [offset, offset + bytes) through the in-process client.
    Bytes Fill(int64_t offset, uint32_t bytes, uint32_t seed)
    {
        Bytes start = RandomBytes(bytes, seed);
        EXPECT_EQ(WriteDisk(disk_, start, offset).status, STATUS_SUCCESS);
        return start;
    }

    Bytes ReadBack(int64_t offset, uint32_t bytes)
    {
        Bytes back(bytes);
        EXPECT_EQ(ReadDisk(disk_, &back, offset).status, STATUS_SUCCESS);
        return back;
    }

    std::string socketPath_;
    VrServer* server_ = nullptr;
    UcHandle disk_ = 0;
    std::vector<UserClient> clients_;
};

// Eight peers, each pipelining 600 reads and writes of 1 to 8 sectors in a region of 64 sectors
// of its own, sent back to back while another thread takes the replies. Each read must return
// what the writes sent before it made of the region, each request gets exactly one reply, and
// the region ends as the writes in their order leave it.
TEST_P(PipelinedRequestsTest, PipelinedPeersSeeTheirRequestsTakeEffectInTheOrderSent)
{
    constexpr uint32_t kPeers = 8;
    constexpr uint32_t kSteps = 600;
    constexpr uint32_t kRegionSectors = 64;
    constexpr uint32_t kRegion = kRegionSectors * kSector;

    struct Peer {
        int fd = -1;
        UcHandle handle = 0;
        int64_t base = 0;
        Bytes model;  // the region as the steps so far leave it
        std::vector<Step> steps;
        std::vector<std::string> faults;
    };
    std::vector<Peer> peers(kPeers);
    for (uint32_t p = 0; p < kPeers; ++p) {
        Peer& peer = peers[p];
        peer.base = static_cast<int64_t>(p) * kRegion;
        peer.model = Fill(peer.base, kRegion, 900 + p);
        peer.fd = raw::Greeted(socketPath_);
        ASSERT_GE(peer.fd, 0);
        peer.handle = raw::Open(peer.fd, kDiskName);
        ASSERT_NE(peer.handle, 0u);
        std::mt19937 rng(77 + p);
        for (uint32_t k = 0; k < kSteps; ++k) {
            uint32_t sectors = 1 + rng() % 8;
            uint32_t at = rng() % (kRegionSectors - sectors + 1) * kSector;
            uint32_t length = sectors * kSector;
            Step step{};
            step.request.id = 100 + k;
            step.request.handle = peer.handle;
            step.request.offset = peer.base + at;
            if (rng() % 100 < 55) {
                step.request.op = remote::kOpWrite;
                step.request.flags = remote::kFlagInputPresent;
                step.request.inLength = length;
                for (uint32_t i = 0; i < length; ++i)
                    step.data.push_back(Stamp(p, k, i));
                std::copy(step.data.begin(), step.data.end(), peer.model.begin() + at);
            } else {
                step.request.op = remote::kOpRead;
                step.request.flags = remote::kFlagOutputPresent;
                step.request.outLength = length;
                step.data.assign(peer.model.begin() + at, peer.model.begin() + at + length);
            }
            peer.steps.push_back(std::move(step));
        }
    }

    std::vector<std::thread> threads;
    for (Peer& peer : peers) {
        threads.emplace_back([&peer] {
            for (const Step& step : peer.steps)
                if (!raw::SendRequest(peer.fd, step.request, step.data.data(), step.request.inLength)) {
                    peer.faults.push_back("send failed");
                    return;
                }
        });
        threads.emplace_back([&peer] {
            std::map<uint32_t, int> answered;
            for (uint32_t n = 0; n < kSteps; ++n) {
                remote::Reply reply;
                Bytes data;
                if (!raw::ReadReply(peer.fd, &reply, &data)) {
                    peer.faults.push_back("reply " + std::to_string(n) + " did not come");
                    return;
                }
                uint32_t k = reply.id - 100;
                if (k >= kSteps || ++answered[reply.id] != 1) {
                    peer.faults.push_back("unexpected or repeated reply id " + std::to_string(reply.id));
                    continue;
                }
                const Step& step = peer.steps[k];
                uint32_t length = step.request.op == remote::kOpRead ? step.request.outLength : step.request.inLength;
                if (reply.op != step.request.op || reply.status != STATUS_SUCCESS || reply.information != length)
                    peer.faults.push_back("step " + std::to_string(k) + ": op " + std::to_string(reply.op) +
                                          " status " + Hex8(static_cast<uint32_t>(reply.status)) + " moved " +
                                          std::to_string(reply.information));
                else if (step.request.op == remote::kOpRead && data != step.data)
                    peer.faults.push_back("step " + std::to_string(k) + ": the read saw another order");
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (uint32_t p = 0; p < kPeers; ++p) {
        Peer& peer = peers[p];
        EXPECT_TRUE(peer.faults.empty()) << "peer " << p << ": " << peer.faults.size() << " faults, first "
                                         << peer.faults.front();
        close(peer.fd);
        EXPECT_EQ(ReadBack(peer.base, kRegion), peer.model) << "peer " << p;
    }
}

// Four library clients, each shared by eight threads that write and read back regions of their
// own, flush and ask the disk's length, all at once: every call gets its own reply, data and all.
TEST_P(PipelinedRequestsTest, SharedClientsGiveEveryCallerItsOwnReply)
{
    constexpr uint32_t kClients = 4;
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kRounds = 150;
    constexpr uint32_t kRegionSectors = 16;
    constexpr uint32_t kRegion = kRegionSectors * kSector;
    constexpr int64_t kFirst = 1 << 20;  // after the region of the pipelined peers' test

    for (uint32_t i = 0; i < kClients; ++i) {
        UserClient c{};
        ASSERT_EQ(UcConnectRemoteNamed(socketPath_.c_str(), "shared", &c), STATUS_SUCCESS);
        clients_.push_back(c);
    }
    std::vector<UcHandle> handles;
    for (UserClient& c : clients_) {
        handles.push_back(OpenDisk(kLetter, &c));
        ASSERT_NE(handles.back(), 0u);
    }
    std::vector<Bytes> models;
    for (uint32_t t = 0; t < kClients * kThreads; ++t)
        models.push_back(Fill(kFirst + static_cast<int64_t>(t) * kRegion, kRegion, 300 + t));

    std::mutex faultLock;
    std::vector<std::string> faults;
    auto fault = [&](uint32_t t, uint32_t round, const std::string& what) {
        std::lock_guard<std::mutex> guard(faultLock);
        faults.push_back("thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + what);
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kClients * kThreads; ++t)
        threads.emplace_back([&, t] {
            const UserClient& c = clients_[t % kClients];
            UcHandle h = handles[t % kClients];
            int64_t base = kFirst + static_cast<int64_t>(t) * kRegion;
            Bytes& model = models[t];
            std::mt19937 rng(5 + t);
            for (uint32_t round = 0; round < kRounds; ++round) {
                uint32_t sectors = 1 + rng() % 8;
                uint32_t at = rng() % (kRegionSectors - sectors + 1) * kSector;
                Bytes data(sectors * kSector);
                for (uint32_t i = 0; i < data.size(); ++i)
                    data[i] = Stamp(t, round, i);
                ULONG moved = 0;
                NTSTATUS status = UcWrite(c, h, data.data(), static_cast<ULONG>(data.size()), base + at, &moved);
                if (status != STATUS_SUCCESS || moved != data.size())
                    fault(t, round, "write " + Hex8(static_cast<uint32_t>(status)));
                std::copy(data.begin(), data.end(), model.begin() + at);
                Bytes back(kRegion);
                status = UcRead(c, h, back.data(), kRegion, base, &moved);
                if (status != STATUS_SUCCESS || moved != kRegion)
                    fault(t, round, "read " + Hex8(static_cast<uint32_t>(status)));
                else if (back != model)
                    fault(t, round, "read back bytes that are not this thread's");
                if (round % 25 == 0 && UcFlush(c, h) != STATUS_SUCCESS)
                    fault(t, round, "flush");
                if (round % 10 == 0) {
                    veldra::GetLengthInformation length{};
                    status = UcDeviceIoControl(c, h, veldra::kIoctlDiskGetLengthInfo, nullptr, 0, &length,
                                               sizeof length, &moved);
                    if (status != STATUS_SUCCESS || moved != sizeof length || length.Length <= 0)
                        fault(t, round, "length " + Hex8(static_cast<uint32_t>(status)));
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first " << faults.front();
    for (uint32_t t = 0; t < kClients * kThreads; ++t)
        EXPECT_EQ(ReadBack(kFirst + static_cast<int64_t>(t) * kRegion, kRegion), models[t]) << "thread " << t;
    for (size_t i = 0; i < clients_.size(); ++i)
        EXPECT_EQ(UcClose(clients_[i], handles[i]), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(CacheModes, PipelinedRequestsTest, testing::Values(CacheMode::None, CacheMode::Writeback),
                         [](const testing::TestParamInfo<CacheMode>& info) {
                             return std::string(info.param == CacheMode::None ? "Uncached" : "Writeback");
                         });

}  // namespace
