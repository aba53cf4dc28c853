// The header verbs hold the image from their first read to their last write: a folder swapped
// for a link while a verb waits at its prompt moves none of its writes, root writes nothing
// through a folder another user may change unless told to, and a header change waiting at its
// prompt keeps a second change of the same header out.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test_accounts.h"
#include "tool_process.h"

namespace {

constexpr size_t kHeader = 512;

Bytes Head(const Bytes& image) { return Bytes(image.begin(), image.begin() + kHeader); }

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

void Own(const std::string& path, int uid) { ASSERT_EQ(lchown(path.c_str(), uid, GroupOf(uid)), 0) << path; }

// The names in a folder.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A verb run in the background whose passphrase file is a FIFO: AtPrompt() returns once the verb
// has opened it, that is while it waits for its secret; Answer() gives the secrets and waits for
// the verb to end.
class PromptedTool {
public:
    PromptedTool(const std::string& fifo, std::vector<std::string> args) : fifo_(fifo)
    {
        unlink(fifo.c_str());
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        thread_ = std::thread([this, args] {
            result_ = RunProgram(ToolPath(), args);
            ended_ = true;
        });
    }
    ~PromptedTool()
    {
        if (writer_ >= 0)
            close(writer_);
        if (thread_.joinable())
            thread_.join();
    }
    // False when the verb ended first, or did not open the FIFO within a minute.
    bool AtPrompt()
    {
        for (int i = 0; i < 6000 && !ended_; ++i) {
            writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer_ >= 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    RunResult Answer(const std::string& secrets)
    {
        fcntl(writer_, F_SETFL, 0);
        EXPECT_EQ(write(writer_, secrets.data(), secrets.size()), static_cast<ssize_t>(secrets.size()));
        close(writer_);
        writer_ = -1;
        return Ended();
    }
    // The verb's result once it has ended.
    RunResult Ended()
    {
        if (thread_.joinable())
            thread_.join();
        return result_;
    }

private:
    std::string fifo_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    RunResult result_{-1, "", ""};
    int writer_ = -1;
};

class HeldImageTest : public HostTest {
protected:
    RunResult RootTool(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), "--allow-user-folders");
        return Tool(args, input);
    }
    std::string fifo() const { return dir_ + "/answer"; }
};

// B owns ~B/dir, which holds B's image. Root runs each header verb on ~B/dir/target; while the
// verb waits at its prompt, ~B/dir is renamed and replaced by a link to root's own folder,
// which holds a file of the same name. Root's file must not change, nothing may be made beside
// it, and the verb's change lands in B's image where it now lies.
TEST_F(HeldImageTest, AFolderSwappedAtThePromptMovesNoWriteOfRoot)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    const int b = accounts.B();
    StartHost();
    const std::string home = dir_ + "/home-b", folder = home + "/dir", moved = home + "/dir.real";
    const std::string image = folder + "/target", held = moved + "/target", backup = home + "/target.hdr";
    ASSERT_TRUE(std::filesystem::create_directory(home));
    Own(home, b);
    const std::string rootFolder = dir_ + "/root-only";
    ASSERT_TRUE(std::filesystem::create_directory(rootFolder));
    chmod(rootFolder.c_str(), 0700);
    const std::string victim = rootFolder + "/target";
    WriteFileBytes(victim, Bytes(1024, 0x77));
    const std::string fixture = std::string(VELDRA_SOURCE_DIR) + "/tests/tools/fixtures/version1-aes.img";

    auto asB = [&](std::vector<std::string> args, const std::string& input) {
        RunResult r = Tool(args, input, b);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    auto freshImage = [&] {
        if (std::filesystem::is_symlink(folder))
            unlink(folder.c_str());
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(moved);
        RunResult r = RunProgram("/usr/bin/install", {"-d", "-o", std::to_string(b), folder});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        asB(With({"create", image, "--size", "256K", "--passphrase-file", "-"}, kFastKdf), "b secret\n");
    };
    auto opensWith = [&](const std::string& secret) {
        return RootTool({"test-passphrase", held, "--passphrase-file", "-"}, secret + "\n").exitCode;
    };
    auto info = [&] { return RootTool({"info", held}).out; };

    struct Case {
        const char* name;
        std::function<void()> prepare;  // as B, after the fresh image is made
        std::vector<std::string> args;
        std::string answer;
        int exitCode;
        std::function<void()> check;  // on B's image, at its new place
    } cases[] = {
        {"passwd",
         [] {},
         {"passwd", image, "--passphrase-file", fifo(), "--new-passphrase-file", fifo(), "--force-password"},
         "b secret\nnew secret\n",
         0,
         [&] { EXPECT_EQ(opensWith("new secret"), 0); }},
        {"add-key", [] {},
         With({"add-key", image, "--passphrase-file", fifo(), "--new-passphrase-file", fifo()}, kFastKdf),
         "b secret\nadded\n", 0, [&] { EXPECT_EQ(opensWith("added"), 0); }},
        {"remove-key",
         [&] {
             asB(With({"add-key", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, kFastKdf),
                 "b secret\nsecond\n");
         },
         {"remove-key", image, "--slot", "1", "--passphrase-file", fifo()},
         "b secret\n",
         0,
         [&] { EXPECT_EQ(opensWith("second"), 3); }},
        {"relabel",
         [] {},
         {"relabel", image, "moved-label", "--passphrase-file", fifo()},
         "b secret\n",
         0,
         [&] { EXPECT_TRUE(Contains(info(), "moved-label")) << info(); }},
        {"upgrade",
         [&] {
             unlink(image.c_str());
             std::filesystem::copy_file(fixture, image);
             Own(image, b);
         },
         {"upgrade", image, "--passphrase-file", fifo()},
         "fixture passphrase\n",
         0,
         [&] { EXPECT_TRUE(Contains(info(), "header version: 2")) << info(); }},
        {"reencrypt",
         [] {},
         {"reencrypt", image, "--cipher", "twofish", "--passphrase-file", fifo(), "--progress", "none"},
         "b secret\n",
         0,
         [&] { EXPECT_TRUE(Contains(info(), "twofish")) << info(); }},
        {"header-restore",
         [&] {
             asB({"header-backup", image, backup, "--force"}, "");
             asB({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "b secret\nlater\n");
         },
         {"header-restore", image, backup, "--yes", "--passphrase-file", fifo()},
         "b secret\n",
         0,
         [&] { EXPECT_EQ(Head(ReadFileBytes(held)), ReadFileBytes(backup)); }},
        {"create --force", [] {},
         With({"create", image, "--size", "64K", "--force", "--passphrase-file", fifo(), "--force-password"}, kFastKdf),
         "fresh\n", 0, [&] { EXPECT_EQ(opensWith("fresh"), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshImage();
        c.prepare();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--socket", socket_, "--no-start", "--allow-user-folders"});
        PromptedTool verb(fifo(), args);
        ASSERT_TRUE(verb.AtPrompt()) << verb.Ended().err;
        // B's move: the folder goes aside and a link to root's folder takes its name.
        ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(rootFolder.c_str(), folder.c_str()), 0);
        RunResult r = verb.Answer(c.answer);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(ReadFileBytes(victim), Bytes(1024, 0x77));
        EXPECT_EQ(Entries(rootFolder), std::vector<std::string>{"target"});
        c.check();
    }
}

// Without --allow-user-folders, root changes no file through a folder that another user may
// change (rename, or replace by a link), and says so in one line before asking for anything;
// folders only root may change, sticky ones among them, are used as before, and reading verbs
// are not concerned.
TEST_F(HeldImageTest, RootWritesNothingThroughAFolderAnotherUserMayChange)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    const int b = accounts.B();
    const std::string home = dir_ + "/home-b", rootInHome = home + "/root-owned";
    const std::string team = dir_ + "/team", sticky = dir_ + "/sticky";
    for (const std::string& f : {home, rootInHome, team, sticky})
        ASSERT_TRUE(std::filesystem::create_directory(f));
    Own(home, b);
    chown(team.c_str(), 0, accounts.Group());
    chmod(team.c_str(), 0775);
    chmod(sticky.c_str(), 01777);
    const std::string usersImage = home + "/b.img";
    RunResult made =
        Tool(With({"create", usersImage, "--size", "64K", "--passphrase-file", "-"}, kFastKdf), "b secret\n", b);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto rootImage = [&](const std::string& path) {
        std::filesystem::copy_file(usersImage, path);
        chown(path.c_str(), 0, 0);
        return path;
    };
    const std::string inRootFolder = rootImage(rootInHome + "/r.img"), inTeam = rootImage(team + "/r.img"),
                      inSticky = rootImage(sticky + "/r.img"), mine = rootImage(dir_ + "/r.img");
    const std::vector<std::string> passwd = {"--passphrase-file", "-", "--new-passphrase-file", "-",
                                             "--force-password"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string changed;  // the file the verb would write
        bool refused;
    } cases[] = {
        {"passwd in the user's folder", With({"passwd", usersImage}, passwd), usersImage, true},
        {"passwd in root's folder inside the user's", With({"passwd", inRootFolder}, passwd), inRootFolder, true},
        {"passwd in a folder the group may write", With({"passwd", inTeam}, passwd), inTeam, true},
        {"create in the user's folder",
         {"create", home + "/new.img", "--size", "64K", "--passphrase-file", "-", "--force-password"},
         home + "/new.img",
         true},
        {"header-backup into the user's folder", {"header-backup", mine, home + "/r.hdr"}, home + "/r.hdr", true},
        {"passwd in a sticky folder, root's image", With({"passwd", inSticky}, passwd), inSticky, false},
        {"info in the user's folder", {"info", usersImage}, usersImage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool existed = std::filesystem::exists(c.changed);
        Bytes before = existed ? ReadFileBytes(c.changed) : Bytes{};
        RunResult r = Tool(c.args, "b secret\nnew secret\n");
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_TRUE(Contains(r.err, "--allow-user-folders")) << r.err;
            EXPECT_EQ(Lines(r.err), 1) << r.err;
            EXPECT_EQ(std::filesystem::exists(c.changed), existed);
            if (existed) {
                EXPECT_EQ(ReadFileBytes(c.changed), before);
            }
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
    // Told to, root goes on in the user's folder.
    RunResult allowed = Tool(With({"--allow-user-folders", "passwd", usersImage}, passwd), "b secret\nnew secret\n");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
}

// A folder on the way that its user may only search (mode 0711, as some homes are) is walked
// like any other: an ordinary user changes the header of an image below it.
TEST_F(HeldImageTest, AFolderThatMayOnlyBeSearchedIsWalkedThrough)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    const int a = accounts.A();
    const std::string searched = dir_ + "/searched", mine = searched + "/mine";
    ASSERT_TRUE(std::filesystem::create_directories(mine));
    chmod(searched.c_str(), 0711);
    Own(mine, a);
    const std::string image = mine + "/a.img";
    RunResult made =
        Tool(With({"create", image, "--size", "64K", "--passphrase-file", "-"}, kFastKdf), "a secret\n", a);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult changed =
        Tool({"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-", "--force-password"},
             "a secret\nanother\n", a);
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_EQ(Tool({"test-passphrase", image, "--passphrase-file", "-"}, "another\n", a).exitCode, 0);
}

// add-key waits at its prompt (its header read) while remove-key of another slot is run beside
// it: the removal is refused while add-key holds the image, add-key's slot is added, and the
// removal run again afterwards removes the slot for good. Before, remove-key went through and
// add-key's write, built from the header it read first, brought the removed slot back.
TEST_F(HeldImageTest, AHeaderChangeWaitingAtItsPromptKeepsASecondChangeOut)
{
    const std::string image = Image("two.img");
    ASSERT_EQ(Tool(With({"create", image, "--size", "64K", "--passphrase-file", pass_}, kFastKdf)).exitCode, 0);
    ASSERT_EQ(Tool(With({"add-key", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}, kFastKdf),
                   "secret 1\nsecond\n")
                  .exitCode,
              0);
    auto opensWith = [&](const std::string& secret) {
        return Tool({"test-passphrase", image, "--passphrase-file", "-"}, secret + "\n").exitCode;
    };
    std::vector<std::string> adding = With({"--socket", socket_, "--no-start", "add-key", image, "--passphrase-file",
                                            fifo(), "--new-passphrase-file", fifo()},
                                           kFastKdf);
    PromptedTool add(fifo(), adding);
    ASSERT_TRUE(add.AtPrompt()) << add.Ended().err;
    Bytes before = ReadFileBytes(image);
    RunResult removed = Tool({"remove-key", image, "--slot", "1", "--passphrase-file", pass_});
    EXPECT_EQ(removed.exitCode, 6) << removed.err;
    EXPECT_TRUE(Contains(removed.err, "another veldractl is changing it")) << removed.err;
    EXPECT_EQ(ReadFileBytes(image), before);
    RunResult added = add.Answer("secret 1\nthird\n");
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(opensWith("second"), 0);
    EXPECT_EQ(opensWith("third"), 0);
    removed = Tool({"remove-key", image, "--slot", "1", "--passphrase-file", pass_});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(opensWith("second"), 3);
    EXPECT_EQ(opensWith("third"), 0);
}

}  // namespace
