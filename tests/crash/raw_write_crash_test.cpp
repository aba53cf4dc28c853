// Raw writes from several NBD connections while the host is SIGKILLed at a random moment: after
// a restart every acknowledged write reads back, the header is unchanged and still unlocks.
#include <atomic>
#include <cinttypes>
#include <random>

#include "crash_fixture.h"
#include "sector_stamp.h"

#ifdef CRASH_HAVE_LIBNBD
#include <libnbd.h>
#endif

namespace crashtest {
namespace {

constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr uint64_t kVolumeSectors = kVolumeBytes / kSectorBytes;
constexpr int kConnections = 4;
constexpr int kWritersPerConnection = 2;
constexpr int kWriters = kConnections * kWritersPerConnection;
constexpr uint64_t kRegionSectors = kVolumeSectors / kWriters;  // each writer owns one region
constexpr uint32_t kBlockSectors = 8;                           // writes are whole 4 KiB blocks
constexpr uint32_t kMaxBlocks = 16;
constexpr int kRounds = 4;

// What the test knows of every sector: the sequence number of the last write acknowledged over
// it, and of the last write sent over it. A sector may hold only one of the two; after a check
// both become what it was found to hold.
struct SectorLedger {
    std::vector<uint64_t> acked = std::vector<uint64_t>(kVolumeSectors, 0);
    std::vector<uint64_t> sent = std::vector<uint64_t>(kVolumeSectors, 0);
    uint64_t nextSequence[kWriters] = {};
};

#ifdef CRASH_HAVE_LIBNBD

// One writer: one write at a time into its own region, each recorded as acknowledged only once
// nbd_pwrite returned success. It runs until a write fails.
struct Writer {
    nbd_handle* nbd = nullptr;
    uint32_t id = 0;
    SectorLedger* ledger = nullptr;
    std::mt19937_64 random;
    std::atomic<uint64_t>* ackedWrites = nullptr;
    std::atomic<int>* running = nullptr;
    std::string error;

    void Run()
    {
        const uint64_t regionBlocks = kRegionSectors / kBlockSectors;
        Bytes buffer(kMaxBlocks * kBlockSectors * kSectorBytes);
        for (;;) {
            uint64_t blocks = 1 + random() % kMaxBlocks;
            uint64_t first = id * kRegionSectors + (random() % (regionBlocks - blocks + 1)) * kBlockSectors;
            uint64_t sectors = blocks * kBlockSectors;
            uint64_t sequence = ++ledger->nextSequence[id];
            for (uint64_t i = 0; i < sectors; ++i) {
                StampSector(buffer.data() + i * kSectorBytes, {first + i, sequence, id});
                ledger->sent[first + i] = sequence;
            }
            if (nbd_pwrite(nbd, buffer.data(), sectors * kSectorBytes, first * kSectorBytes, 0) != 0) {
                error = nbd_get_error() ? nbd_get_error() : "write failed";
                break;
            }
            for (uint64_t i = 0; i < sectors; ++i)
                ledger->acked[first + i] = sequence;
            ackedWrites->fetch_add(1);
        }
        running->fetch_sub(1);
    }
};

class RawWriteCrashTest : public CrashTest {
protected:
    // Reads the whole volume through the host's client API and checks every sector against the
    // ledger; then the ledger holds what was found. One message per sector that breaks it;
    // *unacknowledged counts the sectors that hold a write sent but never acknowledged.
    std::vector<std::string> CheckVolume(SectorLedger* ledger, uint64_t* unacknowledged)
    {
        *unacknowledged = 0;
        std::vector<std::string> faults;
        constexpr uint64_t kChunk = 1 << 20;
        Bytes data(kChunk);
        for (uint64_t at = 0; at < kVolumeBytes; at += kChunk) {
            NTSTATUS s = DiskIo('E', false, &data, static_cast<int64_t>(at));
            if (s != STATUS_SUCCESS) {
                faults.push_back("reading at " + std::to_string(at) + " failed: " + std::to_string(s));
                continue;
            }
            for (uint64_t i = 0; i < kChunk / kSectorBytes; ++i) {
                uint64_t sector = at / kSectorBytes + i;
                StampId found{};
                StampRead kind = ReadStamp(data.data() + i * kSectorBytes, sector, &found);
                uint64_t acked = ledger->acked[sector], sent = ledger->sent[sector];
                std::string where = "sector " + std::to_string(sector) + " (acknowledged " + std::to_string(acked) +
                                    ", last sent " + std::to_string(sent) + "): ";
                if (kind == StampRead::kDamaged) {
                    faults.push_back(where + "holds no write made to it");
                } else if (kind == StampRead::kValid && found.writer != sector / kRegionSectors) {
                    faults.push_back(where + "holds a write of writer " + std::to_string(found.writer));
                } else if (found.sequence != acked && found.sequence != sent) {
                    faults.push_back(where + "holds write " + std::to_string(found.sequence));
                } else if (found.sequence != acked) {
                    ++*unacknowledged;
                }
                ledger->acked[sector] = ledger->sent[sector] = found.sequence;
            }
        }
        return faults;
    }
};

TEST_F(RawWriteCrashTest, AcknowledgedWritesAndTheHeaderSurviveSigkillOfTheHostAtRandomMoments)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
    std::string image = Image("crash.img");
    // Filled: a sector never written reads as zeros, which the check tells from any write.
    RunResult created = Tool({"create", image, "--size", "16M", "--fill", "--passphrase-file", pass_});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const Bytes header = ImageHeader(image);
    ASSERT_EQ(header.size(), 512u);
    Mount(image, "E");
    ASSERT_FALSE(HasFatalFailure());

    const uint64_t seed = std::random_device{}();
    std::printf("kill moments from seed %" PRIu64 "\n", seed);
    std::mt19937_64 random(seed);
    SectorLedger ledger;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        ASSERT_GT(StartServe(), 0);
        std::vector<nbd_handle*> connections;
        for (int c = 0; c < kConnections; ++c) {
            nbd_handle* nbd = nbd_create();
            ASSERT_NE(nbd, nullptr);
            connections.push_back(nbd);
            ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
            ASSERT_EQ(nbd_get_size(nbd), static_cast<int64_t>(kVolumeBytes));
        }
        std::atomic<uint64_t> ackedWrites{0};
        std::atomic<int> running{kWriters};
        std::vector<Writer> writers(kWriters);
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            writers[w] = {connections[w % kConnections],
                          static_cast<uint32_t>(w),
                          &ledger,
                          std::mt19937_64(random()),
                          &ackedWrites,
                          &running,
                          {}};
            threads.emplace_back(&Writer::Run, &writers[w]);
        }

        // Some writes are through; then the kill comes at a random moment among the others.
        uint64_t threshold = 16 + random() % 256;
        for (int i = 0; i < 3000 && ackedWrites.load() < threshold && running.load() == kWriters; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400000));
        EXPECT_EQ(running.load(), kWriters) << "a writer failed before the kill: " << writers[0].error;
        KillHost();
        uint64_t ackedAtKill = ackedWrites.load();

        // Every writer's next write fails once the host is gone; should one hang, ending the
        // server ends its connection.
        for (int i = 0; i < 1000 && running.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running.load() > 0) {
            ADD_FAILURE() << running.load() << " writer(s) still waiting 20 s after the kill";
            serve_.End(SIGKILL);
        }
        for (auto& t : threads)
            t.join();
        for (auto* nbd : connections)
            nbd_close(nbd);
        for (const auto& w : writers)
            EXPECT_FALSE(w.error.empty()) << "writer " << w.id << " ended without a failed write";
        std::printf("round %d: %" PRIu64 " writes acknowledged before the kill (%" PRIu64 " after), e.g. \"%s\"\n",
                    round, ackedAtKill, ackedWrites.load(), writers[0].error.c_str());
        EXPECT_GE(ackedWrites.load(), threshold);
        StopServe();

        RestartHost();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(ImageHeader(image), header) << "the header changed";
        // The same passphrase still unlocks the image.
        Mount(image, "E");
        ASSERT_FALSE(HasFatalFailure());
        uint64_t unacknowledged = 0;
        std::vector<std::string> faults = CheckVolume(&ledger, &unacknowledged);
        std::printf("round %d: %" PRIu64 " sector(s) hold a write that was in flight at the kill\n", round,
                    unacknowledged);
        std::string shown;
        for (size_t i = 0; i < faults.size() && i < 12; ++i)
            shown += "\n  " + faults[i];
        EXPECT_TRUE(faults.empty()) << faults.size() << " sector(s) wrong:" << shown;
    }
    Unmount("E");
    EXPECT_EQ(StopHost(), 0);
    EXPECT_EQ(ImageHeader(image), header);
}

#else

TEST(RawWriteCrashTest, AcknowledgedWritesAndTheHeaderSurviveSigkillOfTheHostAtRandomMoments)
{
    GTEST_SKIP() << "libnbd is not installed (Debian package libnbd-dev; scripts/install-deps.sh installs it)";
}

#endif

}  // namespace
}  // namespace crashtest
