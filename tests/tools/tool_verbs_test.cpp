// The verbs on their own: errors, check, list, passwd, header backup and restore, info, paths.
#include <sodium.h>

#include <sstream>

#include "test_mount.h"
#include "tool_process.h"

namespace {

// Runs the tool as a process on image files in the test's directory and judges it by its exit
// code, its error text and the bytes it leaves on disk. Tests that mount call StartHost first,
// then create an image, mount it, in some cases move sectors through DiskIo, and unmount before
// they compare the file. A snapshot of the whole image taken before a verb is the reference for
// what that verb may change. Refusals are checked twice over: the exit code and message must fit,
// and where an image was at stake its bytes must be as they were.
TEST_F(HostTest, CreateRefusesExistingFilesBadSizesAndCiphersWithOneLine)
{
    std::string image = Image("disk.img");
    WriteFileBytes(image, Bytes(100, 1));
    // Exit code 2 goes with arguments that are wrong in themselves (size, cipher name), 1 with a
    // request the file system stands against (image already there, directory missing). "64Q" is no
    // size at all, yet it gets the same message as 1000, which is not divisible by 512.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"create", image, "--size", "64K", "--passphrase-file", pass_}, 1, "exists"},
        {{"create", Image("n.img"), "--size", "1000", "--passphrase-file", pass_}, 2, "multiple of 512"},
        {{"create", Image("n.img"), "--size", "64Q", "--passphrase-file", pass_}, 2, "multiple of 512"},
        {{"create", Image("n.img"), "--size", "64K", "--cipher", "des", "--passphrase-file", pass_},
         2,
         "unknown cipher"},
        {{"create", Image("no/such/dir.img"), "--size", "64K", "--passphrase-file", pass_}, 1, "does not exist"},
    };
    for (const Case& c : cases) {
        RunResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One newline means the error is a single line, with no usage text or second message after
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The existing file still holds its 100 bytes, and the cases that named n.img failed before
    // creating it, so a refused create leaves no trace.
    EXPECT_EQ(ReadFileBytes(image), Bytes(100, 1));
    EXPECT_FALSE(std::filesystem::exists(Image("n.img")));
    EXPECT_EQ(Tool({"create", image, "--size", "64K", "--passphrase-file", pass_, "--force"}).exitCode, 0);
    // The default cipher, aes-xts, puts the volume at 4096; the header copy follows it.
    EXPECT_EQ(ReadFileBytes(image).size(), 4096u + 65536 + 1024);
}

TEST_F(HostTest, PathsBeyondTheDriversLimitAreRefusedClearly)
{
    // "Z:" + the absolute path must fit 247 characters.
    std::string deep = dir_;
    // Each turn adds 41 characters, so the loop ends with 250 to 290. With "/x.img" the path is
    // past 247 even before "Z:" is counted, however short dir_ is.
    while (deep.size() < 250)
        deep += "/" + std::string(40, 'd');
    // The directories must exist: a missing one also exits with 1, and only the message would tell
    // the two refusals apart.
    std::filesystem::create_directories(deep);
    RunResult r = Tool({"create", deep + "/x.img", "--size", "64K", "--passphrase-file", pass_});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("at most 247 fit"), std::string::npos) << r.err;
}

TEST_F(HostTest, CheckListAndInfoDescribeWhatIsMounted)
{
    StartHost();
    std::string a = Image("a.img"), b = Image("b.img");
    Create(a, "blowfish");
    Create(b, "rc4");
    Mount(a, "J");
    // check succeeds only for the pair of letter and image that is really mounted: b is not the
    // image at J, and nothing is at P.
    EXPECT_EQ(Tool({"check", "J", a}).exitCode, 0);
    EXPECT_EQ(Tool({"check", "J", b}).exitCode, 1);
    EXPECT_EQ(Tool({"check", "P", a}).exitCode, 1);
    // The letter is what collides here, since b itself is not mounted; exit code 6 stands for
    // something in use.
    RunResult again = Tool({"mount", b, "J", "--passphrase-file", pass_});
    EXPECT_EQ(again.exitCode, 6);
    EXPECT_NE(again.err.find("in use"), std::string::npos) << again.err;
    RunResult list = Tool({"list"});
    EXPECT_EQ(ListRows(list.out), ListRow("J", "256.0 KiB", "blowfish", "passphrase", 0, a));
    RunResult json = Tool({"list", "--json"});
    EXPECT_NE(json.out.find("\"cipher\": \"blowfish\""), std::string::npos) << json.out;
    // b was never mounted, so info takes the cipher and size from the image file. 262144 bytes are
    // the 256.0 KiB that list shows for a, which was created the same way.
    RunResult info = Tool({"info", b});
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("rc4 (algorithm 1)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("volume size:    262144"), std::string::npos) << info.out;
    Unmount("J");
    EXPECT_EQ(Tool({"check", "J", a}).exitCode, 1);
    RunResult none = Tool({"unmount", "J"});
    EXPECT_EQ(none.exitCode, 7);
    EXPECT_NE(none.err.find("not mounted"), std::string::npos);
}

TEST_F(HostTest, ListKeepsItsColumnsAlignedWithLongCipherAndModeNames)
{
    StartHost();
    // The second row is the wide one: "twofish-xts+integrity" has 21 characters against 8 for
    // "blowfish", and the read-only mount lengthens its mode to "passphrase,ro". Columns sized for
    // the short names would push MODE and IMAGE out of line.
    std::string plain = Image("plain.img"), sealed = Image("sealed.img");
    Create(plain, "blowfish");
    RunResult made = Tool(With({"create", sealed, "--size", "256K", "--cipher", "twofish-xts", "--integrity",
                                "--progress=none", "--passphrase-file", pass_},
                               kFastKdf));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Mount(plain, "J");
    RunResult ro = Tool({"mount", sealed, "K", "--read-only", "--passphrase-file", pass_});
    ASSERT_EQ(ro.exitCode, 0) << ro.err;
    RunResult list = Tool({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::istringstream in(list.out);
    std::string header, first, second;
    ASSERT_TRUE(std::getline(in, header) && std::getline(in, first) && std::getline(in, second)) << list.out;
    // Each value starts where its column's heading does, in both rows.
    EXPECT_EQ(first.find("blowfish"), header.find("CIPHER")) << list.out;
    EXPECT_EQ(second.find("twofish-xts+integrity"), header.find("CIPHER")) << list.out;
    EXPECT_EQ(second.find("passphrase,ro"), header.find("MODE")) << list.out;
    EXPECT_EQ(first.find("passphrase"), header.find("MODE")) << list.out;
    EXPECT_EQ(first.find(plain), header.find("IMAGE")) << list.out;
    EXPECT_EQ(second.find(sealed), header.find("IMAGE")) << list.out;
    Unmount("K");
    Unmount("J");
}

TEST_F(HostTest, PasswdKeepsTheDataAndRetiresTheOldPassphrase)
{
    StartHost();
    std::string image = Image("disk.img");
    Create(image, "aes");
    Mount(image, "K");
    Bytes data = Pattern(2048, 4);
    ASSERT_EQ(DiskIo('K', true, &data, 0), STATUS_SUCCESS);
    Unmount("K");
    Bytes file = ReadFileBytes(image);
    // The slice below drops 512 bytes at the front and 1024 at the back, so a file of 1536 bytes
    // or less would leave it empty or turn its iterators round.
    ASSERT_GT(file.size(), 1536u);
    // Without the zero sector and the header's second copy.
    Bytes volume(file.begin() + 512, file.end() - 1024);

    // Old then new passphrase on standard input.
    RunResult p =
        Tool({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "secret 1\nsecret 2\n");
    ASSERT_EQ(p.exitCode, 0) << p.err;
    Bytes after = ReadFileBytes(image);
    EXPECT_EQ(Bytes(after.begin() + 512, after.end() - 1024), volume) << "only the header changes";
    // The last 512 bytes are the header's second copy. A change that updated only the first would
    // leave a copy that the old passphrase still fits.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, after.end() - 512)) << "both header copies";
    EXPECT_FALSE(std::filesystem::exists(image + ".header-journal"));
    // pass_ holds the first passphrase, so exit code 3 shows that the old secret no longer opens
    // the image; the data is then read back through the new one.
    EXPECT_EQ(Tool({"mount", image, "K", "--passphrase-file", pass_}).exitCode, 3);
    RunResult m = Tool({"mount", image, "K", "--passphrase-file", "-"}, "secret 2\n");
    ASSERT_EQ(m.exitCode, 0) << m.err;
    Bytes back(2048);
    ASSERT_EQ(DiskIo('K', false, &back, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    Unmount("K");

    RunResult wrong = Tool({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "nope\nx\n");
    EXPECT_EQ(wrong.exitCode, 3);
    EXPECT_NE(wrong.err.find("wrong passphrase"), std::string::npos) << wrong.err;
    // The image is compared with its state after the successful change: a wrong old passphrase
    // must not touch even the header.
    EXPECT_EQ(ReadFileBytes(image), after);
}

TEST_F(HostTest, AnInterruptedPasswdLeavesTheOldOrTheNewHeader)
{
    StartHost();
    std::string image = Image("disk.img");
    Create(image, "xor");
    Bytes original = ReadFileBytes(image);
    ASSERT_EQ(Tool({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "secret 1\nsecret 2\n")
                  .exitCode,
              0);
    Bytes changed = ReadFileBytes(image);
    Bytes oldHeader(original.begin(), original.begin() + 512), newHeader(changed.begin(), changed.begin() + 512);

    // A journal as the change writes it, then a torn header: the old header comes back.
    Bytes journal = HeaderJournal(oldHeader, newHeader);
    // The first 200 bytes come from the old header and the other 312 from the new one, so the
    // first sector matches neither. The second copy at the end of the file is still the new
    // header.
    Bytes torn = changed;
    std::copy(oldHeader.begin(), oldHeader.begin() + 200, torn.begin());
    WriteFileBytes(image, torn);
    WriteFileBytes(image + ".header-journal", journal);
    // A read-only verb writes nothing and says what to run.
    RunResult info = Tool({"info", image});
    EXPECT_NE(info.err.find("unfinished header change"), std::string::npos) << info.err;
    EXPECT_EQ(ReadFileBytes(image), torn);
    // A writing verb finishes it.
    Mount(image, "F");
    Unmount("F");
    EXPECT_EQ(ReadFileBytes(image), original);
    EXPECT_FALSE(std::filesystem::exists(image + ".header-journal"));

    // The new header written whole before the crash: it stays.
    WriteFileBytes(image, changed);
    WriteFileBytes(image + ".header-journal", journal);
    // The same journal now meets a complete new header, so recovery must not roll back: "secret 2"
    // has to open the image, and both copies must stay new.
    ASSERT_EQ(Tool({"mount", image, "F", "--passphrase-file", "-"}, "secret 2\n").exitCode, 0);
    Unmount("F");
    EXPECT_EQ(ReadFileBytes(image), changed);

    // A journal cut short was never acted on: dropped, header untouched.
    WriteFileBytes(image + ".header-journal", Bytes(journal.begin(), journal.begin() + 700));
    ASSERT_EQ(Tool({"mount", image, "F", "--passphrase-file", "-"}, "secret 2\n").exitCode, 0);
    Unmount("F");
    EXPECT_EQ(ReadFileBytes(image), changed);
    EXPECT_FALSE(std::filesystem::exists(image + ".header-journal"));
}

TEST_F(HostTest, HeaderBackupAndRestoreBringBackTheOldPassphrase)
{
    StartHost();
    std::string image = Image("disk.img"), backup = Image("disk.hdr");
    Create(image, "twofish");
    ASSERT_EQ(Tool({"header-backup", image, backup}).exitCode, 0);
    Bytes stored = ReadFileBytes(image);
    EXPECT_EQ(ReadFileBytes(backup), Bytes(stored.begin(), stored.begin() + 512));
    EXPECT_EQ(Tool({"header-backup", image, backup}).exitCode, 1) << "refuses to overwrite";
    // After this change pass_ no longer opens the image, so the later Mount, which uses pass_,
    // succeeds only if the restore really put the old header back.
    ASSERT_EQ(
        Tool({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "secret 1\nother\n").exitCode,
        0);
    ASSERT_EQ(Tool({"header-restore", image, backup, "--yes", "--passphrase-file", pass_}).exitCode, 0);
    Mount(image, "H");
    Unmount("H");
    // The junk has exactly the length of a header backup, so it must be refused for its content
    // and not for its size.
    WriteFileBytes(Image("junk"), Pattern(512, 8));
    RunResult junk = Tool({"header-restore", image, Image("junk"), "--yes", "--passphrase-file", pass_});
    EXPECT_EQ(junk.exitCode, 1);
    EXPECT_NE(junk.err.find("no veldractl header"), std::string::npos) << junk.err;
}

TEST_F(HostTest, UnmountMakesWhatWasWrittenDurableInTheImage)
{
    // The path is an empty string when the helper file system was not built; the test is then
    // skipped, not failed.
    if (!*VELDRA_VOLATILE_FS)
        GTEST_SKIP() << "volatile_fs is not built (no libfuse3)";
    // The image on storage that keeps writes in a volatile cache until they are synced.
    FailingMount storage;
    std::string backing = dir_ + "/storage";
    std::filesystem::create_directories(backing);
    MOUNT_TEST_FS_OR_SKIP(storage, VELDRA_VOLATILE_FS, backing);
    std::string image = backing + "/disk.img";
    StartHost();
    // Creating the image past the volatile cache keeps its header and initial contents out of the
    // experiment: only what is written through the mount can be lost by the cut.
    Create(image, "aes");  // straight into the backing directory
    Mount(storage.Path("disk.img"), "K");
    Bytes data = Pattern(65536, 3);
    // Success here says only that the write was accepted; the data may still sit in the volatile
    // cache. Unmount has to get it synced, and nothing between the two calls does so on the test's
    // behalf.
    ASSERT_EQ(DiskIo('K', true, &data, 8192), STATUS_SUCCESS);
    Unmount("K");
    // The power goes once the unmount has returned; the image is then mounted straight from
    // what the storage kept.
    ASSERT_TRUE(storage.Command("cut"));
    // Mounting by the backing path reads what reached the storage, so bytes that lived only in the
    // cache cannot make the comparison pass.
    Mount(image, "K");
    Bytes back(data.size());
    ASSERT_EQ(DiskIo('K', false, &back, 8192), STATUS_SUCCESS);
    EXPECT_EQ(back, data) << "the unmount flushed the disk before it went";
    Unmount("K");
}

}  // namespace
