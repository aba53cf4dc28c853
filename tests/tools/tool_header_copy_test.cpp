// The header's second copy after the volume: every header verb keeps both copies equal (and the
// volume where it was); check reports a damaged copy and repair restores it from the other.
#include <nlohmann/json.hpp>

#include "image_format/image_header.h"
#include "tool_process.h"

namespace {

// The literals join at compile time, so VELDRA_SOURCE_DIR must be a string literal. Make copies
// this file and the verbs run on the copy, which keeps the checked-in fixture unchanged between
// runs.
const char* const kVersion1Fixture = VELDRA_SOURCE_DIR "/tests/tools/fixtures/version1-aes.img";
constexpr char kFixturePassphrase[] = "fixture passphrase";

enum class Start {
    Fresh,        // made by create
    Version1,     // the version-1 fixture, made before version 2
    WithoutCopy,  // a version-2 header made before images held a second copy
};

// One row of the verb table. The words in prepare and verb are not final arguments: Args replaces
// IMAGE, PASS, OTHER, FIXTURE and BACKUP with real paths when the test runs, because those paths
// do not exist yet when the table is built.
struct VerbCase {
    const char* name;
    Start start;
    std::vector<std::string> prepare;  // a verb run first, IMAGE for the image
    std::vector<std::string> verb;     // the verb under test
    // In bytes, without header and copy: the test expects a file of exactly volume_offset + volume
    // + 1024 bytes.
    int64_t volume;                    // the volume's size afterwards
    // False for the shrink, which cuts that sector off, and for reencrypt, which rewrites the
    // volume's bytes.
    bool keepsLastSector;              // the volume's last sector reads the same afterwards
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in a
// failure instead of its raw bytes.
void PrintTo(const VerbCase& c, std::ostream* os) { *os << c.name; }

class HeaderCopyTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        image_ = Image("disk.img");
        other_ = dir_ + "/pass-other";
        fixturePass_ = dir_ + "/pass-fixture";
        WriteFileBytes(other_, Bytes{'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', '2'});
        // The array counts its terminating NUL, so sizeof is 19 and the file gets the 18
        // characters of the passphrase. A NUL in the file would make it a different secret.
        WriteFileBytes(fixturePass_, Bytes(kFixturePassphrase, kFixturePassphrase + sizeof kFixturePassphrase - 1));
    }

    // Puts an image in the wanted starting state at image_. Fresh and WithoutCopy images open with
    // pass_, the fixture with fixturePass_. It returns void because the ASSERT macros can only be
    // used in such functions.
    void Make(Start start)
    {
        if (start == Start::Fresh) {
            RunResult r = Tool(With({"create", image_, "--size", "256K", "--passphrase-file", pass_}, kFastKdf));
            ASSERT_EQ(r.exitCode, 0) << r.err;
        } else if (start == Start::Version1) {
            // copy_file without options throws when the target exists, so image_ must not be there
            // yet.
            std::filesystem::copy_file(kVersion1Fixture, image_);
            // The copy can take over the fixture's mode, and a read-only checkout would then leave
            // an image that upgrade may not write. The mode is replaced by 0600, not added to.
            std::filesystem::permissions(image_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            using namespace veldractl;
            uint8_t header[kHeaderSize], plain[kHeaderSize];
            MasterSecret master;
            // Must stay the same secret that pass_ holds, since the tests open this image with the
            // PASS file.
            const char secret[] = "secret 1";
            ASSERT_EQ(CreateImageHeader({secret, sizeof secret - 1, SlotKind::Passphrase}, 2, MinimumKdfParameters(),
                                        "old", header, &master),
                      HeaderStatus::Ok);
            // The header just created is rewritten into plain with the second copy switched off.
            // That needs the master secret which CreateImageHeader returned, so the two calls
            // cannot change places.
            ASSERT_EQ(SetHeaderCopy(header, master, false, plain), HeaderStatus::Ok);
            // Header sector plus a zeroed 256K volume, 262656 bytes, without the 1024 bytes that
            // an image with a copy has at its end.
            Bytes file(512 + 256 * 1024, 0);
            std::copy(plain, plain + kHeaderSize, file.begin());
            WriteFileBytes(image_, file);
        }
    }

    // Replaces whole words only: "IMAGE" becomes the path in image_, while "--slot" or "new label"
    // pass through as they are. BACKUP gives the same path on each call, so a header-backup in
    // prepare and the header-restore under test meet at one file.
    std::vector<std::string> Args(const std::vector<std::string>& args) const
    {
        std::vector<std::string> out;
        for (const std::string& a : args)
            out.push_back(a == "IMAGE"     ? image_
                          : a == "PASS"    ? pass_
                          : a == "OTHER"   ? other_
                          : a == "FIXTURE" ? fixturePass_
                          : a == "BACKUP"  ? dir_ + "/backup.hdr"
                                           : a);
        return out;
    }

    // other_ serves both as the new passphrase that a verb sets and as a wrong one for an image
    // made with pass_.
    std::string image_, other_, fixturePass_;
};

class HeaderVerbTest : public HeaderCopyTest, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(HeaderVerbTest, LeavesBothCopiesEqualAfterTheVolume)
{
    const VerbCase& c = GetParam();
    StartHost();
    Make(c.start);
    // A mark in the volume's last sector: a copy written over the volume would show there.
    Bytes file = ReadFileBytes(image_);
    // The offset of the volume's last sector, counted from the end of the file because the tail
    // depends on the start state. WithoutCopy has 262656 bytes and no copy: 262656 - 512 = 262144.
    // An image with a copy has 1024 more bytes to step back over, a zero sector and the copy
    // itself.
    const size_t lastSector = file.size() - 512 - (HasHeaderCopy(file) ? 1024 : 0);
    const Bytes mark = Pattern(512, 7);
    std::copy(mark.begin(), mark.end(), file.begin() + static_cast<std::ptrdiff_t>(lastSector));
    // The mark goes straight into the image file and not through a mount, so it can be compared
    // later as raw bytes without any decryption.
    WriteFileBytes(image_, file);
    if (!c.prepare.empty()) {
        RunResult r = Tool(Args(c.prepare));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    RunResult r = Tool(Args(c.verb));
    ASSERT_EQ(r.exitCode, 0) << r.err;

    Bytes after = ReadFileBytes(image_);
    ASSERT_TRUE(HasHeaderCopy(after));
    nlohmann::json info = nlohmann::json::parse(Tool({"info", image_, "--json"}).out);
    const int64_t offset = info["volume_offset"].get<int64_t>();
    // The size must match exactly: a verb that left an old copy behind after growing, or cut too
    // much when shrinking, fails here. The offset is taken from info, so the sum holds for images
    // whose volume starts elsewhere.
    ASSERT_EQ(after.size(), static_cast<size_t>(offset + c.volume + 1024));
    EXPECT_TRUE(std::all_of(after.end() - 1024, after.end() - 512, [](uint8_t b) { return b == 0; }))
        << "the sector between the volume and the copy";
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, after.end() - 512)) << "the copies differ";
    // The mark is sought at its old offset, which also holds after a grow, as the volume's start
    // stays in place. After the shrink that offset must not be read: the mark began 261632 bytes
    // into the volume, but the file now ends 132096 bytes after the volume's start.
    if (c.keepsLastSector) {
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), after.begin() + static_cast<std::ptrdiff_t>(lastSector)));
    }
    RunResult check = Tool({"check", image_});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_TRUE(Contains(check.out, "both copies of the header are intact")) << check.out;
    EXPECT_EQ(info["volume_size"].get<int64_t>(), c.volume);
    EXPECT_TRUE(info["header_copy"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(image_ + ".header-journal"));
}

constexpr int64_t k256K = 256 * 1024;
const std::vector<std::string> kPass = {"--passphrase-file", "PASS"};

// The Create row runs just info, so what it checks is the image as create wrote it. RemoveKey
// first adds a second key, so that slot 1 has something to remove. The names become part of the
// test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryHeaderVerb, HeaderVerbTest,
    ::testing::Values(
        VerbCase{"Create", Start::Fresh, {}, {"info", "IMAGE"}, k256K, true},
        VerbCase{
            "Passwd",
            Start::Fresh,
            {},
            With({"passwd", "IMAGE", "--passphrase-file", "PASS", "--new-passphrase-file", "OTHER", "--force-password"},
                 kFastKdf),
            k256K,
            true},
        VerbCase{"AddKey",
                 Start::Fresh,
                 {},
                 With({"add-key", "IMAGE", "--passphrase-file", "PASS", "--new-passphrase-file", "OTHER"}, kFastKdf),
                 k256K,
                 true},
        VerbCase{"RemoveKey",
                 Start::Fresh,
                 With({"add-key", "IMAGE", "--passphrase-file", "PASS", "--new-passphrase-file", "OTHER"}, kFastKdf),
                 {"remove-key", "IMAGE", "--slot", "1", "--passphrase-file", "PASS"},
                 k256K,
                 true},
        VerbCase{
            "Relabel", Start::Fresh, {}, {"relabel", "IMAGE", "new label", "--passphrase-file", "PASS"}, k256K, true},
        VerbCase{
            "UpgradeVersion1", Start::Version1, {}, {"upgrade", "IMAGE", "--passphrase-file", "FIXTURE"}, 65536, true},
        VerbCase{"UpgradeWithoutCopy",
                 Start::WithoutCopy,
                 {},
                 {"upgrade", "IMAGE", "--passphrase-file", "PASS"},
                 k256K,
                 true},
        VerbCase{"ResizeGrow", Start::Fresh, {}, {"resize", "IMAGE", "--size", "512K"}, 2 * k256K, true},
        VerbCase{"ResizeGrowFilled",
                 Start::Fresh,
                 {},
                 {"resize", "IMAGE", "--size", "384K", "--fill", "--progress", "none"},
                 384 * 1024,
                 true},
        VerbCase{"ResizeShrink", Start::Fresh, {}, {"resize", "IMAGE", "--size", "128K", "--force"}, k256K / 2, false},
        VerbCase{"Reencrypt",
                 Start::Fresh,
                 {},
                 {"reencrypt", "IMAGE", "--cipher", "twofish", "--passphrase-file", "PASS", "--progress", "none"},
                 k256K,
                 false},
        VerbCase{"HeaderRestore",
                 Start::Fresh,
                 {"header-backup", "IMAGE", "BACKUP"},
                 {"header-restore", "IMAGE", "BACKUP", "--yes", "--passphrase-file", "PASS"},
                 k256K,
                 true}),
    [](const ::testing::TestParamInfo<VerbCase>& info) { return std::string(info.param.name); });

// Damage to either copy: check names it (exit 1), repair writes it again from the other when a
// secret opens that one, and a second repair has nothing to do.
struct DamageCase {
    const char* name;
    bool first;   // the first copy is damaged, else the second
    bool zeroed;  // all 512 bytes zeroed, else one byte of slot 0 changed
    // Part of the line check prints. A zeroed copy is named by its place. With one changed byte
    // the text says just that the two differ, and it is repair, given a secret, that names the
    // copy it restored.
    const char* found;
    const char* restored;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageTest : public HeaderCopyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, IsReportedAndRepairedFromTheOtherCopy)
{
    const DamageCase& c = GetParam();
    StartHost();
    Make(Start::Fresh);
    // Kept as the yardstick: repair has to bring back this very file, volume included, not merely
    // a header that opens.
    const Bytes intact = ReadFileBytes(image_);
    Bytes damaged = intact;
    const size_t at = c.first ? 0 : damaged.size() - 512;
    // Flipping a bit changes the byte whatever its value was, whereas storing a constant could by
    // chance leave it as it is.
    if (c.zeroed)
        std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                  damaged.begin() + static_cast<std::ptrdiff_t>(at + 512), 0);
    else
        damaged[at + 80] ^= 0x40;
    WriteFileBytes(image_, damaged);

    RunResult check = Tool({"check", image_});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(Contains(check.out, c.found)) << check.out;
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
    EXPECT_EQ(ReadFileBytes(image_), damaged) << "check writes nothing";

    // The wrong secret has to be tried while the image is still damaged; after the successful
    // repair below there would be nothing left to refuse.
    RunResult wrong = Tool({"repair", image_, "--passphrase-file", other_});
    EXPECT_EQ(wrong.exitCode, 3) << wrong.err;
    EXPECT_EQ(ReadFileBytes(image_), damaged);

    RunResult repaired = Tool({"repair", image_, "--passphrase-file", pass_});
    ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_TRUE(Contains(repaired.out, c.restored)) << repaired.out;
    EXPECT_EQ(ReadFileBytes(image_), intact);
    EXPECT_EQ(Tool({"check", image_}).exitCode, 0);
    RunResult again = Tool({"repair", image_, "--passphrase-file", pass_});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(Contains(again.out, "nothing to repair")) << again.out;
    // Goes beyond comparing bytes: the host started above must accept the repaired image.
    Mount(image_, "R");
    Unmount("R");
}

INSTANTIATE_TEST_SUITE_P(
    EitherCopy, DamageTest,
    ::testing::Values(
        DamageCase{"FirstZeroed", true, true, "first copy of the header (offset 0) is damaged",
                   "restored the first copy"},
        DamageCase{"SecondZeroed", false, true, "second copy of the header (its last 512 bytes) is damaged",
                   "restored the second copy"},
        DamageCase{"FirstChanged", true, false, "two copies of the header differ", "restored the first copy"},
        DamageCase{"SecondChanged", false, false, "two copies of the header differ", "restored the second copy"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(HeaderCopyTest, BothCopiesDamagedOrOfAnotherImageAreRefusedAndNothingIsWritten)
{
    Make(Start::Fresh);
    Bytes file = ReadFileBytes(image_);
    // The copies are spoiled in different ways, one with zeros and one with 0xEE, so they neither
    // read as headers nor equal each other.
    std::fill(file.begin(), file.begin() + 512, 0);
    std::fill(file.end() - 512, file.end(), 0xEE);
    WriteFileBytes(image_, file);
    RunResult check = Tool({"check", image_});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(Contains(check.out, "both copies of the header are damaged")) << check.out;
    // The passphrase is the right one, so exit code 1 and not 3 shows that the damage is the
    // reason for refusing.
    RunResult repair = Tool({"repair", image_, "--passphrase-file", pass_});
    EXPECT_EQ(repair.exitCode, 1);
    EXPECT_TRUE(Contains(repair.err, "both copies of the header are damaged")) << repair.err;
    EXPECT_EQ(std::count(repair.err.begin(), repair.err.end(), '\n'), 1) << repair.err;
    EXPECT_EQ(ReadFileBytes(image_), file);

    // A first copy that is another image's header (its ID differs) is not overwritten.
    std::filesystem::remove(image_);
    Make(Start::Fresh);
    Bytes mine = ReadFileBytes(image_);
    const std::string otherImage = Image("other.img");
    // Both images get the same passphrase, so the secret cannot tell them apart and the refusal
    // has to rest on the image ID.
    ASSERT_EQ(Tool(With({"create", otherImage, "--size", "64K", "--passphrase-file", pass_}, kFastKdf)).exitCode, 0);
    Bytes theirs = ReadFileBytes(otherImage);
    // Just the first 512 bytes are replaced. The second copy at the end is still this image's own
    // and intact, so without the ID check repair would have a good source to write from.
    std::copy(theirs.begin(), theirs.begin() + 512, mine.begin());
    mine[100] ^= 1;  // and damaged, so that it does not read as a header
    mine[11] = 0x7F;
    WriteFileBytes(image_, mine);
    RunResult foreign = Tool({"repair", image_, "--passphrase-file", pass_});
    EXPECT_EQ(foreign.exitCode, 1) << foreign.out;
    EXPECT_TRUE(Contains(foreign.err, "different image IDs")) << foreign.err;
    EXPECT_EQ(ReadFileBytes(image_), mine);
}

// A backup made before the image had its second copy, written back: the copy goes, the volume
// stays; upgrade adds it again.
TEST_F(HeaderCopyTest, RestoringABackupWithoutTheCopyDropsItAndKeepsTheVolume)
{
    Make(Start::WithoutCopy);
    // 256K fills the volume exactly, from offset 512 to the end of the file, so any byte moved or
    // overwritten later shows up.
    Bytes volume = Pattern(256 * 1024, 11);
    Bytes file = ReadFileBytes(image_);
    std::copy(volume.begin(), volume.end(), file.begin() + 512);
    WriteFileBytes(image_, file);
    const std::string backup = dir_ + "/old.hdr";
    // The backup must be taken before upgrade, since afterwards the header would already be one
    // with a second copy.
    ASSERT_EQ(Tool({"header-backup", image_, backup}).exitCode, 0);
    ASSERT_EQ(Tool({"upgrade", image_, "--passphrase-file", pass_}).exitCode, 0);
    // Upgrade appends a zero sector and the copy, so the file grows from 262656 to 263680 bytes.
    ASSERT_EQ(ReadFileBytes(image_).size(), file.size() + 1024);

    RunResult restored = Tool({"header-restore", image_, backup, "--yes", "--passphrase-file", pass_});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    // Equality of the whole file covers three things at once: the old header is back, the 1024
    // bytes at the end are gone and the volume is unchanged.
    EXPECT_EQ(ReadFileBytes(image_), file);
    RunResult check = Tool({"check", image_});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_TRUE(Contains(check.out, "no second copy")) << check.out;
    ASSERT_EQ(Tool({"upgrade", image_, "--passphrase-file", pass_}).exitCode, 0);
    Bytes again = ReadFileBytes(image_);
    ASSERT_TRUE(HasHeaderCopy(again));
    // Here just the volume is compared, as the header and the length rightly differ from the first
    // file once the copy is added again.
    EXPECT_TRUE(std::equal(volume.begin(), volume.end(), again.begin() + 512));
}

TEST_F(HeaderCopyTest, AnImageWithOneCopyChecksWellAndTheVerbsRefuseCleanly)
{
    // An image with a single copy is not damage: check exits with 0 and merely mentions upgrade.
    Make(Start::Version1);
    RunResult check = Tool({"check", image_});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_TRUE(Contains(check.out, "no second copy (veldractl upgrade adds one)")) << check.out;
    RunResult missing = Tool({"check", Image("none.img")});
    EXPECT_EQ(missing.exitCode, 7);
    EXPECT_TRUE(Contains(missing.err, "does not exist")) << missing.err;
    // The passphrase file exists, so the 7 can only come from the missing image, the same code
    // check gives for it.
    EXPECT_EQ(Tool({"repair", Image("none.img"), "--passphrase-file", pass_}).exitCode, 7);
}

}  // namespace
