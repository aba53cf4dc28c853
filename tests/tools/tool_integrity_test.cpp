// Images made with create --integrity (the tag kind of new images), or with the cipher of the
// first tag kind named, served over NBD: a sector whose data, tag or counter was
// changed in the image, or that was moved, reads as EIO and nothing else, the host's log names
// it, `check --integrity` lists it offline, and the sectors beside it still read back.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#ifdef TOOL_TEST_LIBNBD
#include <libnbd.h>
#endif

#include "korrin/protocol.h"
#include "serve_fixture.h"
#include "veldra_disk/protocol.h"

namespace {

constexpr uint64_t kSectors = 2048;  // --size 1M
// Where the data of sector 0 starts in the image file. It depends on the number of sectors, so Get
// and Put fit only images made with a 1M volume.
const int64_t kDataOffset = static_cast<int64_t>(veldra::SealedDataOffset(kSectors));

// One sector as it lies in the image file: its 512 stored bytes and its pair of slots, each with a
// tag and a counter.
struct Stored {
    Bytes data = Bytes(512);
    korrin::SectorSlots slots{};
};

// The file offset of a sector's slot pair: the whole tag blocks before it, then the pairs before
// it in its own block. The step from block to block is kTagBlockBytes, so bytes that the pairs
// leave unused at a block's end are skipped.
int64_t SlotsAt(uint64_t sector)
{
    return veldra::kTagAreaOffset +
           static_cast<int64_t>(sector / veldra::kSectorsPerTagBlock) * veldra::kTagBlockBytes +
           static_cast<int64_t>(sector % veldra::kSectorsPerTagBlock) * veldra::kSlotPairBytes;
}

// Reads the image file directly, not through the host, so the disk must be unmounted first. A
// failed open shows up as a failed pread on descriptor -1.
Stored Get(const std::string& image, uint64_t sector)
{
    Stored s;
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data.data(), 512, kDataOffset + static_cast<int64_t>(sector) * 512), 512);
    EXPECT_EQ(pread(fd, &s.slots, sizeof s.slots, SlotsAt(sector)), static_cast<ssize_t>(sizeof s.slots));
    close(fd);
    return s;
}

// Overwrites the data and both slots in place, leaving the rest of the image as it was. Given
// another sector's Stored, it moves that sector complete with its tags.
void Put(const std::string& image, uint64_t sector, const Stored& s)
{
    int fd = open(image.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, s.data.data(), 512, kDataOffset + static_cast<int64_t>(sector) * 512), 512);
    EXPECT_EQ(pwrite(fd, &s.slots, sizeof s.slots, SlotsAt(sector)), static_cast<ssize_t>(sizeof s.slots));
    close(fd);
}

// The comparison serves as the index: counters 5 and 6 give slot 1, while 6 and 5, or a tie, give
// slot 0. The reference points into s, so a change reaches the image only through a later Put.
korrin::SectorSeal& Newer(Stored& s) { return s.slots.Slot[s.slots.Slot[1].Counter > s.slots.Slot[0].Counter]; }

struct Tamper {
    const char* name;
    // Must lie in sectors 8 to 15, the range that the test reads over NBD, and be the lowest
    // failing one, since check has to print it first.
    uint64_t failing;  // the first sector that fails
    int failures;      // sectors that fail
    std::function<void(const std::string&)> apply;
};

void PrintTo(const Tamper& t, std::ostream* out) { *out << t.name; }

// Every entry spoils sector 9 and leaves sectors 16 to 23 alone, because the test reads those back
// as intact neighbours. The last entry fails one sector only, as its source, 1500, stays
// untouched.
const Tamper kTampers[] = {
    {"DataByte", 9, 1,
     [](const std::string& image) {
         Stored s = Get(image, 9);
         s.data[511] ^= 0x40;
         Put(image, 9, s);
     }},
    {"Tag", 9, 1,
     [](const std::string& image) {
         Stored s = Get(image, 9);
         // The slot with the higher counter is the one changed. The other still holds a real tag,
         // and the sector must fail all the same.
         Newer(s).Tag[15] ^= 0x01;
         Put(image, 9, s);
     }},
    {"Counter", 9, 1,
     [](const std::string& image) {
         Stored s = Get(image, 9);
         // Adding keeps this slot the newer of the two: counters 1 and 2 become 1 and 4.
         Newer(s).Counter += 2;
         Put(image, 9, s);
     }},
    {"SwappedWithAnother", 9, 2,
     [](const std::string& image) {
         // Both sectors are read before either is written, or the second would be a copy of the
         // first. Each keeps its own data and tags together, so only the place is wrong, and both
         // 9 and 100 fail.
         Stored a = Get(image, 9), b = Get(image, 100);
         Put(image, 9, b);
         Put(image, 100, a);
     }},
    {"CopiedFromAnotherPlace", 9, 1, [](const std::string& image) { Put(image, 9, Get(image, 1500)); }},
};

// How an image of each tag kind is made.
struct Kind {
    const char* name;
    std::vector<std::string> createArgs;
    const char* shownCipher;  // as info shows it
};

void PrintTo(const Kind& k, std::ostream* out) { *out << k.name; }

// The cipher shown by info is checked against shownCipher, so a change in what plain --integrity
// creates fails the test instead of quietly testing another tag kind.
const Kind kKinds[] = {
    {"Blake2b", {"--cipher", "aes-xts+integrity"}, "aes-xts+integrity (algorithm 32)"},
    {"PolyAes", {"--integrity"}, "aes-xts+integrity-v2 (algorithm 34)"},
};

// ServeTest already brings the gtest base class, so only the parameter interface is added here.
class IntegrityServeTest : public ServeTest, public ::testing::WithParamInterface<std::tuple<Tamper, Kind>> {};

#ifdef TOOL_TEST_LIBNBD

TEST_P(IntegrityServeTest, TheChangedSectorReadsAsEioAndCheckListsIt)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    const auto& [tamper, kind] = GetParam();
    StartHost();
    const std::string image = Image("sealed.img");
    RunResult made = Tool(
        With(With({"create", image, "--size", "1M", "--progress=none", "--passphrase-file", pass_}, kind.createArgs),
             kFastKdf));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult info = Tool({"info", image});
    EXPECT_NE(info.out.find(kind.shownCipher), std::string::npos) << info.out;
    Mount(image, "E");
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    // Written twice, so that both slots of each sector hold a real write's tag.
    Bytes data = Pattern(kSectors * 512, 3);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    // data keeps this second pattern, which the read of the neighbouring sectors is compared with
    // at the end.
    data = Pattern(kSectors * 512, 4);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(nbd, 0), 0) << nbd_get_error();
    nbd_close(nbd);
    // Serving ends before the unmount, and the unmount comes before the image file is checked and
    // changed directly.
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    Unmount("E");
    // A clean result here ties the failures found below to the tampering.
    RunResult clean = Tool({"check", "--integrity", image, "--passphrase-file", pass_});
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;

    tamper.apply(image);
    std::ostringstream line;
    line << "sector " << tamper.failing << " fails its integrity check\n";
    RunResult checked = Tool({"check", "--integrity", image, "--passphrase-file", pass_});
    EXPECT_EQ(checked.exitCode, 1);
    // The output has to begin with this line; for the swapped pair, sector 100 may only come after
    // it.
    EXPECT_EQ(checked.out.rfind(line.str(), 0), 0u) << checked.out;
    std::ostringstream summary;
    summary << tamper.failures << " of 2048 sectors";
    EXPECT_NE(checked.out.find(summary.str()), std::string::npos) << checked.out;

    Mount(image, "E");
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    // The buffer of a read is left as it was unless data arrive for it.
    ASSERT_EQ(nbd_set_pread_initialize(nbd, false), 0);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    // Sectors 8 to 15.
    Bytes back(4096, 0xEE);
    // Offset 4096 is sector 8 and the length covers eight sectors, so the single bad sector 9 must
    // fail the whole read.
    EXPECT_EQ(nbd_pread(nbd, back.data(), back.size(), 4096, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EIO) << nbd_get_error();
    EXPECT_EQ(back, Bytes(4096, 0xEE)) << "a failing read returned data";
    Bytes beside(4096);
    // Offset 8192 is sector 16, the first one after the range that failed.
    EXPECT_EQ(nbd_pread(nbd, beside.data(), beside.size(), 8192, 0), 0) << nbd_get_error();
    EXPECT_TRUE(beside == Bytes(data.begin() + 8192, data.begin() + 8192 + 4096));
    nbd_close(nbd);
    StopServe();
    std::ostringstream logged;
    logged << "Veldra: sector " << tamper.failing << " of ";
    EXPECT_NE(ReadText(log_).find(logged.str()), std::string::npos) << ReadText(log_);
}

// A sealed disk holds what is written until a flush; a host stopped by SIGTERM with writes
// held and no flush sent writes them back as it unmounts, and the image checks clean.
TEST_F(ServeTest, WritesASealedDiskHeldWithoutAFlushReachTheImageWhenTheHostStops)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    const std::string image = Image("sealed.img");
    RunResult made = Tool(With(
        {"create", image, "--size", "1M", "--progress=none", "--passphrase-file", pass_, "--integrity"}, kFastKdf));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Mount(image, "E");
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    nbd_handle* nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    const Bytes data = Pattern(kSectors * 512, 5);
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    // No flush is sent before closing, as that is the case under test.
    nbd_close(nbd);
    StopServe();
    // The disk is still mounted: an Unmount before this would take the write-back out of the
    // host's own stop.
    EXPECT_EQ(StopHost(), 0);
    StartHost();
    RunResult clean = Tool({"check", "--integrity", image, "--passphrase-file", pass_});
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    Mount(image, "E");
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_uri(nbd, Uri('E').c_str()), 0) << nbd_get_error();
    Bytes back(data.size());
    EXPECT_EQ(nbd_pread(nbd, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    // A clean check shows only that data and tags agree, which sectors never written could also
    // do. Comparing the contents shows that the writes arrived.
    EXPECT_TRUE(back == data);
    nbd_close(nbd);
    StopServe();
}

#else

// Keeps the test defined without libnbd, so that the instantiation below still has a test to act
// on and each case reports as skipped.
TEST_P(IntegrityServeTest, TheChangedSectorReadsAsEioAndCheckListsIt)
{
    GTEST_SKIP() << "libnbd is not installed (Debian package libnbd-dev; scripts/install-deps.sh installs it)";
}

#endif

// Five tampers with two kinds make ten tests, named like DataByte_Blake2b. The names must stay
// unique and free of characters that gtest does not accept.
INSTANTIATE_TEST_SUITE_P(TampersAndKinds, IntegrityServeTest,
                         ::testing::Combine(::testing::ValuesIn(kTampers), ::testing::ValuesIn(kKinds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The one-line refusals of --integrity where it cannot be had.
TEST_F(ServeTest, IntegrityIsRefusedInOneLineWhereItCannotBeHad)
{
    StartHost();
    struct Case {
        // Only what differs between cases; the loop appends the passphrase file and the fast key
        // derivation options.
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"create", Image("a.img"), "--size", "1M", "--integrity", "--cipher", "aes"},
         "--integrity needs --cipher aes-xts or twofish-xts"},
        {{"create", Image("b.img"), "--size", "50G", "--integrity"}, "--integrity volumes are at most 43 GiB"},
    };
    for (const Case& c : cases) {
        RunResult r = Tool(With(With(c.args, {"--passphrase-file", pass_}), kFastKdf));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline means that the refusal is a single line, with no usage text after
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    Create(Image("plain.img"), "aes-xts", "1M");
    // An image without tags gives exit code 2, apart from the 1 that check returns when sectors
    // fail.
    RunResult plain = Tool({"check", "--integrity", Image("plain.img"), "--passphrase-file", pass_});
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_NE(plain.err.find("has no integrity tags"), std::string::npos) << plain.err;
    RunResult sealed = Tool(
        With({"create", Image("s.img"), "--size", "256K", "--integrity", "--progress=none", "--passphrase-file", pass_},
             kFastKdf));
    ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
    // Without --no-integrity the conversion must be refused, so tags are not lost unasked.
    RunResult convert = Tool({"reencrypt", Image("s.img"), "--passphrase-file", pass_});
    EXPECT_EQ(convert.exitCode, 2);
    EXPECT_NE(convert.err.find("drops its integrity tags: give --no-integrity"), std::string::npos) << convert.err;
}

}  // namespace
