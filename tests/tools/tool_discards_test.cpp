// Discards through NBD, with the installed tool, host and plugin: a disk mounted with
// --allow-discards takes trims that punch holes in its image (fewer allocated blocks, holes in
// nbdinfo --map) and keep the sectors outside whole image blocks; trims and writes from several
// connections land in the order they were acknowledged; a disk mounted without the option
// advertises no trim and a trim sent anyway changes nothing; a read-only export gives each
// writing request EPERM; and a 1 GiB export without the blocksize filter is zeroed and trimmed
// whole, one request each.
#include <fcntl.h>
#include <libnbd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "file_bytes.h"
#include "serve_fixture.h"

namespace {

Bytes FileBytes(const std::string& path) { return ReadWholeFile(path); }

int64_t AllocatedBytes(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<int64_t>(st.st_blocks) * 512;
}

struct Nbd {
    nbd_handle* h = nbd_create();
    ~Nbd() { nbd_close(h); }
};

class DiscardsTest : public ServeTest {
protected:
    void MountWith(const std::string& image, const char* letter, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"mount", image, letter, "--passphrase-file", pass_};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = Tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // nbdinfo --map of the export: each extent's offset, length and type (bit 0 hole, bit 1 zero).
    nlohmann::json Map(char letter)
    {
        std::string command = "nbdinfo --map --json '";
        command += Uri(letter);
        command += "'";
        RunResult r = Shell(command);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
    }

    // Whether the map reports [from, to) of the volume as hole throughout; no extent says zero.
    static bool MapsAsHole(const nlohmann::json& map, uint64_t from, uint64_t to)
    {
        uint64_t covered = 0;
        for (const auto& e : map) {
            uint64_t at = e["offset"].get<uint64_t>(), end = at + e["length"].get<uint64_t>();
            int type = e["type"].get<int>();
            EXPECT_EQ(type & 2, 0) << "a hole decrypts to noise, not zeros: " << e.dump();
            if (end <= from || at >= to)
                continue;
            if (!(type & 1))
                return false;
            covered += std::min(end, to) - std::max(at, from);
        }
        return covered == to - from;
    }
};

struct LayoutCase {
    const char* name;
    const char* cipher;
    uint64_t dataOffset;  // where create puts the volume for the cipher
};

const LayoutCase kLayouts[] = {
    {"Aes", "aes", 512},
    {"AesXts", "aes-xts", 4096},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class DiscardLayoutTest : public DiscardsTest, public ::testing::WithParamInterface<LayoutCase> {};

// A trim that starts and ends inside image blocks: the blocks wholly inside become holes (the
// image's allocation shrinks by them, the map shows them), the sectors before and after them
// read back as written, and a later write there reads back whole.
TEST_P(DiscardLayoutTest, ATrimPunchesHolesAndKeepsTheSectorsOutsideWholeBlocks)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    const LayoutCase& c = GetParam();
    StartHost();
    std::string image = Image("e.img");
    Create(image, c.cipher, "4M");
    MountWith(image, "E", {"--allow-discards"});
    nlohmann::json listed = nlohmann::json::parse(Tool({"list", "--json"}).out);
    EXPECT_EQ(listed[0]["discards"], true) << listed.dump();
    ASSERT_GT(StartServe({"--letter", "E"}), 0);
    Nbd n;
    ASSERT_EQ(nbd_connect_uri(n.h, Uri('E').c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_can_trim(n.h), 1);
    constexpr uint64_t kWritten = 2 << 20;
    Bytes data = Pattern(kWritten, 7);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    int64_t before = AllocatedBytes(image);

    // Whole sectors, neither end on an image block's edge.
    constexpr uint64_t kStart = 40 * 4096 + 1536, kLength = (1 << 20) + 1024;
    ASSERT_EQ(nbd_trim(n.h, kLength, kStart, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    uint64_t from = (kStart + c.dataOffset + 4095) / 4096 * 4096 - c.dataOffset;
    uint64_t to = (kStart + kLength + c.dataOffset) / 4096 * 4096 - c.dataOffset;
    ASSERT_LT(kStart, from);
    ASSERT_LT(to, kStart + kLength);
    // Less by the blocks given back, give or take a block of the file system's own records.
    EXPECT_LE(AllocatedBytes(image), before - static_cast<int64_t>(to - from) + 4096);
    EXPECT_TRUE(MapsAsHole(Map('E'), from, to)) << Map('E').dump();
    EXPECT_FALSE(MapsAsHole(Map('E'), 0, from)) << "written sectors before the hole are data";

    Bytes back(kWritten);
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + from, data.begin())) << "the sectors before the hole";
    EXPECT_TRUE(std::equal(back.begin() + to, back.end(), data.begin() + to)) << "the sectors after the hole";
    EXPECT_FALSE(std::equal(back.begin() + from, back.begin() + to, data.begin() + from));
    Bytes again = Pattern(8192, 8);
    ASSERT_EQ(nbd_pwrite(n.h, again.data(), again.size(), from, 0), 0) << nbd_get_error();
    Bytes reread(8192);
    ASSERT_EQ(nbd_pread(n.h, reread.data(), reread.size(), from, 0), 0) << nbd_get_error();
    EXPECT_EQ(reread, again);
    nbd_shutdown(n.h, 0);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    Unmount("E");
    // The header and its copy at the end were not touched: the tool finds both intact.
    RunResult check = Tool({"check", image});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DiscardLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes and trims of one range from two connections, each waiting for the other's to be
// acknowledged: every trim takes what was written before it, and every write after a trim
// reads back whole.
TEST_F(DiscardsTest, TrimsAndWritesFromTwoConnectionsLandInTheOrderAcknowledged)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "1M");
    MountWith(image, "E", {"--allow-discards"});
    ASSERT_GT(StartServe({"--letter", "E", "--no-blocksize-filter"}), 0);
    Nbd a, b;
    ASSERT_EQ(nbd_connect_uri(a.h, Uri('E').c_str()), 0) << nbd_get_error();
    ASSERT_EQ(nbd_connect_uri(b.h, Uri('E').c_str()), 0) << nbd_get_error();
    constexpr uint64_t kAt = 65536 - 512, kLength = 65536;  // image blocks [65536, 131072)
    for (uint8_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(static_cast<int>(round));
        nbd_handle* writer = round % 2 ? a.h : b.h;
        nbd_handle* trimmer = round % 2 ? b.h : a.h;
        Bytes data = Pattern(kLength, round);
        ASSERT_EQ(nbd_pwrite(writer, data.data(), data.size(), kAt, 0), 0) << nbd_get_error();
        ASSERT_EQ(nbd_trim(trimmer, kLength, kAt, 0), 0) << nbd_get_error();
        ASSERT_EQ(nbd_flush(trimmer, 0), 0) << nbd_get_error();
        EXPECT_TRUE(MapsAsHole(Map('E'), kAt, kAt + kLength)) << "the trim came after the write";
        Bytes later = Pattern(kLength / 2, round + 100);
        ASSERT_EQ(nbd_pwrite(writer, later.data(), later.size(), kAt, 0), 0) << nbd_get_error();
        Bytes back(kLength / 2);
        ASSERT_EQ(nbd_pread(trimmer, back.data(), back.size(), kAt, 0), 0) << nbd_get_error();
        EXPECT_EQ(back, later) << "the write after the trim is whole";
    }
    nbd_shutdown(a.h, 0);
    nbd_shutdown(b.h, 0);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
}

// Mounted without --allow-discards: no trim is advertised, and one sent anyway (libnbd's own
// check turned off) is refused and leaves the image as it was. --allow-discards with
// --read-only is refused in one line.
TEST_F(DiscardsTest, WithoutTheOptionTrimIsNeitherAdvertisedNorDone)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    std::string image = Image("e.img");
    Create(image, "aes", "1M");
    RunResult both = Tool({"mount", image, "E", "--passphrase-file", pass_, "--allow-discards", "--read-only"});
    EXPECT_EQ(both.exitCode, 2) << both.err;
    EXPECT_NE(both.err.find("--read-only excludes --allow-discards"), std::string::npos) << both.err;
    Mount(image, "E");
    nlohmann::json listed = nlohmann::json::parse(Tool({"list", "--json"}).out);
    EXPECT_EQ(listed[0]["discards"], false) << listed.dump();
    ASSERT_GT(StartServe({"--letter", "E", "--no-blocksize-filter"}), 0);
    Nbd n;
    ASSERT_EQ(nbd_connect_uri(n.h, Uri('E').c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_can_trim(n.h), 0);
    Bytes data = Pattern(262144, 9);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    int64_t before = AllocatedBytes(image);
    ASSERT_EQ(nbd_set_strict_mode(n.h, 0), 0);
    EXPECT_EQ(nbd_trim(n.h, data.size(), 0, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EINVAL) << nbd_get_error();
    EXPECT_EQ(AllocatedBytes(image), before);
    Bytes back(data.size());
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_EQ(back, data);
    nbd_shutdown(n.h, 0);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
}

// A read-only export, whether the disk is mounted read-only or served with --read-only: a
// write, a zero and a trim each fail with EPERM (sent past libnbd's own checks) and change
// nothing.
TEST_F(DiscardsTest, AReadOnlyExportRefusesWritesZerosAndTrimsWithEperm)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    std::string ro = Image("ro.img"), rw = Image("rw.img");
    Create(ro, "aes", "1M");
    Create(rw, "aes", "1M");
    MountWith(ro, "R", {"--read-only"});
    MountWith(rw, "W", {"--allow-discards"});
    Bytes roBefore = FileBytes(ro), rwBefore = FileBytes(rw);
    for (bool serveReadOnly : {false, true}) {
        SCOPED_TRACE(serveReadOnly ? "serve --read-only" : "disk mounted read-only");
        std::vector<std::string> args = {"--no-blocksize-filter"};
        if (serveReadOnly)
            args.push_back("--read-only");
        ASSERT_GT(StartServe(args), 0);
        Nbd n;
        ASSERT_EQ(nbd_connect_uri(n.h, Uri(serveReadOnly ? 'W' : 'R').c_str()), 0) << nbd_get_error();
        EXPECT_EQ(nbd_is_read_only(n.h), 1);
        ASSERT_EQ(nbd_set_strict_mode(n.h, 0), 0);
        Bytes data = Pattern(4096, 3);
        EXPECT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), -1);
        EXPECT_EQ(nbd_get_errno(), EPERM) << "write: " << nbd_get_error();
        EXPECT_EQ(nbd_zero(n.h, 4096, 0, 0), -1);
        EXPECT_EQ(nbd_get_errno(), EPERM) << "zero: " << nbd_get_error();
        EXPECT_EQ(nbd_trim(n.h, 4096, 0, 0), -1);
        EXPECT_EQ(nbd_get_errno(), EPERM) << "trim: " << nbd_get_error();
        nbd_shutdown(n.h, 0);
        EXPECT_EQ(SignalServe(SIGTERM), 0);
    }
    EXPECT_EQ(FileBytes(ro), roBefore);
    EXPECT_EQ(FileBytes(rw), rwBefore);
}

// A 1 GiB export without the blocksize filter, zeroed whole by one request and then trimmed
// whole by one: the zeros read back, and the trim gives back nearly all of the image.
TEST_F(DiscardsTest, AGibibyteExportIsZeroedAndTrimmedWholeInOneRequestEach)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    StartHost();
    std::string image = Image("big.img");
    Create(image, "aes", "1G");
    MountWith(image, "E", {"--allow-discards"});
    ASSERT_GT(StartServe({"--letter", "E", "--no-blocksize-filter"}), 0);
    Nbd n;
    ASSERT_EQ(nbd_connect_uri(n.h, Uri('E').c_str()), 0) << nbd_get_error();
    int64_t size = nbd_get_size(n.h);
    ASSERT_EQ(size, int64_t{1} << 30);
    ASSERT_EQ(nbd_zero(n.h, static_cast<uint64_t>(size), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    EXPECT_GE(AllocatedBytes(image), size) << "zeroing writes the zeros' ciphertext";
    for (uint64_t at : {uint64_t{0}, uint64_t(size) / 2 + 4096, uint64_t(size) - 65536}) {
        Bytes back(65536, 0xEE);
        ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), at, 0), 0) << nbd_get_error();
        EXPECT_EQ(back, Bytes(65536, 0)) << at;
    }
    ASSERT_EQ(nbd_trim(n.h, static_cast<uint64_t>(size), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    // Left: the header's block, the block the volume's last sector shares with the header
    // copy, and what the file system keeps for itself.
    EXPECT_LE(AllocatedBytes(image), 64 * 1024);
    EXPECT_TRUE(MapsAsHole(Map('E'), 4096, static_cast<uint64_t>(size) - 4096)) << Map('E').dump();
    nbd_shutdown(n.h, 0);
    EXPECT_EQ(SignalServe(SIGTERM), 0);
    Unmount("E");
    RunResult check = Tool({"check", image});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
