// Disks whose image lives on storage with a volatile write cache (volatile_fs, a FUSE file
// system that keeps writes in memory until the file is synced), cut off as by a power loss:
// every write acknowledged before a flush of the disk completed is in the image in its stored
// form and reads back right; writes after the last flush are each there whole or not at all.
#include <tuple>

#include "fuse_disk_fixture.h"

namespace {

constexpr int64_t kSize = 512 * 1024 + 512;
constexpr size_t kSector = 512;

using Case = std::tuple<Method, CacheMode>;

class PowerCutTest : public FuseDiskTest, public ::testing::WithParamInterface<Case> {
protected:
    const char* Program() const override { return VELDRA_VOLATILE_FS; }

    void SetUp() override
    {
        cacheMode_ = std::get<1>(GetParam());
        FuseDiskTest::SetUp();
    }

    Method method() const { return std::get<0>(GetParam()); }
};

struct Write {
    int64_t offset;
    size_t length;
    uint32_t seed;
};

// Applies the writes to a plaintext model of the volume.
void Apply(Bytes* volume, const std::vector<Write>& writes)
{
    for (const Write& w : writes) {
        Bytes data = RandomBytes(w.length, w.seed);
        std::copy(data.begin(), data.end(), volume->begin() + w.offset);
    }
}

TEST_P(PowerCutTest, EveryWriteAcknowledgedBeforeACompletedFlushSurvivesTheCut)
{
    material_ = Material(korrin::kAes, 71);
    kh_ = CreateKey(material_);
    std::string image;
    TestDisk d = MakeFuseDisk(method(), u'E', &image, kSize);
    Bytes header = Slice(ReadHostFile(image), 0, 512);

    // Flushed writes, then writes over some of them and into untouched space, not flushed.
    std::vector<Write> flushed = {{0, 65536, 1}, {131072, 4096, 2}, {200704, 100352, 3}, {65536, 512, 4}};
    std::vector<Write> unflushed = {{32768, 65536, 5}, {204800, 8192, 6}, {409600, 40960, 7}, {1024, 512, 8}};
    for (const Write& w : flushed)
        ASSERT_EQ(WriteDisk(d.handle, RandomBytes(w.length, w.seed), w.offset).status, STATUS_SUCCESS);
    ASSERT_EQ(UcFlush(app_, d.handle), STATUS_SUCCESS);
    for (const Write& w : unflushed)
        ASSERT_EQ(WriteDisk(d.handle, RandomBytes(w.length, w.seed), w.offset).status, STATUS_SUCCESS);

    Bytes durable(kSize - 512, 0);
    Apply(&durable, flushed);
    Bytes latest = durable;
    Apply(&latest, unflushed);
    Bytes seen(latest.size());
    ASSERT_EQ(ReadDisk(d.handle, &seen, 0).status, STATUS_SUCCESS);
    // Sectors that no write reached read as whatever the zeros of the fresh image decrypt to.
    for (const auto* writes : {&flushed, &unflushed})
        for (const Write& w : *writes)
            ASSERT_TRUE(Slice(seen, static_cast<size_t>(w.offset), w.length) ==
                        Slice(latest, static_cast<size_t>(w.offset), w.length))
                << "before the cut the disk reads every acknowledged write (at " << w.offset << ")";

    ASSERT_TRUE(fs_.Command("cut"));
    TakeDown(d);

    // The backing file after the cut: each sector holds what the flush made durable or, where
    // a later write reached it, that write whole; never anything else.
    Bytes after = ReadHostFile(image);
    ASSERT_EQ(after.size(), static_cast<size_t>(kSize));
    EXPECT_EQ(Slice(after, 0, 512), header);
    Bytes storedDurable = StoredForm(material_, durable);
    Bytes storedLatest = StoredForm(material_, latest);
    Bytes touched(durable.size(), 0);
    for (const Write& w : flushed)
        std::fill(touched.begin() + w.offset, touched.begin() + w.offset + static_cast<int64_t>(w.length), 1);
    size_t lost = 0;
    for (size_t s = 0; s < durable.size() / kSector; ++s) {
        SCOPED_TRACE("sector " + std::to_string(s));
        size_t at = s * kSector;
        Bytes got = Slice(after, 512 + at, kSector);
        // A sector no write reached before the flush still holds the zeros the image was made with.
        Bytes old = touched[at] ? Slice(storedDurable, at, kSector) : Bytes(kSector, 0);
        Bytes newest = Slice(storedLatest, at, kSector);
        if (old == newest) {
            EXPECT_EQ(got, old);
        } else {
            EXPECT_TRUE(got == old || got == newest);
            lost += got == old;
        }
    }
    EXPECT_GT(lost, 0u) << "the cut dropped the writes that no flush made durable";

    // The image, read back through a disk, gives the flushed plaintext wherever nothing later
    // was written.
    // Straight from the backing file now, past the file system that lost the cache.
    TestDisk again;
    again.letter = u'F';
    ASSERT_EQ(CreateDisk(again.letter, image, kSize, kh_), STATUS_SUCCESS);
    again.handle = OpenDisk(again.letter);
    Bytes back(durable.size());
    ASSERT_EQ(ReadDisk(again.handle, &back, 0).status, STATUS_SUCCESS);
    for (const Write& w : flushed) {
        for (int64_t at = w.offset; at < w.offset + static_cast<int64_t>(w.length); at += kSector) {
            bool overwritten = false;
            for (const Write& u : unflushed)
                overwritten |= at >= u.offset && at < u.offset + static_cast<int64_t>(u.length);
            if (overwritten)
                continue;
            EXPECT_TRUE(Slice(back, static_cast<size_t>(at), kSector) ==
                        Slice(durable, static_cast<size_t>(at), kSector))
                << "sector at " << at;
        }
    }
    TakeDown(again);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndCacheModes, PowerCutTest,
                         ::testing::Combine(::testing::Values(Method::ByHandle, Method::Direct),
                                            ::testing::Values(CacheMode::None, CacheMode::Writeback)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param) == Method::ByHandle ? "ByHandle" : "Direct") +
                                    "_" + CacheModeName(std::get<1>(info.param));
                         });

}  // namespace
