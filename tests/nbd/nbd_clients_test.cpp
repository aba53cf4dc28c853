// The command-line clients against the plugin: nbdinfo, nbdcopy, qemu-img and qemu-io.
#include <nlohmann/json.hpp>

#include "nbd_fixture.h"

namespace nbdtest {
namespace {

// Runs ordinary NBD programs against a live server and compares what they report, read and write
// with the expected sizes, data and image contents. Every test starts with two fresh disks, E of
// 64 MiB and F of 8 MiB, served by a host process with nbdkit in front of it. The clients connect
// through the server's Unix socket, and two of the tests also read the image files directly to see
// what reached storage.
constexpr uint64_t kMiB = 1 << 20;

class NbdClientsTest : public NbdTest {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        MakeImages({{'E', "aes", 11, 64 * kMiB}, {'F', "xor", 12, 8 * kMiB}});
        StartHost();
        // A fatal assertion inside StartHost only leaves that function, so SetUp has to ask before
        // it starts nbdkit on top of a host that is not running.
        if (!HasFatalFailure())
            StartNbdkit();
    }
};

TEST_F(NbdClientsTest, NbdinfoListsEveryLetterWithItsSizeAndBlockSizes)
{
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    CommandResult list = Shell("nbdinfo --list --json " + Quote("nbd+unix://?socket=" + nbdSocket_));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    auto exports = nlohmann::json::parse(list.output)["exports"];
    ASSERT_EQ(exports.size(), 2u) << list.output;

    struct Expected {
        char letter;
        uint64_t size;
    } cases[] = {{'E', 64 * kMiB}, {'F', 8 * kMiB}};
    // Compared by position, so the exports must also be listed in the order of their letters.
    for (size_t i = 0; i < 2; ++i) {
        auto e = exports[i];
        SCOPED_TRACE(cases[i].letter);
        EXPECT_EQ(e["export-name"], std::string(1, cases[i].letter));
        EXPECT_EQ(e["export-size"].get<uint64_t>(), cases[i].size);
        EXPECT_EQ(e["block_size_minimum"].get<uint32_t>(), 512u);
        EXPECT_EQ(e["block_size_preferred"].get<uint32_t>(), 4096u);
        // 32 MiB, or 33554432 bytes, is the largest request.
        EXPECT_EQ(e["block_size_maximum"].get<uint32_t>(), 32u << 20);
        EXPECT_EQ(e["is_read_only"], false);
        EXPECT_EQ(e["can_multi_conn"], true);
        EXPECT_EQ(e["can_flush"], true);
        EXPECT_EQ(e["can_fua"], true) << "emulated by nbdkit as a write and a flush";
    }
}

TEST_F(NbdClientsTest, UnknownLettersAndNamesAreRefused)
{
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    // A letter with no disk, a name of two letters, and a character that is not a letter.
    for (const char* name : {"G", "EE", "1"}) {
        CommandResult r =
            Shell("nbdinfo --size " + Quote("nbd+unix:///" + std::string(name) + "?socket=" + nbdSocket_));
        EXPECT_NE(r.exitCode, 0) << name << ": " << r.output;
    }
    // The default export is the first disk; a lowercase letter names the same disk.
    EXPECT_EQ(Shell("nbdinfo --size " + Quote("nbd+unix://?socket=" + nbdSocket_)).output, "67108864\n");
    EXPECT_EQ(Shell("nbdinfo --size " + Quote("nbd+unix:///f?socket=" + nbdSocket_)).output, "8388608\n");
}

TEST_F(NbdClientsTest, NbdcopyWritesRandomDataAndReadsItBackInStoredForm)
{
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    // The size of the whole disk, so the copy covers every sector.
    const uint64_t bytes = 64 * kMiB;
    Bytes data = SeededBytes(bytes, 2024);
    std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
    WriteFile(in, data);
    // Several connections and requests in flight.
    CommandResult w = Shell("nbdcopy --connections=4 --requests=16 " + Quote(in) + " " + Quote(Uri('E')));
    ASSERT_EQ(w.exitCode, 0) << w.output;
    CommandResult r = Shell("nbdcopy --connections=4 " + Quote(Uri('E')) + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(ReadFile(out) == data) << "read back differs";

    // The image holds its header untouched and every sector in the key's stored form.
    Bytes image = ReadFile(ImagePath('E'));
    // The image is 512 bytes longer than the disk: disk offset 0 lies at image offset 512.
    ASSERT_EQ(image.size(), 512 + bytes);
    EXPECT_TRUE(Bytes(image.begin(), image.begin() + 512) == SeededBytes(512, 99));
    // Computes the expected image contents from the key material of the first disk, E, and the
    // plain data, without going through the server.
    Bytes stored = StoredForm(disks_[0].Material(), data);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), image.begin() + 512)) << "image is not the stored form";
    // The other disk was not touched.
    Bytes other = ReadFileRange(ImagePath('F'), 512, 8 * kMiB);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(NbdClientsTest, QemuImgAndQemuIoReadAndWrite)
{
    REQUIRE_PROGRAM("qemu-io", "qemu-utils");
    REQUIRE_PROGRAM("qemu-img", "qemu-utils");
    std::string uri = Quote(Uri('F'));
    CommandResult info = Shell("qemu-img info --output=json " + uri);
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(nlohmann::json::parse(info.output)["virtual-size"].get<uint64_t>(), 8 * kMiB);

    // Writes 192 KiB at 1 MiB, which is 384 sectors, and one single sector at 4096. The different
    // patterns keep the two ranges apart when they are read back.
    CommandResult w = Shell("qemu-io -f raw -c 'write -P 0xa5 1048576 196608' -c 'write -P 0x3c 4096 512' " + uri);
    ASSERT_EQ(w.exitCode, 0) << w.output;
    EXPECT_EQ(w.output.find("error"), std::string::npos) << w.output;
    CommandResult r = Shell("qemu-io -f raw -c 'read -P 0xa5 1048576 196608' -c 'read -P 0x3c 4096 512' " + uri);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The output is searched as well as the exit code, because a pattern mismatch is reported
    // there in words.
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << r.output;

    // qemu-img copies the whole disk out and a raw image back in.
    std::string out = dir_ + "/copy.raw";
    CommandResult convert = Shell("qemu-img convert -f raw -O raw " + uri + " " + Quote(out));
    ASSERT_EQ(convert.exitCode, 0) << convert.output;
    Bytes copy = ReadFile(out);
    ASSERT_EQ(copy.size(), 8 * kMiB);
    EXPECT_EQ(copy[1048576], 0xa5);
    // Offset 196607 is the last byte of the 196608 written, so both ends of the range are checked.
    EXPECT_EQ(copy[1048576 + 196607], 0xa5);
    EXPECT_EQ(copy[4096], 0x3c);

    Bytes fresh = SeededBytes(8 * kMiB, 77);
    WriteFile(out, fresh);
    // The export already exists and has a fixed size, so -n tells qemu-img to write into it
    // without creating a target.
    convert = Shell("qemu-img convert -n -f raw -O raw " + Quote(out) + " " + uri);
    ASSERT_EQ(convert.exitCode, 0) << convert.output;
    // Exit code 0 means that the contents are identical, so this reads the whole disk back through
    // the server.
    CommandResult compare = Shell("qemu-img compare -f raw -F raw " + Quote(out) + " " + uri);
    EXPECT_EQ(compare.exitCode, 0) << compare.output;
}

TEST_F(NbdClientsTest, ReadOnlyServerRefusesWritesAndKeepsTheImage)
{
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("qemu-io", "qemu-utils");
    // SetUp has already started a writable server, which has to go before one with -r takes its
    // place.
    StopNbdkit();
    StartNbdkit({"-r"});
    // Taken from the image file itself, so the last check sees any change in storage and not only
    // what a client would read.
    Bytes before = ReadFile(ImagePath('F'));
    CommandResult info = Shell("nbdinfo --json " + Quote(Uri('F')));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(nlohmann::json::parse(info.output)["exports"][0]["is_read_only"], true);
    CommandResult w = Shell("qemu-io -f raw -c 'write -P 0x11 0 4096' " + Quote(Uri('F')));
    // Refused when qemu-io opens it for writing.
    EXPECT_NE(w.exitCode, 0) << w.output;
    EXPECT_NE(w.output.find("Permission denied"), std::string::npos) << w.output;
    // Opened read-only with -r, the same program must still be able to read.
    CommandResult r = Shell("qemu-io -f raw -r -c 'read 0 65536' " + Quote(Uri('F')));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("read 65536/65536"), std::string::npos) << r.output;
    EXPECT_TRUE(ReadFile(ImagePath('F')) == before);
}

}  // namespace
}  // namespace nbdtest
