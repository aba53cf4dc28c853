// Sealed disks on storage with a volatile write cache, cut off as by a power loss at a random
// moment while writers rewrite, flush and read their regions: afterwards no sector fails its
// integrity check, and each holds the write a completed flush made durable or one written
// after it. The cut either drops every write not synced, or first lets a random half of the
// cached pages through, as a cache that wrote back some of them in no order would.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "fuse_disk_fixture.h"
#include "sector_stamp.h"
#include "wait_until.h"

namespace {

// Text of its parts, through a stream.
template <class... Parts>
std::string Text(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

using crashtest::ReadStamp;
using crashtest::StampId;
using crashtest::StampRead;
using crashtest::StampSector;

constexpr uint64_t kSectors = 4096;  // a 2 MiB volume
constexpr int64_t kVolumeBytes = kSectors * 512;
const uint32_t kDataOffset = static_cast<uint32_t>(veldra::SealedDataOffset(kSectors));
constexpr int kWriters = 4;
constexpr uint64_t kRegionSectors = kSectors / kWriters;
constexpr uint64_t kMaxWriteSectors = 24;

enum class Cut {
    DropAll,
    KeepSome
};

// The sealed algorithm (one per tag kind), the I/O method, the cache mode and the cut.
using Case = std::tuple<int32_t, Method, CacheMode, Cut>;

// What a sector may hold after the cut: the write that the writer's last completed flush found
// there, then every write sent over it since (its sequence numbers, oldest first).
struct SectorHistory {
    std::vector<uint64_t> candidates = {0};  // 0: the zeros it was filled with
};

class SealedPowerCutTest : public FuseDiskTest, public ::testing::WithParamInterface<Case> {
protected:
    const char* Program() const override { return VELDRA_VOLATILE_FS; }

    void SetUp() override
    {
        cacheMode_ = std::get<2>(GetParam());
        FuseDiskTest::SetUp();
    }

    NTSTATUS CreateSealed(char16_t letter, const std::string& image)
    {
        auto r = Request(letter, DosPath(image), kDataOffset + kVolumeBytes, kh_);
        uint32_t options = veldra::kCreateOptionFullSectorNumbers | veldra::kCreateOptionIntegrity |
                           (cacheMode_ == CacheMode::Writeback ? veldra::kCreateOptionCachedImage : 0);
        uint8_t record[veldra::kCreateRequestWithLayoutBytes];
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        std::memcpy(record + veldra::kCreateRequestWithOptionsBytes, &kDataOffset, sizeof kDataOffset);
        return Control(veldra::kIoctlCreate, record, sizeof record, 0).status;
    }
};

// One writer over its own region: writes of 1 to kMaxWriteSectors sectors at random places
// (so that sectors are rewritten often, before and after flushes), flushes and reads, until a
// request fails.
struct Writer {
    SealedPowerCutTest* test = nullptr;
    UcHandle disk = 0;
    const UserClient* client = nullptr;
    uint32_t id = 0;
    std::mt19937_64 random;
    std::vector<SectorHistory>* histories = nullptr;
    std::atomic<uint64_t>* done = nullptr;
    const std::atomic<bool>* cutStarted = nullptr;
    std::string readFault;

    void Run()
    {
        Bytes buffer(kMaxWriteSectors * 512);
        const uint64_t base = id * kRegionSectors;
        for (uint64_t sequence = 1;; ++sequence) {
            const uint64_t sectors = 1 + random() % kMaxWriteSectors;
            const uint64_t first = base + random() % (kRegionSectors - sectors + 1);
            const unsigned op = random() % 20;
            ULONG moved = 0;
            NTSTATUS status;
            if (op < 2) {
                status = UcFlush(*client, disk);
                if (NT_SUCCESS(status))
                    for (uint64_t s = base; s < base + kRegionSectors; ++s) {
                        auto& c = (*histories)[s].candidates;
                        c.erase(c.begin(), c.end() - 1);
                    }
            } else if (op < 4) {
                Bytes back(sectors * 512);
                status = UcRead(*client, disk, back.data(), static_cast<ULONG>(back.size()),
                                static_cast<int64_t>(first * 512), &moved);
                // Before the cut every sector reads back as the last write over it. A read that
                // ended after the cut began may already see what the cut dropped.
                const bool beforeCut = !cutStarted->load();
                for (uint64_t i = 0; beforeCut && NT_SUCCESS(status) && i < sectors && readFault.empty(); ++i) {
                    StampId found{};
                    ReadStamp(back.data() + i * 512, first + i, &found);
                    if (found.sequence != (*histories)[first + i].candidates.back())
                        readFault = Text("sector ", first + i, " read as write ", found.sequence);
                }
            } else {
                for (uint64_t i = 0; i < sectors; ++i) {
                    StampSector(buffer.data() + i * 512, {first + i, sequence, id});
                    (*histories)[first + i].candidates.push_back(sequence);
                }
                status = UcWrite(*client, disk, buffer.data(), static_cast<ULONG>(sectors * 512),
                                 static_cast<int64_t>(first * 512), &moved);
            }
            if (!NT_SUCCESS(status))
                return;
            done->fetch_add(1);
        }
    }
};

TEST_P(SealedPowerCutTest, NoSectorFailsItsCheckAndEachHoldsAnOldOrANewWrite)
{
    const auto [algorithm, method, cacheMode, cut] = GetParam();
    const uint64_t seed = std::random_device{}();
    std::printf("cut moment and pages kept from seed %" PRIu64 "\n", seed);
    SCOPED_TRACE(Text("seed ", seed));
    std::mt19937_64 random(seed);
    material_ = Material(algorithm, 71);
    material_.keyLength = korrin::kTweakedKeyLength + 1;
    kh_ = CreateKey(material_);
    const std::string image = MakeImage(kDataOffset + kVolumeBytes, "disk.img");
    ASSERT_EQ(chmod(image.c_str(), method == Method::ByHandle ? 0666 : 0600), 0);
    TestDisk d;
    d.letter = u'E';
    d.image = fs_.Path("disk.img");
    ASSERT_EQ(CreateSealed(d.letter, d.image), STATUS_SUCCESS);
    OpenAndExpectMethod(method, &d);
    // Every sector sealed once, as create does, and made durable.
    const Bytes zeros(kVolumeBytes, 0);
    ASSERT_EQ(WriteDisk(d.handle, zeros, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(UcFlush(app_, d.handle), STATUS_SUCCESS);

    std::vector<SectorHistory> histories(kSectors);
    std::atomic<uint64_t> done{0};
    std::atomic<bool> cutStarted{false};
    std::vector<Writer> writers(kWriters);
    std::vector<UserClient> clients;
    std::vector<UcHandle> handles;
    for (int w = 0; w < kWriters; ++w) {
        clients.push_back(Connect(Text("writer ", w).c_str()));
        handles.push_back(OpenDisk(d.letter, &clients.back()));
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        writers[w] = {this,  handles[w],  &clients[w], static_cast<uint32_t>(w), std::mt19937_64(random()), &histories,
                      &done, &cutStarted, {}};
        threads.emplace_back(&Writer::Run, &writers[w]);
    }
    const uint64_t moment = 40 + random() % 400;
    EXPECT_TRUE(WaitUntil([&] { return done.load() >= moment; }));
    cutStarted.store(true);
    ASSERT_TRUE(fs_.Command(cut == Cut::DropAll ? std::string("cut") : Text("cut-some ", random())));
    for (auto& t : threads)
        t.join();
    for (const Writer& w : writers)
        EXPECT_EQ(w.readFault, "");
    std::printf("%" PRIu64 " requests served before the cut\n", done.load());
    for (int w = 0; w < kWriters; ++w)
        UcClose(clients[w], handles[w]);
    TakeDown(d);

    // The backing file as the power cut left it, read through a disk of its own.
    TestDisk after;
    after.letter = u'F';
    after.image = image;
    ASSERT_EQ(CreateSealed(after.letter, image), STATUS_SUCCESS);
    after.handle = OpenDisk(after.letter);
    std::vector<std::string> faults;
    uint64_t newer = 0;
    for (uint64_t s = 0; s < kSectors; ++s) {
        Bytes sector(512);
        NTSTATUS status = ReadDisk(after.handle, &sector, static_cast<int64_t>(s * 512)).status;
        if (status != STATUS_SUCCESS) {
            faults.push_back(Text("sector ", s, " fails with ", std::hex, status));
            continue;
        }
        StampId found{};
        StampRead kind = ReadStamp(sector.data(), s, &found);
        const auto& c = histories[s].candidates;
        if (kind == StampRead::kDamaged || std::find(c.begin(), c.end(), found.sequence) == c.end())
            faults.push_back(Text("sector ", s, " holds write ", found.sequence, ", neither the flushed one (",
                                  c.front(), ") nor a later one"));
        newer += found.sequence != c.front();
    }
    std::printf("%" PRIu64 " sector(s) hold a write newer than their last flush\n", newer);
    std::string shown;
    for (size_t i = 0; i < faults.size() && i < 12; ++i)
        shown += Text("\n  ", faults[i]);
    EXPECT_TRUE(faults.empty()) << faults.size() << " sector(s) wrong:" << shown;
    TakeDown(after);
}

INSTANTIATE_TEST_SUITE_P(TagKindsMethodsCacheModesAndCuts, SealedPowerCutTest,
                         ::testing::Combine(::testing::Values(korrin::kAesXtsSealed, korrin::kAesXtsPolySealed),
                                            ::testing::Values(Method::ByHandle, Method::Direct),
                                            ::testing::Values(CacheMode::None, CacheMode::Writeback),
                                            ::testing::Values(Cut::DropAll, Cut::KeepSome)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param) == korrin::kAesXtsSealed ? "Blake2b_"
                                                                                                 : "PolyAes_") +
                                    (std::get<1>(info.param) == Method::ByHandle ? "ByHandle" : "Direct") + "_" +
                                    CacheModeName(std::get<2>(info.param)) +
                                    (std::get<3>(info.param) == Cut::DropAll ? "_DropAll" : "_KeepSome");
                         });

}  // namespace
