// Key slots and the header verbs as processes: add-key, remove-key, test-passphrase, key-file
// slots, derivation options and the cost cap, upgrade of a version-1 image kept as a fixture,
// relabel, and every header change surviving a crash between journal and header.
#include <sodium.h>

#include "tool_process.h"

namespace {

// A version-1 image made by the tool before version 2 existed (aes, 64 KiB volume, default
// derivation) holding Pattern(65536, 17), opened by kFixturePassphrase.
const char* const kFixture = VELDRA_SOURCE_DIR "/tests/tools/fixtures/version1-aes.img";
// An array rather than a pointer, so that sizeof gives its length: 18 characters and the
// terminating zero, which the user of it subtracts.
constexpr char kFixturePassphrase[] = "fixture passphrase";

Bytes Header(const Bytes& file) { return Bytes(file.begin(), file.begin() + 512); }
// The volume: after the header, before the zero sector and the header's second copy when the
// image holds one.
Bytes Volume(const Bytes& file) { return Bytes(file.begin() + 512, file.end() - (HasHeaderCopy(file) ? 1024 : 0)); }

// Gives each test five passphrase files and one key file to fill slots with, and helpers that run
// the tool with a cheap derivation. The helpers leave starting the host to the test, since several
// verbs here work on the image file alone.
class KeysTest : public HostTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first because the paths below are built on its dir_.
        HostTest::SetUp();
        for (int i = 0; i < 5; ++i) {
            std::string text = "passphrase " + std::to_string(i);
            WriteFileBytes(PassFile(i), Bytes(text.begin(), text.end()));
        }
        // 100 bytes, unlike the 576 of a raw key file, so it serves only as the secret of a key
        // slot.
        keyFile_ = dir_ + "/key.bin";
        WriteFileBytes(keyFile_, Pattern(100, 99));
    }

    // Only builds the path. A test may overwrite the file behind it, as the version-1 test does
    // with number 0.
    std::string PassFile(int i) const { return dir_ + "/pass" + std::to_string(i); }

    // A fast image opened by PassFile(0).
    void FastImage(const std::string& image, const char* size = "256K")
    {
        // The cheap derivation options keep the many slot openings quick; the first test sees them
        // in info as 1 pass over 8192 KiB.
        RunResult r = Tool(With({"create", image, "--size", size, "--passphrase-file", PassFile(0)}, kFastKdf));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    RunResult AddKey(const std::string& image, const std::vector<std::string>& secrets)
    {
        // The secrets hold both the option that opens the image and the one for the new slot. The
        // result is returned unchecked, because some callers expect a refusal.
        return Tool(With(With({"add-key", image}, secrets), kFastKdf));
    }

    // Mounts with the secret options, reads the first bytes and unmounts; the exit code of mount.
    int MountReads(const std::string& image, const std::vector<std::string>& secret, const Bytes& expected)
    {
        RunResult r = Tool(With({"mount", image, "M"}, secret));
        // A refused mount ends here with the tool's code, so callers can compare with 3 for a
        // secret that opens nothing. No disk is read and there is nothing to unmount.
        if (r.exitCode != 0)
            return r.exitCode;
        // The expected data sets how much is read, from disk offset 0. The checks are EXPECT and
        // not ASSERT because a function returning int cannot use ASSERT; this also lets the
        // unmount run and free the letter M after a mismatch.
        Bytes back(expected.size());
        EXPECT_EQ(DiskIo('M', false, &back, 0), STATUS_SUCCESS);
        EXPECT_EQ(back, expected);
        Unmount("M");
        return 0;
    }

    std::string keyFile_;
};

// Each refusal about a slot names what is wrong with it, not a wrong passphrase: slot 0 holds a
// passphrase, slot 2 a key file, slots 1 and 3 are empty.
TEST_F(KeysTest, EachSlotRefusalSaysWhatIsWrong)
{
    std::string image = Image("disk.img");
    FastImage(image);
    ASSERT_EQ(AddKey(image, {"--passphrase-file", PassFile(0), "--new-key-file", keyFile_, "--slot", "2"}).exitCode, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string words;
    } cases[] = {
        {"remove a slot by its own secret",
         {"remove-key", image, "--slot", "2", "--key-file", keyFile_},
         3,
         "the key file given opens key slot 2 itself; give the secret of a slot that stays, or leave out --slot to "
         "remove the slot it opens"},
        {"add into a taken slot",
         With({"add-key", image, "--slot", "2", "--passphrase-file", PassFile(0), "--new-passphrase-file", PassFile(1)},
              kFastKdf),
         6, "key slot 2 of " + image + " is in use; the empty ones are 1, 3"},
        {"test an empty slot",
         {"test-passphrase", image, "--slot", "1", "--passphrase-file", PassFile(0)},
         7,
         "key slot 1 of " + image + " is empty"},
        {"a key file for a passphrase slot",
         {"test-passphrase", image, "--slot", "0", "--key-file", keyFile_},
         3,
         "key slot 0 of " + image + " is not a key-file slot; give its passphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, "veldractl: " + c.words + "\n");
    }
    // Without --slot the secret given removes the slot it opens.
    RunResult removed = Tool({"remove-key", image, "--key-file", keyFile_});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed key slot 2\n");
    RunResult noKeyFile = Tool({"test-passphrase", image, "--key-file", keyFile_});
    EXPECT_EQ(noKeyFile.exitCode, 3);
    EXPECT_EQ(noKeyFile.err, "veldractl: " + image + " has no key-file slot; give its passphrase\n");
    RunResult last = Tool({"remove-key", image, "--passphrase-file", PassFile(0)});
    EXPECT_EQ(last.exitCode, 1);
    EXPECT_TRUE(Contains(last.err, "key slot 0 is the last key slot")) << last.err;
    ASSERT_EQ(Tool({"remove-key", image, "--passphrase-file", PassFile(0), "--force"}).exitCode, 0);
    RunResult none = Tool({"test-passphrase", image, "--passphrase-file", PassFile(0)});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_EQ(none.err, "veldractl: " + image + " has no key slot left, so nothing opens it (a header backup may)\n");
}

TEST_F(KeysTest, SlotsAreAddedOpenedByEachSecretRemovedAndTheLastOneIsKept)
{
    StartHost();
    std::string image = Image("disk.img");
    FastImage(image);
    ASSERT_EQ(Tool({"mount", image, "K", "--passphrase-file", PassFile(0)}).exitCode, 0);
    Bytes data = Pattern(8192, 3);
    ASSERT_EQ(DiskIo('K', true, &data, 0), STATUS_SUCCESS);
    Unmount("K");
    Bytes volume = Volume(ReadFileBytes(image));

    // Slots 1 and 2 take passphrases, slot 3 the key file; each is opened by a different secret.
    for (int i = 1; i <= 2; ++i) {
        RunResult r = AddKey(image, {"--passphrase-file", PassFile(i - 1), "--new-passphrase-file", PassFile(i)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "added key slot " + std::to_string(i) + "\n");
    }
    RunResult k = AddKey(image, {"--passphrase-file", PassFile(2), "--new-key-file", keyFile_});
    ASSERT_EQ(k.exitCode, 0) << k.err;
    RunResult full = AddKey(image, {"--passphrase-file", PassFile(0), "--new-passphrase-file", PassFile(4)});
    EXPECT_EQ(full.exitCode, 6);
    EXPECT_NE(full.err.find("every key slot is in use"), std::string::npos) << full.err;
    EXPECT_EQ(Volume(ReadFileBytes(image)), volume) << "slots change the header only";

    RunResult info = Tool({"info", image});
    EXPECT_NE(info.out.find("key slot 0:     passphrase, Argon2id, 1 passes, 8192 KiB, 1 lane"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("key slot 3:     key file"), std::string::npos) << info.out;

    struct Secret {
        std::vector<std::string> args;
        int slot;
    } secrets[] = {
        {{"--passphrase-file", PassFile(0)}, 0},
        {{"--passphrase-file", PassFile(1)}, 1},
        {{"--passphrase-file", PassFile(2)}, 2},
        {{"--key-file", keyFile_}, 3},
    };
    for (const Secret& s : secrets) {
        SCOPED_TRACE(s.slot);
        EXPECT_EQ(MountReads(image, s.args, data), 0);
        RunResult t = Tool(With({"test-passphrase", image}, s.args));
        EXPECT_EQ(t.exitCode, 0) << t.err;
        EXPECT_EQ(t.out, "key slot " + std::to_string(s.slot) + " opens " + image + "\n");
    }
    // A key file's bytes given as a passphrase open nothing: a secret opens only slots of its kind.
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", keyFile_}).exitCode, 3);
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", PassFile(4)}).exitCode, 3);
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", PassFile(1), "--slot", "2"}).exitCode, 3);

    // Removing slot 1 needs the secret of another slot; afterwards its passphrase opens nothing.
    RunResult own = Tool({"remove-key", image, "--slot", "1", "--passphrase-file", PassFile(1)});
    EXPECT_EQ(own.exitCode, 3) << own.err;
    EXPECT_NE(own.err.find("the passphrase given opens key slot 1 itself"), std::string::npos) << own.err;
    ASSERT_EQ(Tool({"remove-key", image, "--slot", "1", "--passphrase-file", PassFile(2)}).exitCode, 0);
    EXPECT_EQ(MountReads(image, {"--passphrase-file", PassFile(1)}, data), 3);
    EXPECT_EQ(MountReads(image, {"--passphrase-file", PassFile(2)}, data), 0);
    RunResult gone = Tool({"remove-key", image, "--slot", "1", "--passphrase-file", PassFile(2)});
    EXPECT_EQ(gone.exitCode, 7);
    EXPECT_NE(gone.err.find("key slot 1 of " + image + " is empty"), std::string::npos) << gone.err;
    // The freed slot is taken first again.
    RunResult again = AddKey(image, {"--key-file", keyFile_, "--new-passphrase-file", PassFile(4)});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "added key slot 1\n");

    for (int slot : {0, 1, 2})
        ASSERT_EQ(Tool({"remove-key", image, "--slot", std::to_string(slot), "--key-file", keyFile_}).exitCode, 0);
    Bytes before = ReadFileBytes(image);
    RunResult last = Tool({"remove-key", image, "--slot", "3", "--key-file", keyFile_});
    EXPECT_EQ(last.exitCode, 1);
    EXPECT_NE(last.err.find("last key slot"), std::string::npos) << last.err;
    EXPECT_EQ(ReadFileBytes(image), before);
    EXPECT_EQ(MountReads(image, {"--key-file", keyFile_}, data), 0);
    // With --force it goes, and then nothing opens the image.
    ASSERT_EQ(Tool({"remove-key", image, "--slot", "3", "--key-file", keyFile_, "--force"}).exitCode, 0);
    EXPECT_EQ(MountReads(image, {"--key-file", keyFile_}, data), 3);
    EXPECT_NE(Tool({"info", image}).out.find("key slot 3:     empty"), std::string::npos);
}

TEST_F(KeysTest, AnImageCreatedWithAKeyFileOpensByItAndRawKeyFilesStillMountHeaderless)
{
    StartHost();
    std::string image = Image("disk.img");
    RunResult c = Tool(With({"create", image, "--size", "128K", "--key-file", keyFile_}, kFastKdf));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    ASSERT_EQ(Tool({"mount", image, "K", "--key-file", keyFile_}).exitCode, 0);
    Bytes data = Pattern(4096, 5);
    ASSERT_EQ(DiskIo('K', true, &data, 0), STATUS_SUCCESS);
    Unmount("K");
    EXPECT_EQ(MountReads(image, {"--key-file", keyFile_}, data), 0);
    Bytes other = Pattern(100, 98);
    WriteFileBytes(Image("other.key"), other);
    EXPECT_EQ(MountReads(image, {"--key-file", Image("other.key")}, data), 3);

    // Bad key files are refused in one line before anything is derived.
    mkfifo(Image("fifo").c_str(), 0600);
    WriteFileBytes(Image("empty.key"), {});
    WriteFileBytes(Image("huge.key"), Bytes(8193, 1));
    for (const char* bad : {"fifo", "empty.key", "huge.key", "missing.key"}) {
        SCOPED_TRACE(bad);
        RunResult r = Tool({"mount", image, "K", "--key-file", Image(bad)});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("key file"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    // The raw mode of --key-file with --cipher reads no header: 64 key and 512 whitening bytes.
    std::string raw = Image("raw.img");
    WriteFileBytes(raw, Bytes(512 + 65536, 0));
    WriteFileBytes(Image("raw.key"), Pattern(576, 4));
    ASSERT_EQ(Tool({"mount", raw, "R", "--key-file", Image("raw.key"), "--cipher", "aes"}).exitCode, 0);
    Unmount("R");
    // Over an image that has a header it would write under a key that is not the image's own:
    // refused in one line unless --force.
    Bytes before = ReadFileBytes(image);
    RunResult overHeader = Tool({"mount", image, "R", "--key-file", Image("raw.key"), "--cipher", "aes"});
    EXPECT_EQ(overHeader.exitCode, 1) << overHeader.err;
    EXPECT_TRUE(Contains(overHeader.err, "has a veldractl header")) << overHeader.err;
    EXPECT_EQ(std::count(overHeader.err.begin(), overHeader.err.end(), '\n'), 1) << overHeader.err;
    EXPECT_EQ(ListRows(Tool({"list"}).out), "");
    EXPECT_EQ(ReadFileBytes(image), before);
    ASSERT_EQ(Tool({"mount", image, "R", "--key-file", Image("raw.key"), "--cipher", "aes", "--force"}).exitCode, 0);
    Unmount("R");
}

TEST_F(KeysTest, DerivationOptionsAreCheckedAndTheCapRefusesCostlyHeadersUnlessAllowed)
{
    std::string image = Image("disk.img");
    struct Case {
        std::vector<std::string> kdf;
        const char* message;
    } cases[] = {
        {{"--kdf-passes", "0"}, "out of range"},
        {{"--kdf-passes", "17"}, "out of range"},
        {{"--kdf-memory", "4096"}, "out of range"},
        {{"--kdf-memory", "16384", "--kdf-parallelism", "4"}, "out of range"},
        {{"--kdf-parallelism", "17"}, "--kdf-parallelism"},
        {{"--kdf-time", "5"}, "--kdf-time must be"},
        {{"--kdf-time", "100", "--kdf-passes", "3", "--kdf-memory", "8192"}, "without one of"},
        {{"--kdf-passes", "11"}, "above the accepted cap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = Tool(With({"create", image, "--size", "64K", "--passphrase-file", PassFile(0)}, c.kdf));
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(image));
    }

    // --kdf-time measures the machine: a longer time never picks a cheaper derivation.
    auto Cost = [&](const char* ms) {
        std::string path = Image((std::string("t") + ms).c_str());
        RunResult r = Tool({"create", path, "--size", "64K", "--passphrase-file", PassFile(0), "--kdf-time", ms});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string out = Tool({"info", path}).out;
        unsigned passes = 0, kib = 0;
        size_t at = out.find("key slot 0:");
        EXPECT_NE(at, std::string::npos) << out;
        std::sscanf(out.c_str() + at, "key slot 0: passphrase, Argon2id, %u passes, %u KiB", &passes, &kib);
        EXPECT_GE(kib, 8192u);
        return static_cast<uint64_t>(passes) * kib;
    };
    EXPECT_LE(Cost("20"), Cost("400"));

    // Above the cap (10 passes) only with --allow-kdf-above, when made and when opened.
    StartHost();
    RunResult made = Tool({"create", image, "--size", "64K", "--passphrase-file", PassFile(0), "--kdf-passes", "11",
                           "--kdf-memory", "8192", "--allow-kdf-above"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult refused = Tool({"mount", image, "K", "--passphrase-file", PassFile(0)});
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("above the accepted cap"), std::string::npos) << refused.err;
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", PassFile(0)}).exitCode, 3);
    EXPECT_EQ(Tool({"mount", image, "K", "--passphrase-file", PassFile(0), "--allow-kdf-above"}).exitCode, 0);
    Unmount("K");
    // Two lanes derive side by side and open like one.
    RunResult lanes =
        Tool({"add-key", image, "--passphrase-file", PassFile(0), "--allow-kdf-above", "--new-passphrase-file",
              PassFile(1), "--kdf-parallelism", "2", "--kdf-memory", "16384", "--kdf-passes", "1"});
    ASSERT_EQ(lanes.exitCode, 0) << lanes.err;
    EXPECT_NE(Tool({"info", image}).out.find("16384 KiB, 2 lanes"), std::string::npos);
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", PassFile(1)}).exitCode, 0);
    // passwd re-seals the slot it opens at the cost asked for; the other slot keeps its own.
    RunResult resealed = Tool({"passwd", image, "--passphrase-file", PassFile(1), "--new-passphrase-file", PassFile(2),
                               "--force-password", "--kdf-passes", "3", "--kdf-memory", "24576"});
    ASSERT_EQ(resealed.exitCode, 0) << resealed.err;
    std::string info = Tool({"info", image}).out;
    EXPECT_NE(info.find("key slot 1:     passphrase, Argon2id, 3 passes, 24576 KiB"), std::string::npos) << info;
    EXPECT_NE(info.find("key slot 0:     passphrase, Argon2id, 11 passes, 8192 KiB"), std::string::npos) << info;
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", PassFile(2), "--slot", "1"}).exitCode, 0);
    RunResult refused2 = Tool({"passwd", image, "--passphrase-file", PassFile(2), "--new-passphrase-file", PassFile(3),
                               "--kdf-passes", "11", "--kdf-memory", "8192"});
    EXPECT_EQ(refused2.exitCode, 2);
    EXPECT_NE(refused2.err.find("above the accepted cap"), std::string::npos) << refused2.err;
}

TEST_F(KeysTest, AVersionOneImageOpensUnchangedAndUpgradesKeepingPassphraseAndVolume)
{
    StartHost();
    std::string image = Image("v1.img");
    std::filesystem::copy_file(kFixture, image);
    // copy_file takes the permissions over from the fixture, which may be read-only in a source
    // tree, while upgrade has to write the copy.
    std::filesystem::permissions(image, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Replaces the usual passphrase 0 with the fixture's, leaving out the terminating zero.
    // PassFile(1) keeps its own text and serves as the wrong passphrase below.
    WriteFileBytes(PassFile(0), Bytes(kFixturePassphrase, kFixturePassphrase + sizeof kFixturePassphrase - 1));
    const Bytes plain = Pattern(65536, 17);
    const Bytes original = ReadFileBytes(image);

    EXPECT_NE(Tool({"info", image}).out.find("header version: 1"), std::string::npos);
    EXPECT_EQ(MountReads(image, {"--passphrase-file", PassFile(0)}, plain), 0);
    // Version 1 has no slots to add or label to set.
    for (std::vector<std::string> args : {std::vector<std::string>{"add-key", image, "--passphrase-file", PassFile(0),
                                                                   "--new-passphrase-file", PassFile(1)},
                                          {"relabel", image, "x", "--passphrase-file", PassFile(0)}}) {
        RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("run veldractl upgrade first"), std::string::npos) << r.err;
    }
    // Covers everything so far: info, the mount with its read, and the two refused verbs have left
    // each byte as it was.
    EXPECT_EQ(ReadFileBytes(image), original);

    EXPECT_EQ(Tool({"upgrade", image, "--passphrase-file", PassFile(1)}).exitCode, 3);
    RunResult up = Tool({"upgrade", image, "--passphrase-file", PassFile(0)});
    ASSERT_EQ(up.exitCode, 0) << up.err;
    Bytes upgraded = ReadFileBytes(image);
    EXPECT_EQ(Volume(upgraded), Volume(original)) << "the volume's stored form does not change with the header";
    EXPECT_EQ(upgraded[492], original[492]);
    // The journal exists only while the header is being replaced; one left after success would be
    // acted on by the next writing verb.
    EXPECT_FALSE(std::filesystem::exists(image + ".header-journal"));
    RunResult info = Tool({"info", image});
    EXPECT_NE(info.out.find("header version: 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("cipher:         aes"), std::string::npos) << info.out;
    // No derivation options were given to upgrade, so the new slot shows the default cost and not
    // that of kFastKdf.
    EXPECT_NE(info.out.find("key slot 0:     passphrase, Argon2id, 2 passes, 65536 KiB"), std::string::npos)
        << info.out;
    EXPECT_EQ(MountReads(image, {"--passphrase-file", PassFile(0)}, plain), 0);
    // Upgrading again changes nothing.
    EXPECT_EQ(Tool({"upgrade", image, "--passphrase-file", PassFile(0)}).exitCode, 0);
    EXPECT_EQ(ReadFileBytes(image), upgraded);
}

TEST_F(KeysTest, RelabelAndInfoShowTheImageIdAndLabelWhichAreAuthenticated)
{
    std::string image = Image("disk.img");
    RunResult c =
        Tool(With({"create", image, "--size", "64K", "--passphrase-file", PassFile(0), "--label", "backup"}, kFastKdf));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    auto Field = [&](const char* name) {
        std::string out = Tool({"info", image}).out;
        size_t at = out.find(name);
        EXPECT_NE(at, std::string::npos) << out;
        size_t end = out.find('\n', at);
        return out.substr(at + 16, end - at - 16);
    };
    std::string id = Field("image id:");
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(Field("label:"), "backup");
    ASSERT_EQ(Tool({"relabel", image, "photos 2026", "--passphrase-file", PassFile(0)}).exitCode, 0);
    EXPECT_EQ(Field("label:"), "photos 2026");
    EXPECT_EQ(Field("image id:"), id);
    EXPECT_EQ(Tool({"relabel", image, "x", "--passphrase-file", PassFile(1)}).exitCode, 3);

    // list shows them for a mounted image: the label beside the image, both in JSON.
    StartHost();
    ASSERT_EQ(Tool({"mount", image, "K", "--passphrase-file", PassFile(0)}).exitCode, 0);
    EXPECT_NE(Tool({"list"}).out.find(image + " [photos 2026]\n"), std::string::npos);
    RunResult json = Tool({"list", "--json"});
    EXPECT_NE(json.out.find("\"id\": \"" + id + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"label\": \"photos 2026\""), std::string::npos) << json.out;
    Unmount("K");
    RunResult infoJson = Tool({"info", image, "--json"});
    EXPECT_NE(infoJson.out.find("\"id\": \"" + id + "\""), std::string::npos) << infoJson.out;
    EXPECT_NE(infoJson.out.find("\"kind\": \"passphrase\""), std::string::npos) << infoJson.out;
    // Labels are UTF-8 text without control characters, at most 48 bytes.
    struct Refused {
        std::string label;
        const char* said;
    } refused[] = {
        {std::string(49, 'a'), "at most 48 bytes"},
        {"\xff\xfe", "not valid UTF-8"},
        {"\xc0\xaf", "not valid UTF-8"},  // an overlong '/'
        {"red\x1b[31m", "control character"},
        {"two\nlines", "control character"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.said);
        RunResult bad = Tool({"relabel", image, r.label, "--passphrase-file", PassFile(0)});
        EXPECT_EQ(bad.exitCode, 2) << bad.err;
        EXPECT_NE(bad.err.find(r.said), std::string::npos) << bad.err;
    }
    EXPECT_EQ(Tool({"relabel", image, "\u00e9t\u00e9 \u65e5\u8a18", "--passphrase-file", PassFile(0)}).exitCode, 0);
    EXPECT_EQ(Field("label:"), "\u00e9t\u00e9 \u65e5\u8a18");
    ASSERT_EQ(Tool({"relabel", image, "photos 2026", "--passphrase-file", PassFile(0)}).exitCode, 0);
    // A label planted in the file (what the MAC would catch) is shown escaped, also in JSON,
    // and info says that it checked no MAC.
    {
        Bytes planted = ReadFileBytes(image);
        std::memcpy(planted.data() + 432, "\xff\x1b[2J\n", 6);
        std::string plantedImage = Image("planted.img");
        WriteFileBytes(plantedImage, planted);
        RunResult text = Tool({"info", plantedImage});
        EXPECT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("label:          \\xff\\x1b[2J\\x0a 2026\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("header MAC:     not checked"), std::string::npos) << text.out;
        RunResult json = Tool({"info", plantedImage, "--json"});
        ASSERT_EQ(json.exitCode, 0) << json.err;
        EXPECT_NE(json.out.find("\"mac_checked\": false"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"label\": \"\\\\xff\\\\x1b[2J\\\\x0a 2026\""), std::string::npos) << json.out;
    }

    // Another image has another ID; a label edited in the file breaks the header's MAC.
    std::string other = Image("other.img");
    ASSERT_EQ(Tool(With({"create", other, "--size", "64K", "--passphrase-file", PassFile(0)}, kFastKdf)).exitCode, 0);
    EXPECT_EQ(Tool({"info", other}).out.find(id), std::string::npos);
    Bytes bytes = ReadFileBytes(image);
    bytes[432] = 'P';
    WriteFileBytes(image, bytes);
    EXPECT_EQ(Field("label:"), "Photos 2026") << "the label is in the clear";
    RunResult t = Tool({"test-passphrase", image, "--passphrase-file", PassFile(0)});
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.err.find("damaged or was changed"), std::string::npos) << t.err;
}

// Each verb that rewrites the header, interrupted after its journal is durable: a torn header
// comes back as it was, a whole new one stays, as for passwd.
TEST_F(KeysTest, EveryHeaderChangeInterruptedLeavesTheOldOrTheNewHeader)
{
    struct Case {
        const char* verb;
        std::vector<std::string> args;
        bool version1;
    } cases[] = {
        {"passwd", {"--passphrase-file", "-", "--new-passphrase-file", "-"}, false},
        {"add-key", {"--passphrase-file", "-", "--new-passphrase-file", "-"}, false},
        {"remove-key", {"--slot", "1", "--passphrase-file", "-"}, false},
        {"relabel", {"new label", "--passphrase-file", "-"}, false},
        {"upgrade", {"--passphrase-file", "-"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        std::string image = Image((std::string(c.verb) + ".img").c_str());
        std::string input = "passphrase 0\npassphrase 1\n";
        if (c.version1) {
            std::filesystem::copy_file(kFixture, image);
            input = std::string(kFixturePassphrase) + "\n";
        } else {
            FastImage(image);
            ASSERT_EQ(AddKey(image, {"--passphrase-file", PassFile(0), "--new-passphrase-file", PassFile(3)}).exitCode,
                      0);
        }
        Bytes original = ReadFileBytes(image);
        std::vector<std::string> args = With({c.verb, image}, c.args);
        RunResult r = Tool(args, input);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Bytes changed = ReadFileBytes(image);
        ASSERT_NE(Header(changed), Header(original));
        EXPECT_EQ(Volume(changed), Volume(original));

        Bytes oldHeader = Header(original), newHeader = Header(changed);
        Bytes journal = HeaderJournal(oldHeader, newHeader);

        // The new header's write reached only its first 300 bytes.
        Bytes torn = original;
        std::copy(newHeader.begin(), newHeader.begin() + 300, torn.begin());
        WriteFileBytes(image, torn);
        WriteFileBytes(image + ".header-journal", journal);
        // A read-only verb leaves it; the next writing verb finishes it before anything else
        // (here a passwd that then stops at a wrong passphrase).
        EXPECT_EQ(Tool({"info", image}).exitCode, 0);
        EXPECT_EQ(ReadFileBytes(image), torn);
        const std::vector<std::string> finish = {"passwd", image, "--passphrase-file", "-", "--new-passphrase-file",
                                                 "-"};
        EXPECT_EQ(Tool(finish, "not it\nx\n").exitCode, 3);
        EXPECT_EQ(ReadFileBytes(image), original);
        EXPECT_FALSE(std::filesystem::exists(image + ".header-journal"));

        WriteFileBytes(image, changed);
        WriteFileBytes(image + ".header-journal", journal);
        EXPECT_EQ(Tool(finish, "not it\nx\n").exitCode, 3);
        EXPECT_EQ(ReadFileBytes(image), changed);

        // Cut off between the two copies: the second (written first; appended for an image that
        // gains it) is new, the first still old; the journal puts the old one back in both.
        Bytes between = original;
        if (HasHeaderCopy(original))
            between.resize(between.size() - 512);  // the old second copy
        else
            between.resize(between.size() + 512, 0);  // the zero sector before an appended copy
        between.insert(between.end(), newHeader.begin(), newHeader.end());
        WriteFileBytes(image, between);
        WriteFileBytes(image + ".header-journal", journal);
        EXPECT_EQ(Tool(finish, "not it\nx\n").exitCode, 3);
        EXPECT_EQ(ReadFileBytes(image), original);
        // The first copy new and the second still old: both become the new one.
        Bytes stale = changed;
        std::copy(oldHeader.begin(), oldHeader.end(), stale.end() - 512);
        if (HasHeaderCopy(changed) && HasHeaderCopy(original)) {
            WriteFileBytes(image, stale);
            WriteFileBytes(image + ".header-journal", journal);
            EXPECT_EQ(Tool(finish, "not it\nx\n").exitCode, 3);
            EXPECT_EQ(ReadFileBytes(image), changed);
        }
    }
}

}  // namespace
