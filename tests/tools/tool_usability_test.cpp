// What a careful user meets: one line and one exit code per cause, a disk in use kept mounted,
// a full file system cleaned up after, passphrase checks and tries, a read-only disk, the host
// seen and stopped.
#include <pty.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "held_disk.h"
#include "tool_process.h"

namespace {

// What one terminal session left behind. Output, errors and prompts share the one terminal, so the
// transcript holds them in the order they were shown.
struct TerminalRun {
    int exitCode;
    std::string transcript;
};

// Runs the tool on a fresh pseudo-terminal (its controlling terminal, so /dev/tty is it) and
// answers each passphrase prompt with the next of answers.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& answers,
                          const std::string& home)
{
    int master = -1;
    // forkpty gives the child a new session whose terminal is the slave side, also used for its
    // input, output and errors. The parent keeps the master side and plays the user through it.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Set in the child, so the test process keeps its own HOME. Images under this folder then
        // show up in prompts as ~/name.
        setenv("HOME", home.c_str(), 1);
        ExecProgram(ToolPath(), args);
    }
    TerminalRun run{-1, ""};
    // answered is the index of the next answer to send. consumed is the transcript length when the
    // last answer was sent, so text before it no longer counts as an open prompt.
    size_t answered = 0, consumed = 0;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        // Thirty seconds without output end the session, which keeps a tool that hangs, or one
        // that asks for more than answers holds, from blocking the test run forever.
        if (poll(&p, 1, 30000) <= 0)
            break;
        char buffer[1024];
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux a read from the master fails with EIO once the last process has closed the
        // slave side, so a negative count is the normal end here, not a test failure.
        if (n <= 0)
            break;
        // Text is gathered across reads, so a prompt that arrives in two pieces is still
        // recognised once its second piece is in.
        run.transcript.append(buffer, static_cast<size_t>(n));
        // A prompt is a last line that asks for a passphrase and waits after its colon.
        size_t lineStart = run.transcript.rfind('\n');
        // Without any line break yet, the last line starts at 0.
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        // Starting at the later of the two positions stops a prompt from being answered twice. If
        // "Passphrase: " is the whole transcript, its answer sets consumed to 12, and whatever
        // follows on the same line is looked at from 12 on. Neither position can exceed the
        // transcript's length, so substr does not throw.
        std::string last = run.transcript.substr(std::max(lineStart, consumed));
        // Leaving off the first letter matches both "Passphrase" and "passphrase". The colon and
        // space must be the very end of the text, so a message that merely mentions a passphrase
        // is not answered.
        bool prompt = last.find("assphrase") != std::string::npos && last.size() >= 2 &&
                      last.compare(last.size() - 2, 2, ": ") == 0;
        // Spare answers are never sent unasked: one goes out per prompt seen, so a list may be
        // longer than the session needs.
        if (prompt && answered < answers.size()) {
            std::string line = answers[answered++] + "\n";
            EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            consumed = run.transcript.size();
        }
    }
    // Closed before the wait: a child still sitting at a prompt gets a hang-up, where an open
    // master could leave waitpid blocked.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = ExitCodeOf(status);
    return run;
}

// Counts matches that may overlap, because the search resumes one character after the last match:
// "aa" is found twice in "aaa". The callers use it for prompts and for line breaks, which cannot
// overlap themselves.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A small tmpfs of its own at path while it lives (root only); mounted says whether it is.
struct ScratchFileSystem {
    std::string path;
    bool mounted = false;
    ScratchFileSystem(std::string where, const char* size) : path(std::move(where))
    {
        // The mount point must exist before mount is called. The folder is made even when the
        // mount is then not tried or fails, and the destructor leaves it in place.
        std::filesystem::create_directories(path);
        // The user check comes first, so mount is not even tried without root. A size of "4m"
        // becomes the mount option "size=4m". A failed mount is no error here: the tests look at
        // mounted and skip themselves.
        mounted =
            geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    // Runs on early exits too, such as a failed ASSERT or a skip. MNT_DETACH takes the mount out
    // of the folder tree at once, even if some process still has a file open on it.
    ~ScratchFileSystem()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

// Fixture for the cases below: a HostTest whose passphrase file pass_ holds strong_. Tests that
// type at a terminal use strong_ itself, so both ways open the same image.
class UsabilityTest : public HostTest {
protected:
    void SetUp() override
    {
        // The base goes first, so that what is written to pass_ next is not replaced by its
        // set-up.
        HostTest::SetUp();
        // Strong enough for the quality check, so that only the cases about it see warnings.
        WriteFileBytes(pass_, Bytes(strong_.begin(), strong_.end()));
    }
    const std::string strong_ = "ochre lantern quietly 83 vexes";
};

// Two tables of faults, run in two states: first with no host running, then with one host that has
// a disk mounted and held open. The message and exit code of a row depend on that state, so a row
// belongs to its table.
TEST_F(UsabilityTest, EachFaultHasOneLineOneWordingAndItsOwnExitCode)
{
    std::string a = Image("a.img"), b = Image("b.img"), missing = Image("missing.img");
    // A passphrase that opens neither image, for the row that expects exit code 3.
    WriteFileBytes(Image("wrong"), Bytes{'n', 'o'});
    Create(a, "aes");
    Create(b, "aes");
    // The message is compared as the start of the error line after "veldractl: ", so a row may
    // leave off the tail of a long message.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::string noHost = "no host runs at " + socket_;
    const std::string verbs = "the verbs are create, mount, unmount, list, check, passwd";
    // No host runs for these rows, yet a bad letter gives 2, a wrong passphrase 3 and a missing
    // image 7 rather than 4. They thus also pin down that the tool finds such faults before it
    // misses the host.
    std::vector<Case> withoutHost = {
        {{"open", "x"}, 2, "unknown verb 'open'; " + verbs},
        {{}, 2, "no verb given; " + verbs},
        {{"mount", a, "9", "--passphrase-file", pass_}, 2, "'9' is not a drive letter; use one of A to Y"},
        {{"unmount", "Z:"}, 2, "'Z:' is not a drive letter; use one of A to Y"},
        {{"check", "ab", a}, 2, "'ab' is not a drive letter; use one of A to Y"},
        {{"serve", "--letter", "7"}, 2, "'7' is not a drive letter; use one of A to Y"},
        {{"create", Image("x.img"), "--size", "64K", "--cipher", "xor", "--passphrase-file", pass_},
         2,
         "cipher 'xor' does not keep data secret"},
        {{"create", Image("x.img"), "--size", "64K", "--cipher", "rc4", "--passphrase-file", pass_},
         2,
         "cipher 'rc4' does not keep data secret"},
        {{"create", Image("x.img"), "--size", "64K", "--cipher", "none", "--passphrase-file", pass_},
         2,
         "cipher 'none' does not keep data secret"},
        {{"mount", a, "E", "--passphrase-file", Image("wrong")}, 3, "wrong passphrase for " + a},
        {{"list"}, 4, noHost},
        {{"unmount", "E"}, 4, noHost},
        {{"status"}, 4, noHost},
        {{"mount", missing, "E", "--passphrase-file", pass_}, 7, missing + " does not exist"},
        {{"info", missing}, 7, missing + " does not exist"},
        {{"passwd", missing}, 7, missing + " does not exist"},
        {{"passwd", a, "--key-file", pass_},
         2,
         "passwd has no option --key-file; passwd changes a passphrase: replace a key file with add-key "
         "--new-key-file, then remove-key"},
        {{"mount", a, "--bogus"}, 2, "mount has no option --bogus (veldractl mount --help)"},
        {{"mount"}, 2, "IMAGE is required (veldractl mount --help)"},
    };
    // These rows count on image a being mounted as E with one handle open, and on b being free.
    // Each is refused, so none changes the state for the next; the unmount of E would do so if it
    // went through.
    std::vector<Case> withHost = {
        {{"unmount", "G"}, 7, "G: is not mounted"},
        {{"mount", b, "E", "--passphrase-file", pass_}, 6, "E: is already in use; choose another letter"},
        {{"mount", a, "F", "--passphrase-file", pass_}, 6, a + " is in use as E: (unmount it first)"},
        {{"unmount", "E"}, 6, "E: is in use by 1 open handle; close it or use --force"},
    };
    auto run = [&](const Case& c) {
        std::string shown;
        for (const auto& arg : c.args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        RunResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // rfind with position 0 can match at the very start and nowhere else, which makes this a
        // test for a prefix.
        EXPECT_EQ(r.err.rfind("veldractl: " + c.message, 0), 0u) << r.err;
        // One line break in all means that no usage text or second message follows the first line.
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.err.find("0x"), std::string::npos) << "these causes need no status number: " << r.err;
    };
    for (const Case& c : withoutHost)
        run(c);
    // The three create rows with refused ciphers name this file, and none may have left it behind.
    EXPECT_FALSE(std::filesystem::exists(Image("x.img")));

    StartHost();
    Mount(a, "E");
    // Lives until the end of the test, so the handle is open for the whole second table. Without
    // it the last row would unmount E instead of being refused.
    HeldDisk held(socket_, 'E');
    ASSERT_EQ(held.opened, STATUS_SUCCESS);
    for (const Case& c : withHost)
        run(c);
}

// The disk driver only says that the image did not open; the tool tells the causes apart.
TEST_F(UsabilityTest, AnImageTheHostCannotOpenGetsTheReasonInWords)
{
    // Both images lie on this file system, so the test can make it read-only without touching the
    // folder that holds the socket and passphrase file.
    ScratchFileSystem scratch(dir_ + "/place", "4m");
    if (!scratch.mounted)
        GTEST_SKIP() << "needs root and a tmpfs to mount a file system read-only and set the immutable flag";
    const std::string& place = scratch.path;
    StartHost();
    std::string frozen = place + "/frozen.img", readOnly = place + "/ro.img";
    Create(frozen, "aes", "64K");
    Create(readOnly, "aes", "64K");
    // Done after the image is made, since an immutable file can no longer be written, not even by
    // root.
    ASSERT_EQ(std::system(("chattr +i '" + frozen + "'").c_str()), 0);
    const Bytes written = Pattern(1024, 5);
    // Known data goes in while the image is still writable; the read-only mount at the end must
    // return the same bytes.
    Mount(readOnly, "E");
    Bytes copy = written;
    ASSERT_EQ(DiskIo('E', true, &copy, 0), STATUS_SUCCESS);
    Unmount("E");
    // The order matters: the second setup turns the whole file system read-only and leaves it so.
    // With the rows swapped, the immutable image would have two reasons not to open.
    struct Case {
        std::string name;
        // A failed ASSERT inside such a lambda leaves the lambda, not the test, so the checks
        // after it still run.
        std::function<void()> setup;
        std::string image;
        std::string message;
    } cases[] = {
        {"immutable", [] {}, frozen, frozen + " is immutable or append-only; clear that with chattr -i -a"},
        {"read-only file system",
         [&] { ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }, readOnly,
         readOnly + " is on a read-only file system; mount it with --read-only or copy it to a writable place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        RunResult r = Tool({"mount", c.image, "E", "--passphrase-file", pass_});
        EXPECT_EQ(r.exitCode, 5);
        // Compared whole, unlike in the table test above, so nothing may follow the advice.
        EXPECT_EQ(r.err, "veldractl: " + c.message + "\n");
        EXPECT_EQ(ListRows(Tool({"list"}).out), "") << "nothing stays mounted";
    }
    // What the message advises works: a read-only disk opens its image for reading only.
    RunResult ro = Tool({"mount", readOnly, "E", "--read-only", "--passphrase-file", pass_});
    ASSERT_EQ(ro.exitCode, 0) << ro.err;
    // Filled with a value of its own, so a read that reports success but leaves the buffer alone
    // fails the comparison.
    Bytes back(1024, 0xEE);
    EXPECT_EQ(DiskIo('E', false, &back, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, written);
    EXPECT_EQ(DiskIo('E', true, &back, 0), STATUS_MEDIA_WRITE_PROTECTED);
    Unmount("E");
    // Remounting without MS_RDONLY makes the file system writable again. It has to come before
    // chattr, which cannot clear a flag on a read-only file system.
    mount(nullptr, place.c_str(), nullptr, MS_REMOUNT, nullptr);
    std::system(("chattr -i '" + frozen + "'").c_str());
}

// Takes one disk through a refused unmount, a forced one and a plain one. The data written first
// shows that the refusal left the disk working.
TEST_F(UsabilityTest, UnmountKeepsADiskInUseAndForceSaysWhatItCutOff)
{
    StartHost();
    std::string image = Image("a.img");
    Create(image, "aes");
    Mount(image, "E");
    Bytes data = Pattern(4096, 3);
    ASSERT_EQ(DiskIo('E', true, &data, 0), STATUS_SUCCESS);
    {
        // Two handles, so that the plural wording is seen; the table test above covers the wording
        // for one. The block closes both before the image is mounted again.
        HeldDisk first(socket_, 'E'), second(socket_, 'E');
        ASSERT_EQ(second.opened, STATUS_SUCCESS);
        // The 2 is the number of open handles.
        EXPECT_EQ(ListRows(Tool({"list"}).out), ListRow("E", "256.0 KiB", "aes", "passphrase", 2, image));
        RunResult refused = Tool({"unmount", "E"});
        EXPECT_EQ(refused.exitCode, 6);
        EXPECT_EQ(refused.err, "veldractl: E: is in use by 2 open handles; close them or use --force\n");
        // Still mounted and serving whoever holds it.
        Bytes back(4096);
        EXPECT_EQ(first.Read(&back), STATUS_SUCCESS);
        EXPECT_EQ(back, data);

        RunResult forced = Tool({"unmount", "E", "--force"});
        EXPECT_EQ(forced.exitCode, 0) << forced.err;
        // The report of what was cut off goes to the error stream even though the command succeeds
        // with 0.
        EXPECT_NE(forced.err.find("E: unmounted; cut off 2 open handles"), std::string::npos) << forced.err;
        EXPECT_NE(first.Read(&back), STATUS_SUCCESS) << "a cut-off handle still reads";
    }
    EXPECT_EQ(ListRows(Tool({"list"}).out), "");
    // Without users an unmount needs no force.
    Mount(image, "E");
    RunResult plain = Tool({"unmount", "E"});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.err, "");
}

TEST_F(UsabilityTest, FillOnAFullFileSystemSaysSoAndRemovesWhatItMade)
{
    // 1 MiB of room for a 4 MiB image: the fill has to fail part of the way.
    ScratchFileSystem small(dir_ + "/small", "1m");
    if (!small.mounted)
        GTEST_SKIP() << "needs root and a tmpfs for a small file system";
    StartHost();
    std::string image = small.path + "/big.img";
    RunResult r = Tool({"create", image, "--size", "4M", "--fill", "--progress=none", "--passphrase-file", pass_});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_NE(r.err.find("no space left on device for " + image), std::string::npos) << r.err;
    // C000007F is the NT status for a full disk; the user should get the words without the number.
    EXPECT_EQ(r.err.find("C000007F"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_EQ(ListRows(Tool({"list"}).out), "") << "the fill's temporary disk is gone";
    // One that fits is made whole.
    RunResult fits = Tool({"create", image, "--size", "256K", "--fill", "--progress=json", "--passphrase-file", pass_});
    // The same path is used again, so this also shows that the failed attempt left neither a file
    // in the way nor its space taken.
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    // 256K is 256 * 1024 = 262144 bytes, and done has to reach total.
    EXPECT_NE(fits.out.find("\"done\":262144,\"total\":262144"), std::string::npos) << fits.out;
    EXPECT_NE(fits.out.find("\"finished\":true"), std::string::npos) << fits.out;
    EXPECT_EQ(std::filesystem::file_size(image), 4096u + 262144u + 1024u);  // aes-xts, the volume at 4096
}

TEST_F(UsabilityTest, AHeaderBackupThatDoesNotFitLeavesNoFileBehind)
{
    // The image lies outside this file system; the backup alone has to find room on it.
    ScratchFileSystem small(dir_ + "/small", "64k");
    if (!small.mounted)
        GTEST_SKIP() << "needs root and a tmpfs for a small file system";
    std::string image = Image("e.img"), backup = small.path + "/e.hdr", filler = small.path + "/filler";
    ASSERT_EQ(Tool({"create", image, "--size", "256K", "--passphrase-file", pass_}).exitCode, 0);
    // Every block of the file system taken.
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(4096, 'x');
        // At most 64 * 4096 = 256 KiB, four times what the file system holds, so the loop ends on
        // a failed write. The flush pushes each block out at once; its failure marks the stream,
        // and the next write then returns false.
        for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i)
            fill.flush();
    }
    RunResult full = Tool({"header-backup", image, backup});
    EXPECT_NE(full.exitCode, 0);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // The filler takes the data blocks, but a file's name can still be created, so an empty or
    // partial backup could be left if the tool did not remove it.
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small.path), {}), 1) << "only the filler is left";
    // With room again the backup is made, not refused as one that exists.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    RunResult fits = Tool({"header-backup", image, backup});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_EQ(std::filesystem::file_size(backup), 512u);
    EXPECT_EQ(Tool({"header-backup", image, backup}).exitCode, 1) << "an existing backup is kept";
}

// A weak passphrase from a file is warned about and still used, with exit code 0. At a terminal
// the same weakness is refused, as the next test shows.
TEST_F(UsabilityTest, PassphraseFilesAndWeakPassphrasesAreWarnedAbout)
{
    // warnings lists the expected lines, one entry per line. The line count must match its size,
    // so an unexpected extra warning fails the case too. In the last row --force-password silences
    // the weakness warning but not the one about the file's mode.
    struct Case {
        std::string passphrase;
        mode_t mode;
        bool forcePassword;
        std::vector<std::string> warnings;
    } cases[] = {
        {strong_, 0600, false, {}},
        {strong_, 0644, false, {"is readable by others (mode 0644); chmod 600"}},
        {"secret", 0600, false, {"warning: the new passphrase is weak"}},
        {"secret", 0640, true, {"is readable by others (mode 0640)"}},
    };
    // Numbers the files, p0 with i0.img and so on, so no case meets the image of an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        // The mode is shown in decimal here: 0600 appears as 384 and 0644 as 420.
        SCOPED_TRACE(c.passphrase + " " + std::to_string(c.mode));
        // Built from std::string, not from a literal: gcc 12 at -O3 warns falsely (-Wrestrict)
        // about the inserts that "literal" + std::string compiles to.
        const std::string number = std::to_string(n++);
        std::string file = Image((std::string("p") + number).c_str()),
                    image = Image((std::string("i") + number + ".img").c_str());
        WriteFileBytes(file, Bytes(c.passphrase.begin(), c.passphrase.end()));
        // Set after writing, so the umask has no say in the mode the tool sees.
        chmod(file.c_str(), c.mode);
        std::vector<std::string> args = {"create", image, "--size", "64K", "--passphrase-file", file};
        if (c.forcePassword)
            args.push_back("--force-password");
        RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Count(r.err, "\n"), c.warnings.size()) << r.err;
        for (const std::string& w : c.warnings)
            EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    }
}

// Runs on one home folder from start to end: the refused create must leave secret.img missing, the
// create with a fill makes it, and the mounts at the end open it.
TEST_F(UsabilityTest, OnATerminalThePromptNamesTheImageAndGivesThreeTries)
{
    StartHost();
    std::filesystem::create_directories(dir_ + "/home");
    std::string image = dir_ + "/home/secret.img";
    std::vector<std::string> base = {"--socket", socket_, "--no-start"};
    // Puts the socket options in front of the verb, since RunOnTerminal passes its arguments to
    // the tool just as they are.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return args;
    };
    // A weak passphrase typed three times is refused; the image is not made.
    TerminalRun weak = RunOnTerminal(with({"create", image, "--size", "64K"}),
                                     {"abc", "abc", "abc", "abc", "abc", "abc"}, dir_ + "/home");
    // Six answers were on offer, so it is the tool that ends the session after three tries, not a
    // lack of input.
    EXPECT_EQ(weak.exitCode, 9) << weak.transcript;
    EXPECT_EQ(Count(weak.transcript, "New passphrase for ~/secret.img: "), 3u) << weak.transcript;
    EXPECT_FALSE(std::filesystem::exists(image));
    // add-key holds a new passphrase to the same rule: the weakest slot sets the image's strength.
    std::string keyed = dir_ + "/home/keyed.img";
    ASSERT_EQ(Tool({"create", keyed, "--size", "64K", "--passphrase-file", pass_}).exitCode, 0);
    // The whole image, not just its header, so the comparison below shows that the refused add-key
    // wrote nothing at all.
    Bytes header = ReadFileBytes(keyed);
    TerminalRun weakSlot = RunOnTerminal(with({"add-key", keyed, "--passphrase-file", pass_}),
                                         {"abc", "abc", "abc", "abc", "abc", "abc"}, dir_ + "/home");
    EXPECT_EQ(weakSlot.exitCode, 9) << weakSlot.transcript;
    EXPECT_EQ(Count(weakSlot.transcript, "New passphrase: "), 3u) << weakSlot.transcript;
    EXPECT_EQ(ReadFileBytes(keyed), header);
    TerminalRun forced = RunOnTerminal(with({"add-key", keyed, "--passphrase-file", pass_, "--force-password",
                                             "--kdf-memory", "8192", "--kdf-passes", "1"}),
                                       {"abc", "abc"}, dir_ + "/home");
    EXPECT_EQ(forced.exitCode, 0) << forced.transcript;
    // A fill on a terminal draws its bar; off a terminal it draws nothing.
    TerminalRun made =
        RunOnTerminal(with({"create", image, "--size", "4M", "--fill"}), {strong_, strong_}, dir_ + "/home");
    // An ASSERT, because the mounts below need this image and its passphrase strong_.
    ASSERT_EQ(made.exitCode, 0) << made.transcript;
    // The carriage return puts the cursor back to the start of the line, so the bar is drawn over
    // itself.
    EXPECT_NE(made.transcript.find("\rfilling ["), std::string::npos) << made.transcript;
    EXPECT_NE(made.transcript.find("] 100%"), std::string::npos) << made.transcript;
    RunResult quiet = Tool({"create", Image("quiet.img"), "--size", "1M", "--fill", "--passphrase-file", pass_});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");

    // The case that succeeds must come last: it leaves K mounted for the check after the loop, and
    // K has to be free for both mounts.
    struct Case {
        std::vector<std::string> answers;
        int exitCode;
        size_t prompts;
    } cases[] = {
        {{"no", "still no", "never"}, 3, 3},
        {{"no", strong_}, 0, 2},
    };
    for (const Case& c : cases) {
        TerminalRun run = RunOnTerminal(with({"mount", image, "K"}), c.answers, dir_ + "/home");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.transcript;
        EXPECT_EQ(Count(run.transcript, "Passphrase for ~/secret.img: "), c.prompts) << run.transcript;
        // The last prompt is followed by success or by giving up, not by another try. So three
        // wrong answers show this line twice, and one wrong answer before the right one shows it
        // once.
        EXPECT_EQ(Count(run.transcript, "Wrong passphrase; try again."), c.prompts - 1) << run.transcript;
    }
    EXPECT_EQ(Tool({"check", "K", image}).exitCode, 0);
    Unmount("K");
}

// On a terminal reencrypt asks the passphrase of each other passphrase slot in turn, under the
// slot's number; an empty answer drops the slot, which only --force allows.
TEST_F(UsabilityTest, OnATerminalReencryptAsksEachSlotInTurn)
{
    StartHost();
    std::filesystem::create_directories(dir_ + "/home");
    // base is built once with three passphrase slots and then left alone; each case works on a
    // fresh copy of it called image.
    const std::string base = dir_ + "/home/base.img", image = dir_ + "/home/slots.img";
    const std::string second = "second slot passphrase 52", third = "third slot passphrase 73";
    ASSERT_EQ(Tool(With({"create", base, "--size", "64K", "--passphrase-file", pass_}, kFastKdf)).exitCode, 0);
    // pass_ opens slot 0, so these two land in slots 1 and 2. The prompts and messages checked
    // below rely on that order.
    for (const std::string& fresh : {second, third}) {
        WriteFileBytes(Image("fresh"), Bytes(fresh.begin(), fresh.end()));
        RunResult added = Tool(
            With({"add-key", base, "--passphrase-file", pass_, "--new-passphrase-file", Image("fresh")}, kFastKdf));
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    const Bytes original = ReadFileBytes(base);
    // thirdOpens says whether the third passphrase must still open the image afterwards. It stays
    // true in the refused case, where the image is left as it was.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> answers;
        int exitCode;
        const char* words;
        bool thirdOpens;
    } cases[] = {
        {"every slot", {}, {strong_, second, third}, 0, "", true},
        {"one dropped without --force", {}, {strong_, second, ""}, 1, "would drop key slot 2 (passphrase)", true},
        {"one dropped with --force", {"--force"}, {strong_, second, ""}, 0, "dropping key slot 2 (passphrase)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // copy_file throws if its target exists, so the copy from the previous case goes first.
        std::filesystem::remove(image);
        std::filesystem::copy_file(base, image);
        std::vector<std::string> args = {"--socket", socket_, "--no-start", "reencrypt", image, "--progress", "none"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        TerminalRun run = RunOnTerminal(args, c.answers, dir_ + "/home");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.transcript;
        EXPECT_EQ(Count(run.transcript, "Passphrase for ~/slots.img: "), 1u) << run.transcript;
        // Checked in the refused case too: the tool asks about every slot before it decides that
        // one would be dropped.
        EXPECT_EQ(Count(run.transcript, "Passphrase of key slot 1 (empty: drop the slot) for ~/slots.img: "), 1u)
            << run.transcript;
        EXPECT_EQ(Count(run.transcript, "Passphrase of key slot 2 (empty: drop the slot) for ~/slots.img: "), 1u)
            << run.transcript;
        EXPECT_NE(run.transcript.find(c.words), std::string::npos) << run.transcript;
        if (c.exitCode != 0) {
            // A refused run must leave the file as it was, byte for byte.
            EXPECT_EQ(ReadFileBytes(image), original);
        }
        WriteFileBytes(Image("third"), Bytes(third.begin(), third.end()));
        WriteFileBytes(Image("second"), Bytes(second.begin(), second.end()));
        // The second passphrase still opens slot 1 after a reencrypt, so slots keep their numbers,
        // whether or not slot 2 was dropped.
        EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", Image("second")}).out,
                  "key slot 1 opens " + image + "\n");
        EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", Image("third")}).exitCode, c.thirdOpens ? 0 : 3);
    }
}

TEST_F(UsabilityTest, AReadOnlyMountRefusesWritesAndSaysItIsNotWritable)
{
    StartHost();
    std::string image = Image("a.img");
    Create(image, "aes");
    Mount(image, "E");
    Bytes data = Pattern(1024, 9);
    ASSERT_EQ(DiskIo('E', true, &data, 0), STATUS_SUCCESS);
    Unmount("E");
    // Taken after the unmount, when the written data is in the file. The comparison further down
    // then covers the whole read-only mount, including the write it refused.
    const Bytes stored = ReadFileBytes(image);

    ASSERT_EQ(Tool({"mount", image, "E", "--read-only", "--passphrase-file", pass_}).exitCode, 0);
    Bytes other = Pattern(1024, 10), back(1024);
    EXPECT_EQ(DiskIo('E', true, &other, 0), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(DiskIo('E', false, &back, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(ListRows(Tool({"list"}).out), ListRow("E", "256.0 KiB", "aes", "passphrase,ro", 0, image));
    nlohmann::json list = nlohmann::json::parse(Tool({"list", "--json"}).out);
    EXPECT_EQ(list[0]["read_only"], true);
    Unmount("E");
    EXPECT_EQ(ReadFileBytes(image), stored);

    Mount(image, "E");
    // The same image mounted plainly is writable again, so read-only belongs to the mount and is
    // not recorded in the image.
    EXPECT_EQ(nlohmann::json::parse(Tool({"list", "--json"}).out)[0]["read_only"], false);
    Unmount("E");
}

TEST_F(UsabilityTest, StatusShowsTheHostAndStopEndsItOnlyWhenNothingIsMountedOrForced)
{
    StartHost();
    std::string image = Image("a.img");
    Create(image, "twofish");
    Mount(image, "E");
    RunResult text = Tool({"status"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // Compared up to "up " and no further, because the time after it differs from run to run.
    EXPECT_EQ(text.out.rfind("host:    running at " + socket_ + " (pid " + std::to_string(host_) + ", uid " +
                                 std::to_string(geteuid()) + ", up ",
                             0),
              0u)
        << text.out;
    EXPECT_NE(text.out.find(ListRow("E", "256.0 KiB", "twofish", "passphrase", 0, image)), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("servers: none"), std::string::npos) << text.out;
    nlohmann::json status = nlohmann::json::parse(Tool({"status", "--json"}).out);
    EXPECT_EQ(status["host"]["pid"], host_);
    EXPECT_EQ(status["host"]["running"], true);
    EXPECT_GE(status["host"]["uptime_seconds"].get<int>(), 0);
    EXPECT_EQ(status["disks"][0]["letter"], "E");
    EXPECT_EQ(status["disks"][0]["image"], image);

    RunResult kept = Tool({"stop"});
    // 6 is also what an unmount gives for a disk in use: something still needs what the command
    // would take away.
    EXPECT_EQ(kept.exitCode, 6);
    EXPECT_NE(kept.err.find("the host keeps running: E: is mounted; unmount it or use stop --force"), std::string::npos)
        << kept.err;
    // The disk still answers after the refused stop, so nothing was unmounted on the way to the
    // refusal.
    EXPECT_EQ(Tool({"check", "E", image}).exitCode, 0);

    RunResult forced = Tool({"stop", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.err.find("unmounted E:"), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find("stopped the host at " + socket_), std::string::npos) << forced.err;
    int exitStatus = 0;
    // The host is a child of this process, so it stays a zombie until it is waited for here. The
    // wait also makes sure that it has ended before its log is read.
    EXPECT_EQ(waitpid(host_, &exitStatus, 0), host_);
    // The process has been reaped, so its number must not be waited for or signalled again.
    host_ = -1;
    // A normal exit with 0; a host ended by a signal would fail this.
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    EXPECT_NE(ReadText(log_).find("deleted 0 disk(s)"), std::string::npos) << "stop unmounted before the host ended";
    EXPECT_EQ(Tool({"status"}).exitCode, 4);
}

TEST_F(UsabilityTest, TheSocketComesFromVeldraSocketUnlessGiven)
{
    StartHost();
    std::string image = Image("a.img");
    Create(image, "aes");
    Mount(image, "E");
    // Set in this process, from which the started tools inherit it. It is unset right after the
    // two runs, before the checks, so that it cannot leak into other tests.
    setenv("VELDRA_SOCKET", socket_.c_str(), 1);
    RunResult fromEnvironment = RunProgram(ToolPath(), {"--no-start", "list"});
    // The variable names the live host and the option a socket where none runs. Exit code 4 with
    // the option's path in the message therefore proves that the option wins.
    RunResult given = RunProgram(ToolPath(), {"--no-start", "--socket", dir_ + "/other.sock", "list"});
    unsetenv("VELDRA_SOCKET");
    EXPECT_EQ(ListRows(fromEnvironment.out), ListRow("E", "256.0 KiB", "aes", "passphrase", 0, image))
        << fromEnvironment.err;
    EXPECT_EQ(given.exitCode, 4);
    EXPECT_NE(given.err.find("no host runs at " + dir_ + "/other.sock"), std::string::npos) << given.err;
    Unmount("E");
}

// A host the tool cannot start says why in one line: a socket folder it cannot make or must
// not use, or the host's own last words when it stops at once; nothing waits out a time-out.
TEST_F(UsabilityTest, AHostThatCannotStartSaysWhy)
{
    std::string image = Image("a.img");
    // Works with --no-start although no host runs: a create without --fill does not need one. The
    // image must be there, so that the mounts below fail because of the host and nothing else.
    ASSERT_EQ(RunProgram(ToolPath(), {"--socket", socket_, "--no-start", "create", image, "--size", "64K",
                                      "--passphrase-file", pass_})
                  .exitCode,
              0);
    std::string open = dir_ + "/open";
    std::filesystem::create_directories(open);
    // create_directories is subject to the umask, so the write permission for others has to be set
    // separately.
    chmod(open.c_str(), 0777);
    std::string file = dir_ + "/file";
    WriteFileBytes(file, Bytes{'x'});
    const std::string fix = "; name a socket in a folder of your own with --socket or VELDRA_SOCKET";
    // The first three cases fail over the socket's folder, before a host is started. In the last
    // one the folder can be made, the host starts and ends at once, and the message passes on its
    // words along with the log's path.
    struct Case {
        std::string socket;
        const char* moduleDir;  // for the started host; null: its own
        std::string message;
    } cases[] = {
        {"/proc/veldra-none/host.sock", nullptr,
         "cannot make /proc/veldra-none for the host's socket: No such file or directory" + fix},
        {file + "/host.sock", nullptr, file + " is not a folder, so the host's socket cannot go there" + fix},
        {open + "/host.sock", nullptr, open + " may be written by others, who could replace the host's socket" + fix},
        {dir_ + "/run2/host.sock", "/nonexistent-modules",
         "the host " + HostPath() +
             " stopped at once: cannot load /nonexistent-modules/korrin.so: name not found, "
             "0xC0000034 (log: " +
             dir_ + "/run2/host.sock.log)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        // The tool inherits this and passes it on to the host it starts. It is unset after the
        // run, so the next case starts without it.
        if (c.moduleDir)
            setenv("VELDRA_MODULE_DIR", c.moduleDir, 1);
        auto started = std::chrono::steady_clock::now();
        // No --no-start here, unlike in the other tests: the tool is meant to try to start a host
        // itself.
        RunResult r = RunProgram(ToolPath(), {"--socket", c.socket, "mount", image, "E", "--passphrase-file", pass_});
        auto waited = std::chrono::steady_clock::now() - started;
        unsetenv("VELDRA_MODULE_DIR");
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.err.rfind("veldractl: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
        // The tool gives a silent host 10 s; one that ended is not waited for.
        EXPECT_LT(waited, std::chrono::seconds(8));
    }
}

TEST_F(UsabilityTest, VersionInfoJsonAndHelpSayWhatTheyShould)
{
    for (const std::string& program : {ToolPath(), HostPath()}) {
        RunResult v = RunProgram(program, {"--version"});
        EXPECT_EQ(v.exitCode, 0);
        // Keeps what follows the last slash. Without any slash rfind gives npos, and adding 1
        // wraps it to 0, so the whole name is kept.
        std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(v.out, name + " " + VELDRA_VERSION + "\n");
    }
    std::string image = Image("a.img");
    Create(image, "blowfish", "64K");
    RunResult info = Tool({"info", image, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["image"], image);
    EXPECT_EQ(j["cipher"], "blowfish");
    EXPECT_EQ(j["algorithm"], 4);
    EXPECT_EQ(j["header_version"], 2);
    // 64K is 65536 bytes, which makes 67072 in all. The first term is 512 here, where the aes
    // image in the fill test has 4096.
    EXPECT_EQ(j["image_size"], 512 + 65536 + 1024);
    EXPECT_EQ(j["header_copy"], true);
    EXPECT_EQ(j["volume_size"], 65536);
    EXPECT_EQ(j["kdf"]["name"], "argon2id");
    RunResult help = Tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* verb : {"create", "mount", "unmount", "list", "status", "stop", "serve", "info"})
        EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
}

// An image made by the tool as it was before the key-management and usability changes, with a
// known pattern written through its disk: it must keep opening with its passphrase.
TEST_F(UsabilityTest, AnImageMadeByAnEarlierVersionStillOpens)
{
    // Read from the source tree, so the test works on a copy and the fixture itself stays
    // unchanged.
    std::string fixture = std::string(VELDRA_SOURCE_DIR) + "/tests/tools/fixtures/aes-v1.img";
    std::string image = Image("old.img");
    std::filesystem::copy_file(fixture, image);
    // copy_file takes over the permissions as well, so the mode is set here whatever the fixture's
    // own mode is.
    chmod(image.c_str(), 0600);
    // Replaces strong_ in the passphrase file before the mount, since this image has a passphrase
    // of its own.
    WriteFileBytes(pass_, Bytes{'f', 'i', 'x', 't', 'u', 'r', 'e', ' ', 'p', 'a', 's', 's', ' ', '1'});
    StartHost();
    RunResult info = Tool({"info", image, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // Images made now report header version 2, as the test above checks. Should the fixture ever
    // be made anew by the current tool, this line fails and tells that the old format is no longer
    // covered.
    EXPECT_EQ(nlohmann::json::parse(info.out)["header_version"], 1);
    Mount(image, "F");
    Bytes back(8192);
    ASSERT_EQ(DiskIo('F', false, &back, 0), STATUS_SUCCESS);
    // The bytes are stored in the fixture, so Pattern must go on giving the same output for these
    // arguments. Changing that function breaks this test even if the tool is fine.
    EXPECT_EQ(back, Pattern(8192, 77));
    Unmount("F");
    // Using an old image must not convert it or rewrite its header on the way.
    EXPECT_EQ(ReadFileBytes(image), ReadFileBytes(fixture)) << "opening and reading changed the image";
}

}  // namespace
