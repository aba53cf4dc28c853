// The create/mount/write/read/unmount cycle through veldractl and veldra-host processes, raw
// mounts against an independently computed stored form, and the host's restart and shutdown.
#include <algorithm>
#include <array>

#include "stored_form.h"
#include "tool_process.h"

namespace {

// Runs an encrypted-disk tool against a live host process and compares three views of the same
// data: what was written through a mounted disk, what reads back, and the raw bytes left in the
// image file. Each test starts the host first, then builds an image, mounts it under a letter,
// does its I/O at volume offsets and unmounts before looking into the file. Volume offset 0 lies
// at file byte 512, behind the header, so the offsets in the comparisons are shifted by that much.
// Contains searches a whole image for leaked plaintext, while RawStoredForm computes the expected
// ciphertext without the host.
bool Contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The parameter is the cipher name handed to Create, so each cipher runs as a test with its own
// host.
class CycleTest : public HostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CycleTest, WritesCiphertextAndReadsBackAcrossRemounts)
{
    StartHost();
    std::string image = Image("disk.img");
    Create(image, GetParam());
    Mount(image, "K");
    Bytes data = Pattern(64 * 1024, 7);
    // The marker is 47 characters plus the terminating null, which makes the 48 bytes copied here
    // and searched for below.
    std::memcpy(data.data(), "plain text marker that must not reach the image", 48);
    ASSERT_EQ(DiskIo('K', true, &data, 4096), STATUS_SUCCESS);
    Bytes back(data.size());
    ASSERT_EQ(DiskIo('K', false, &back, 4096), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    Unmount("K");

    Bytes stored = ReadFileBytes(image);
    ASSERT_EQ(stored.size(), 512u + 256 * 1024 + 1024) << "the header, the volume, a zero sector, the second copy";
    // The write went to volume offset 4096, so its sectors start at file byte 512 + 4096 = 4608
    // and end at 4608 + 65536 = 70144.
    Bytes region(stored.begin() + 512 + 4096, stored.begin() + 512 + 4096 + data.size());
    if (std::string(GetParam()) == "none") {
        // The pass-through cipher only whitens: still not the plaintext.
        EXPECT_NE(region, data);
    } else {
        // The search covers the whole file, both header copies included, so plaintext that landed
        // outside the written region is found too.
        EXPECT_FALSE(Contains(stored, Bytes(data.begin(), data.begin() + 48)));
        EXPECT_NE(region, data);
    }

    // Mounted again on another letter, the data is still there.
    Mount(image, "L");
    Bytes again(data.size());
    ASSERT_EQ(DiskIo('L', false, &again, 4096), STATUS_SUCCESS);
    EXPECT_EQ(again, data);
    Unmount("L");
    EXPECT_EQ(StopHost(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, CycleTest,
                         ::testing::Values("aes", "twofish", "blowfish", "3des", "rc4", "xor", "none"));

// Raw mode: key file = 64 key bytes + 512 whitening bytes, key length 64 in the create-key
// record, so the crypto service stores the whitening block with byte 0 cleared.
Bytes RawStoredForm(const char* cipher, const Bytes& keyFile, const Bytes& plain)
{
    std::array<uint8_t, 64> key;
    std::array<uint8_t, 512> whitening;
    std::copy(keyFile.begin(), keyFile.begin() + 64, key.begin());
    std::copy(keyFile.begin() + 64, keyFile.begin() + 64 + 512, whitening.begin());
    whitening[0] = 0;
    return StoredSectors(std::string(cipher) == "xor" ? korrin::kXor : korrin::kAes, key, whitening, plain);
}

TEST_F(HostTest, RawKeyFileMountsMatchTheStoredFormComputedIndependently)
{
    StartHost();
    // Both rounds use letter R and the same key path, so the Unmount in each round has to come
    // before the next one rewrites the key file and mounts again.
    for (const char* cipher : {"xor", "aes"}) {
        SCOPED_TRACE(cipher);
        std::string image = Image(cipher);
        // The header is an arbitrary pattern, since a raw mount takes its key from the key file;
        // the pattern makes any write to the first 512 bytes visible.
        Bytes header = Pattern(512, 3);
        Bytes imageBytes = header;
        imageBytes.resize(512 + 16 * 1024, 0);
        WriteFileBytes(image, imageBytes);
        std::string keyPath = Image("key");
        // Seeding with the cipher's first letter, 'x' or 'a', gives each round a different key.
        Bytes keyFile = Pattern(576, cipher[0]);
        WriteFileBytes(keyPath, keyFile);
        RunResult r = Tool({"mount", image, "R", "--key-file", keyPath, "--cipher", cipher});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Bytes plain = Pattern(4096, 11);
        ASSERT_EQ(DiskIo('R', true, &plain, 1024), STATUS_SUCCESS);
        Unmount("R");
        Bytes stored = ReadFileBytes(image);
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 512), header) << "the header is not touched";
        // Volume offset 1024 is file byte 1536. StoredSectors gets no position, so the match also
        // shows that the stored form does not depend on the sector number.
        EXPECT_EQ(Bytes(stored.begin() + 512 + 1024, stored.begin() + 512 + 1024 + 4096),
                  RawStoredForm(cipher, keyFile, plain));
    }
}

TEST_F(HostTest, RawMountRefusesAKeyFileOfTheWrongSize)
{
    StartHost();
    std::string image = Image("raw.img");
    WriteFileBytes(image, Bytes(4096, 0));
    // One byte short of 64 + 512 = 576.
    WriteFileBytes(Image("short"), Bytes(575, 1));
    RunResult r = Tool({"mount", image, "R", "--key-file", Image("short"), "--cipher", "xor"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("576 bytes"), std::string::npos) << r.err;
}

TEST_F(HostTest, WrongPassphraseOrBadHeaderMountsNothingAndChangesNothing)
{
    StartHost();
    std::string image = Image("disk.img");
    Create(image, "aes");
    const Bytes good = ReadFileBytes(image);
    WriteFileBytes(Image("wrong"), Bytes{'n', 'o', 'p', 'e'});
    struct Case {
        const char* name;
        // The value below is XORed into this byte, so it must be nonzero to change anything.
        size_t offset;  // byte of the header to change, or SIZE_MAX for none
        uint8_t value;
        std::string passphraseFile;
        int exitCode;
        const char* message;
    } cases[] = {
        // A slot opens only with the right passphrase and its own bytes intact (3); the other
        // fields are covered by the header's MAC, which the opened master secret checks (1).
        {"wrong passphrase", SIZE_MAX, 0, Image("wrong"), 3, "wrong passphrase"},
        {"cipher changed", 10, 3, pass_, 1, "header is damaged"},
        {"sealed secret damaged", 70, 0x55, pass_, 3, "header is damaged"},
        {"label changed", 440, 0x20, pass_, 1, "header is damaged"},
        {"unknown version", 8, 9, pass_, 1, "version"},
        {"no magic", 0, 'X', pass_, 1, "has no veldractl header"},
    };
    // Each case starts again from the good image, so damage does not add up. The second header
    // copy at the end stays intact, yet the mount must still fail instead of falling back to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        if (c.offset != SIZE_MAX)
            bytes[c.offset] ^= c.value;
        WriteFileBytes(image, bytes);
        RunResult r = Tool({"mount", image, "K", "--passphrase-file", c.passphraseFile});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline: the failure is reported in a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(ReadFileBytes(image), bytes);
        // An empty list also means that K is free for the next case.
        EXPECT_EQ(ListRows(Tool({"list"}).out), "");
    }
}

TEST_F(HostTest, FillStoresEveryVolumeSectorAsEncryptedZeros)
{
    StartHost();
    std::string image = Image("full.img");
    RunResult r = Tool({"create", image, "--size", "1M", "--cipher", "twofish", "--fill", "--passphrase-file", pass_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Bytes stored = ReadFileBytes(image);
    ASSERT_EQ(stored.size(), 512u + (1u << 20) + 1024);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 512, stored.end() - 512)) << "the second header copy";
    // Zeros are stored alike in every sector (no per-sector variation), and never as zeros.
    Bytes first(stored.begin() + 512, stored.begin() + 1024);
    EXPECT_NE(first, Bytes(512, 0));
    // Covers the 2048 volume sectors and stops before the last 1024 bytes, which are the zero
    // sector and the header copy.
    for (size_t at = 512; at < stored.size() - 1024; at += 512)
        ASSERT_TRUE(std::equal(first.begin(), first.end(), stored.begin() + at)) << at;
    EXPECT_EQ(ListRows(Tool({"list"}).out), "") << "the fill's temporary mount is gone";
    Mount(image, "F");
    // Prefilled with 0xEE so that a read which leaves the buffer untouched cannot pass as zeros.
    Bytes back(1u << 20, 0xEE);
    ASSERT_EQ(DiskIo('F', false, &back, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, Bytes(1u << 20, 0));
    Unmount("F");
}

TEST_F(HostTest, SigtermWithDisksMountedDeletesThemFreesKeysAndLosesNothing)
{
    StartHost();
    std::string a = Image("a.img"), b = Image("b.img");
    Create(a, "aes");
    Create(b, "twofish");
    Mount(a, "A");
    Mount(b, "B");
    Bytes da = Pattern(8192, 1), db = Pattern(8192, 2);
    ASSERT_EQ(DiskIo('A', true, &da, 0), STATUS_SUCCESS);
    ASSERT_EQ(DiskIo('B', true, &db, 8192), STATUS_SUCCESS);
    // Both disks are deliberately still mounted, so the host itself has to delete them and free
    // their keys.
    EXPECT_EQ(StopHost(SIGTERM), 0);
    std::string log = ReadText(log_);
    EXPECT_NE(log.find("deleted 2 disk(s), freed 2 key(s), 0 key block(s) left"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(std::filesystem::exists(socket_ + ".mounts"));

    // A new host serves the same images with their data (host restart with images intact).
    StartHost();
    // Mounts are not restored by a restart; both images have to be mounted again with their
    // passphrase.
    EXPECT_EQ(ListRows(Tool({"list"}).out), "");
    Mount(a, "A");
    Mount(b, "B");
    Bytes ra(da.size()), rb(db.size());
    ASSERT_EQ(DiskIo('A', false, &ra, 0), STATUS_SUCCESS);
    ASSERT_EQ(DiskIo('B', false, &rb, 8192), STATUS_SUCCESS);
    EXPECT_EQ(ra, da);
    EXPECT_EQ(rb, db);
    // SIGINT with both disks mounted must end as cleanly as SIGTERM did above.
    EXPECT_EQ(StopHost(SIGINT), 0);
}

TEST_F(HostTest, LogLinesCarryTimestampsAndNoKeyMaterial)
{
    StartHost();
    std::string image = Image("raw.img");
    WriteFileBytes(image, Bytes(4096, 0));
    Bytes keyFile(576, 0);
    // The key bytes run A0 to AF four times over, so a hex dump of the key would contain the
    // easily found run a0a1a2a3.
    for (size_t i = 0; i < 64; ++i)
        keyFile[i] = static_cast<uint8_t>(0xA0 + (i & 15));
    WriteFileBytes(Image("key"), keyFile);
    ASSERT_EQ(Tool({"mount", image, "Q", "--key-file", Image("key"), "--cipher", "aes"}).exitCode, 0);
    Unmount("Q");
    EXPECT_EQ(StopHost(), 0);
    std::string log = ReadText(log_);
    std::istringstream lines(log);
    int count = 0;
    // Matches a stamp such as 2001-02-03T04:05:06.789Z, whose 24 characters put '-' at 4, 'T' at
    // 10 and 'Z' at 23. The size test comes first so that a short line fails without being indexed
    // past its end, and it also demands text after the stamp.
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z') << line;
    // Without a minimum count, an empty log would pass the loop and both searches below.
    EXPECT_GT(count, 5);
    EXPECT_EQ(log.find("a0a1a2a3"), std::string::npos);
    EXPECT_EQ(log.find("A0A1A2A3"), std::string::npos);
}

}  // namespace
