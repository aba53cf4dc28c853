// One exit code and one wording per cause, whichever verb meets it: every image verb of the
// installed veldractl run against a missing image, one it may not open, a file that is not an
// image, a mounted image, one another host holds, a wrong secret and a slot number out of range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

enum class Cause {
    Missing,
    NoPermission,
    NotAnImage,
    Mounted,
    LockedElsewhere,  // the image lock is held by a process the host at the socket is not
    WrongSecret,
    SlotOutOfRange,
    BackupMissing
};

struct CauseRow {
    Cause cause;
    const char* name;
    int code;
    const char* words;  // part of the one line every verb prints for it
};

const CauseRow kCauses[] = {
    {Cause::Missing, "Missing", 7, "does not exist"},
    {Cause::NoPermission, "NoPermission", 5, "you may not read"},
    {Cause::NotAnImage, "NotAnImage", 1, "has no veldractl header"},
    {Cause::Mounted, "Mounted", 6, "is in use as M:"},
    {Cause::LockedElsewhere, "LockedElsewhere", 6, "is in use: another host has it mounted"},
    {Cause::WrongSecret, "WrongSecret", 3, "wrong passphrase for"},
    {Cause::SlotOutOfRange, "SlotOutOfRange", 2, "--slot must be 0 to 3, not 7"},
    {Cause::BackupMissing, "BackupMissing", 7, "backup does not exist"},
};

// A verb's command line: IMG, PASS, NEW, BACKUP and OUT stand for the image, the passphrase
// file, a new passphrase file, a header backup of the image and a new file; causes lists
// those that apply to it.
struct VerbRow {
    const char* name;
    std::vector<std::string> args;
    std::vector<Cause> causes;
};

const std::vector<Cause> kEveryImageCause = {Cause::Missing, Cause::NoPermission, Cause::NotAnImage, Cause::Mounted,
                                             Cause::WrongSecret};
// The header verbs change a mounted image through the host that serves it; only an image that
// host does not serve is in use for them.
const std::vector<Cause> kEveryOnlineCause = {Cause::Missing, Cause::NoPermission, Cause::NotAnImage,
                                              Cause::LockedElsewhere, Cause::WrongSecret};

const VerbRow kVerbs[] = {
    {"info", {"info", "IMG"}, {Cause::Missing, Cause::NoPermission, Cause::NotAnImage}},
    {"header_backup", {"header-backup", "IMG", "OUT"}, {Cause::Missing, Cause::NoPermission, Cause::NotAnImage}},
    {"mount", {"mount", "IMG", "N", "--passphrase-file", "PASS"}, kEveryImageCause},
    {"passwd", {"passwd", "IMG", "--passphrase-file", "PASS", "--new-passphrase-file", "NEW"}, kEveryOnlineCause},
    {"header_restore",
     {"header-restore", "IMG", "BACKUP", "--yes"},
     {Cause::Missing, Cause::NoPermission, Cause::Mounted, Cause::BackupMissing}},
    {"test_passphrase",
     {"test-passphrase", "IMG", "--passphrase-file", "PASS"},
     {Cause::Missing, Cause::NoPermission, Cause::NotAnImage, Cause::WrongSecret, Cause::SlotOutOfRange}},
    {"add_key",
     {"add-key", "IMG", "--passphrase-file", "PASS", "--new-passphrase-file", "NEW", "--kdf-memory", "8192",
      "--kdf-passes", "1"},
     {Cause::Missing, Cause::NoPermission, Cause::NotAnImage, Cause::LockedElsewhere, Cause::WrongSecret,
      Cause::SlotOutOfRange}},
    {"remove_key",
     {"remove-key", "IMG", "--passphrase-file", "PASS", "--force"},
     {Cause::Missing, Cause::NoPermission, Cause::NotAnImage, Cause::LockedElsewhere, Cause::WrongSecret,
      Cause::SlotOutOfRange}},
    {"relabel", {"relabel", "IMG", "new label", "--passphrase-file", "PASS"}, kEveryOnlineCause},
    // A mounted image only grows: the shrink is refused.
    {"resize",
     {"resize", "IMG", "--size", "128K", "--force"},
     {Cause::Missing, Cause::NoPermission, Cause::NotAnImage, Cause::Mounted, Cause::LockedElsewhere}},
    {"reencrypt", {"reencrypt", "IMG", "--passphrase-file", "PASS", "--progress", "none"}, kEveryImageCause},
    {"upgrade",
     {"upgrade", "IMG", "--passphrase-file", "PASS"},
     {Cause::Missing, Cause::NoPermission, Cause::NotAnImage}},
};

struct Case {
    const VerbRow* verb;
    const CauseRow* cause;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.verb->name << " × " << c.cause->name; }

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const VerbRow& v : kVerbs)
        for (const CauseRow& c : kCauses)
            for (Cause applies : v.causes)
                if (applies == c.cause)
                    cases.push_back({&v, &c});
    return cases;
}

// An account-less user who may read nothing of root's 0600 files.
constexpr int kOtherUser = 65534;

class ExitCodeTest : public HostTest, public ::testing::WithParamInterface<Case> {
protected:
    // The image as the cause wants it, and the command line of the verb against it.
    std::vector<std::string> Prepare(const CauseRow& cause, const VerbRow& verb)
    {
        const std::string image = Image("disk.img");
        const std::string wrong = Image("wrong"), fresh = Image("new"), backup = Image("disk.backup");
        WriteFileBytes(wrong, Bytes{'n', 'o', 't', ' ', 'i', 't'});
        WriteFileBytes(fresh, Bytes{'n', 'e', 'w', ' ', 'p', 'a', 's', 's', ' ', '2'});
        if (cause.cause != Cause::Missing) {
            RunResult made = Tool(With({"create", image, "--size", "256K", "--passphrase-file", pass_}, kFastKdf));
            EXPECT_EQ(made.exitCode, 0) << made.err;
            RunResult saved = Tool({"header-backup", image, backup});
            EXPECT_EQ(saved.exitCode, 0) << saved.err;
        }
        if (cause.cause == Cause::NotAnImage)
            WriteFileBytes(image, Bytes(4096, 0x5A));
        if (cause.cause == Cause::BackupMissing)
            unlink(backup.c_str());
        if (cause.cause == Cause::Mounted) {
            StartHost();
            Mount(image, "M");
        }
        if (cause.cause == Cause::LockedElsewhere) {
            // This process stands for another host: it holds the image lock, and the host at
            // the socket serves nothing.
            StartHost();
            locked_ = open(image.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            EXPECT_EQ(fcntl(locked_, F_OFD_SETLK, &lock), 0);
        }
        std::vector<std::string> args;
        for (const std::string& a : verb.args) {
            if (a == "IMG")
                args.push_back(image);
            else if (a == "PASS")
                args.push_back(cause.cause == Cause::WrongSecret ? wrong : pass_);
            else if (a == "NEW")
                args.push_back(fresh);
            else if (a == "BACKUP")
                args.push_back(backup);
            else if (a == "OUT")
                args.push_back(Image("out.backup"));
            else
                args.push_back(a);
        }
        if (cause.cause == Cause::SlotOutOfRange)
            args.insert(args.end(), {"--slot", "7"});
        return args;
    }

    void TearDown() override
    {
        if (locked_ >= 0)
            close(locked_);
        HostTest::TearDown();
    }

    int locked_ = -1;
};

TEST_P(ExitCodeTest, EveryVerbGivesTheCausesCodeAndWords)
{
    const Case& c = GetParam();
    std::vector<std::string> args = Prepare(*c.cause, *c.verb);
    ASSERT_FALSE(HasFailure());
    RunResult r = Tool(args, "", c.cause->cause == Cause::NoPermission ? kOtherUser : -1);
    EXPECT_EQ(r.exitCode, c.cause->code) << r.err;
    EXPECT_TRUE(Contains(r.err, c.cause->words)) << r.err;
    // One line: the words, nothing the driver said in numbers.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(Contains(r.err, "0xC0")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(VerbByCause, ExitCodeTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.verb->name) + "_" + info.param.cause->name;
                         });

}  // namespace
