// What lies beside an image or a socket is not trusted: journals, links, logs, record
// directories, other users' servers, FIFOs, headers that ask too much, images another host
// serves, backups of other images, files left readable.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/device_calls.h"
#include "image/image_path.h"
#include "korrin/protocol.h"
#include "remote_protocol.h"
#include "test_accounts.h"
#include "tool_process.h"
#include "unix_socket.h"
#include "wait_until.h"

namespace {

constexpr size_t kHeader = 512;

Bytes Head(const Bytes& image) { return Bytes(image.begin(), image.begin() + kHeader); }

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The disks `list` shows, as "LETTER CIPHER MODE IMAGE" lines (its header and the size and
// open-handle columns left out).
std::string Listed(const RunResult& list)
{
    std::istringstream in(list.out);
    std::string line, out;
    std::getline(in, line);  // the header row
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (w.size() >= 8)  // letter, size and unit, cipher, mode, NBD clients, opens, image
            out += w[0] + " " + w[3] + " " + w[4] + " " + w[7] + "\n";
    }
    return out;
}

void Own(const std::string& path, int uid, gid_t gid) { ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path; }

// A server of another user that says yes to everything, as one planted at a shared socket path
// would, and writes down each device-control code it is sent. Runs as uid in a child; returns
// its pid once it listens.
pid_t StartYesServer(const std::string& socketPath, const std::string& seen, int uid)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    gid_t gid = GroupOf(uid);
    pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char byte;
        bool up = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return up ? pid : -1;
    }
    if (!BecomeUser(uid, gid))
        _exit(126);
    int listener = UnixSocket(SOCK_STREAM, socketPath, true);
    if (listener < 0)
        _exit(1);
    chmod(socketPath.c_str(), 0666);
    if (write(ready[1], "x", 1) != 1)
        _exit(1);
    FILE* log = std::fopen(seen.c_str(), "w");
    auto exact = [](int fd, void* p, size_t n) {
        for (size_t done = 0; done < n;) {
            ssize_t r = read(fd, static_cast<uint8_t*>(p) + done, n - done);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    };
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            _exit(0);
        uint8_t hello[remote::kHelloSize + remote::kMaxApplicationName];
        remote::Hello h;
        if (!exact(fd, hello, remote::kHelloSize) || !remote::DecodeHello(hello, &h) ||
            h.nameLength > remote::kMaxApplicationName || !exact(fd, hello + remote::kHelloSize, h.nameLength)) {
            close(fd);
            continue;
        }
        uint8_t answer[remote::kHelloReplySize];
        remote::EncodeHelloReply({remote::kHelloMagic, remote::kVersion, STATUS_SUCCESS, remote::kMaxBuffer, 0, 0},
                                 answer);
        if (write(fd, answer, sizeof answer) != sizeof answer) {
            close(fd);
            continue;
        }
        for (;;) {
            uint8_t head[remote::kRequestSize];
            remote::Request r;
            if (!exact(fd, head, sizeof head) || !remote::DecodeRequest(head, &r))
                break;
            std::vector<uint8_t> payload(static_cast<size_t>(r.inLength) + r.outSent);
            if (!exact(fd, payload.data(), payload.size()))
                break;
            if (r.op == remote::kOpDeviceIoControl)
                std::fprintf(log, "%08X\n", r.code), std::fflush(log);
            remote::Reply reply{};
            reply.id = r.id;
            reply.op = r.op;
            reply.handle = r.op == remote::kOpOpen ? 1 : 0;
            reply.information = r.op == remote::kOpWrite ? r.inLength : r.outLength;
            reply.dataLength = r.op == remote::kOpDeviceIoControl || r.op == remote::kOpRead ? r.outLength : 0;
            std::vector<uint8_t> out(remote::kReplySize + reply.dataLength, 0);
            remote::EncodeReply(reply, out.data());
            if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                break;
        }
        close(fd);
    }
}

class TrustTest : public HostTest {
protected:
    // A directory that users of the group may write, as a team share is.
    std::string TeamDirectory(gid_t group, mode_t mode)
    {
        std::string team = dir_ + "/team";
        std::filesystem::create_directories(team);
        chown(team.c_str(), 0, group);
        chmod(team.c_str(), mode);
        return team;
    }

    // An image made by uid with pass_, in dir.
    std::string MakeImageAs(const std::string& dir, const char* name, int uid)
    {
        std::string image = dir + "/" + name;
        RunResult r = Tool({"create", image, "--size", "64K", "--passphrase-file", pass_}, "", uid);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return image;
    }

    std::string Victim(const char* name, int uid = 0)
    {
        std::string path = dir_ + "/" + name;
        WriteFileBytes(path, Bytes(1024, 0x77), 0600);
        chown(path.c_str(), uid, GroupOf(uid));
        return path;
    }
};

// Each case plants something another user (or the caller's own link) put beside an image or a
// socket, runs one verb and checks that the file the plant aims at is byte for byte as before,
// and that the verb said why in one line where it refused. Users A and B share a team
// directory their group may write; A also has a home directory of their own.
class PlantTest;

struct PlantCase {
    const char* name;
    // Plants what the case is about; returns the file that must not change.
    std::function<std::string(PlantTest&)> plant;
    std::function<RunResult(PlantTest&)> run;
    const char* said;  // in standard error; null when the verb may succeed
};

void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.name; }

class PlantTest : public TrustTest, public ::testing::WithParamInterface<PlantCase> {
public:
    using HostTest::dir_;
    using HostTest::log_;
    using HostTest::pass_;
    using HostTest::socket_;
    using HostTest::StartHost;
    using HostTest::Tool;
    using TrustTest::MakeImageAs;
    using TrustTest::Victim;

    // B's journal beside A's image: B's header as the one to go back to.
    std::string PlantForeignJournal()
    {
        image = MakeImageAs(team, "a.img", a);
        std::string theirs = MakeImageAs(team, "b.img", b);
        WriteFileBytes(image + ".header-journal", HeaderJournal(Head(ReadFileBytes(theirs)), Bytes(kHeader, 1)), 0644);
        Own(image + ".header-journal", b, group);
        return image;
    }

    int a = -1, b = -1;
    gid_t group = 0;
    std::string team, home, image;
};

TEST_P(PlantTest, ChangesNothing)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    chmod(pass_.c_str(), 0644);
    a = accounts.A();
    b = accounts.B();
    group = accounts.Group();
    team = TeamDirectory(group, 02775);
    home = dir_ + "/home-a";
    std::filesystem::create_directories(home);
    Own(home, a, group);
    Own(dir_, 0, 0);

    const PlantCase& c = GetParam();
    std::string target = c.plant(*this);
    Bytes before = ReadFileBytes(target);
    RunResult r = c.run(*this);
    EXPECT_EQ(ReadFileBytes(target), before);
    if (c.said) {
        EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantTest,
    ::testing::Values(
        PlantCase{"AnotherUsersJournalBesideAnImageAReadOnlyVerb", [](PlantTest& t) { return t.PlantForeignJournal(); },
                  [](PlantTest& t) {
                      return t.Tool({"info", t.image}, "", t.a);
                  },
                  "left alone"},
        PlantCase{"AnotherUsersJournalBesideAnImageAWritingVerb", [](PlantTest& t) { return t.PlantForeignJournal(); },
                  [](PlantTest& t) {
                      return t.Tool({"passwd", t.image, "--passphrase-file", "-", "--new-passphrase-file", "-"},
                                    "secret 1\nnew\n", t.a);
                  },
                  "left alone"},
        PlantCase{"TheCallersOwnJournalLeftWritableByTheGroup",
                  [](PlantTest& t) {
                      t.image = t.MakeImageAs(t.team, "a.img", t.a);
                      WriteFileBytes(t.image + ".header-journal", HeaderJournal(Bytes(kHeader, 9), Bytes(kHeader, 1)));
                      Own(t.image + ".header-journal", t.a, t.group);
                      chmod((t.image + ".header-journal").c_str(), 0664);
                      return t.image;
                  },
                  [](PlantTest& t) {
                      return t.Tool({"info", t.image}, "", t.a);
                  },
                  "writable by others"},
        PlantCase{"AnImageThatIsALinkToRootsFileWithAJournalAsRoot",
                  [](PlantTest& t) {
                      std::string victim = t.Victim("root-file");
                      t.image = t.home + "/evil.img";
                      symlink(victim.c_str(), t.image.c_str());
                      Own(t.image, t.a, t.group);
                      WriteFileBytes(t.image + ".header-journal", HeaderJournal(Bytes(kHeader, 3), Bytes(kHeader, 4)),
                                     0600);
                      return victim;
                  },
                  [](PlantTest& t) {
                      return t.Tool({"info", t.image});
                  },
                  "symbolic link"},
        PlantCase{"AJournalThatIsALinkToRootsFileAsRootChangingThePassphrase",
                  [](PlantTest& t) {
                      std::string victim = t.Victim("root-file");
                      t.image = t.MakeImageAs(t.home, "mine.img", t.a);
                      symlink(victim.c_str(), (t.image + ".header-journal").c_str());
                      Own(t.image + ".header-journal", t.a, t.group);
                      return victim;
                  },
                  [](PlantTest& t) {
                      return t.Tool({"passwd", t.image, "--passphrase-file", "-", "--new-passphrase-file", "-"},
                                    "secret 1\nnew\n");
                  },
                  nullptr},
        PlantCase{"TheHostsLogIsALinkToRootsFile",
                  [](PlantTest& t) {
                      std::string victim = t.Victim("root-file");
                      symlink(victim.c_str(), t.log_.c_str());
                      return victim;
                  },
                  [](PlantTest& t) {
                      return RunProgram(HostPath(), {"--socket", t.socket_, "--log", t.log_}, "", -1, 20);
                  },
                  "symbolic link"},
        PlantCase{"ALinkWhereAMountRecordWouldBeMade",
                  [](PlantTest& t) {
                      std::string victim = t.Victim("root-file");
                      t.StartHost();
                      std::filesystem::create_directories(t.socket_ + ".mounts");
                      symlink(victim.c_str(), (t.socket_ + ".mounts/E.new").c_str());
                      t.image = t.MakeImageAs(t.dir_, "r.img", 0);
                      return victim;
                  },
                  [](PlantTest& t) {
                      RunResult r = t.Tool({"mount", t.image, "E", "--passphrase-file", t.pass_});
                      t.Tool({"unmount", "E"});
                      return r;
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// A record directory another user made beside the socket receives nothing of a mount: the
// host, not files beside its socket, knows what is mounted.
TEST_F(TrustTest, NothingOfAMountIsWrittenBesideTheSocket)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    int a = accounts.A(), b = accounts.B();
    std::string shared = TeamDirectory(accounts.Group(), 01777);
    socket_ = shared + "/host.sock";
    std::filesystem::create_directories(socket_ + ".mounts");
    Own(socket_ + ".mounts", b, accounts.Group());
    chmod((socket_ + ".mounts").c_str(), 0777);
    Own(dir_, a, accounts.Group());
    Own(pass_, a, accounts.Group());
    StartHost(a);
    std::string image = MakeImageAs(dir_, "a.img", a);
    // The host of an unprivileged user may not be able to lock its memory here.
    RunResult m = Tool({"mount", image, "E", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", a);
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_TRUE(std::filesystem::is_empty(socket_ + ".mounts"));
    EXPECT_EQ(Listed(Tool({"list"}, "", a)), "E: aes-xts passphrase " + image + "\n");
    EXPECT_EQ(Tool({"unmount", "E"}, "", a).exitCode, 0);
    EXPECT_EQ(StopHost(), 0);
}

// A client sends nothing to a server of another user, nor through a directory where another
// user could have put the socket; a server of its own in a sticky directory is fine.
struct ServerCase {
    const char* name;
    bool serverOfB;  // else of A, the tool's user
    bool yesServer;  // another user's server that accepts anyone, else a host
    mode_t directory;
    bool served;
    const char* said;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class ServerTrustTest : public TrustTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerTrustTest, TheToolTalksOnlyToAServerOfItsOwnUserInADirectoryOthersCannotRewrite)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    const ServerCase& c = GetParam();
    int a = accounts.A(), b = accounts.B();
    Own(dir_, a, accounts.Group());
    Own(pass_, a, accounts.Group());
    std::string image = MakeImageAs(dir_, "a.img", a);
    std::string seen = dir_ + "/seen";
    std::string shared = dir_ + "/shared";
    std::filesystem::create_directories(shared);
    chown(shared.c_str(), 0, accounts.Group());
    chmod(shared.c_str(), c.directory);
    socket_ = shared + "/host.sock";
    log_ = shared + "/host.log";
    pid_t yes = -1;
    if (c.yesServer) {
        WriteFileBytes(seen, {}, 0666);
        chmod(seen.c_str(), 0666);
        yes = StartYesServer(socket_, seen, c.serverOfB ? b : a);
        ASSERT_GT(yes, 0);
    } else {
        StartHost(c.serverOfB ? b : a);
    }
    RunResult m = Tool({"mount", image, "E", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", a, 20);
    if (c.served) {
        EXPECT_EQ(m.exitCode, 0) << m.err;
        EXPECT_EQ(Tool({"unmount", "E"}, "", a).exitCode, 0);
    } else {
        EXPECT_NE(m.exitCode, 0);
        EXPECT_TRUE(Contains(m.err, c.said)) << m.err;
        EXPECT_EQ(Lines(m.err), 1) << m.err;
        // The server never got a key.
        std::string codes = c.yesServer ? ReadText(seen) : ReadText(log_);
        EXPECT_FALSE(Contains(codes, c.yesServer ? "00222041" : "CreateKey")) << codes;
    }
    if (yes > 0) {
        kill(yes, SIGKILL);
        waitpid(yes, nullptr, 0);
    } else {
        EXPECT_EQ(StopHost(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerTrustTest,
    ::testing::Values(ServerCase{"AnotherUsersServerInAStickyDirectory", true, true, 01777, false, "belongs to uid"},
                      ServerCase{"OnesOwnHostInADirectoryTheGroupMayWrite", false, false, 0775, false,
                                 "may be written by others"},
                      ServerCase{"OnesOwnHostInAStickyDirectory", false, false, 01777, true, nullptr}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// --force replaces a file with a new one of mode 0600, whatever mode the old one had, and
// replaces a link instead of writing through it.
// A user without XDG_RUNTIME_DIR (su, cron) gets a host in a folder of their own in /tmp,
// private to them; a folder of that name that another user made is refused, not used.
TEST_F(TrustTest, AUserWithoutARuntimeFolderGetsAPrivateHostOfTheirOwn)
{
    REQUIRE_TWO_ACCOUNTS(accounts);
    int a = accounts.A(), b = accounts.B();
    Own(dir_, a, accounts.Group());
    Own(pass_, a, accounts.Group());
    const std::string folderA = "/tmp/veldra-" + std::to_string(a), folderB = "/tmp/veldra-" + std::to_string(b);
    std::filesystem::remove_all(folderA);
    std::filesystem::remove_all(folderB);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("VELDRA_SOCKET");
    std::string image = dir_ + "/mine.img";
    ASSERT_EQ(RunProgram(ToolPath(), {"create", image, "--size", "64K", "--passphrase-file", pass_}, "", a).exitCode,
              0);
    RunResult mounted =
        RunProgram(ToolPath(), {"mount", image, "E", "--passphrase-file", pass_, "--allow-swap-secrets"}, "", a);
    EXPECT_EQ(mounted.exitCode, 0) << mounted.err;
    RunResult status = RunProgram(ToolPath(), {"status", "--json"}, "", a);
    ASSERT_EQ(status.exitCode, 0) << status.err;
    nlohmann::json s = nlohmann::json::parse(status.out);
    EXPECT_EQ(s["host"]["socket"], folderA + "/host.sock");
    EXPECT_EQ(s["host"]["uid"], a);
    EXPECT_EQ(s["disks"][0]["image"], image);
    struct stat st;
    ASSERT_EQ(stat(folderA.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(a));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RunProgram(ToolPath(), {"stop", "--force"}, "", a).exitCode, 0);

    // B's folder, made by A first.
    ASSERT_EQ(mkdir(folderB.c_str(), 0700), 0);
    Own(folderB, a, accounts.Group());
    std::string own = dir_ + "/b";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    Own(own, b, accounts.Group());
    std::string passB = own + "/pass";
    WriteFileBytes(passB, ReadFileBytes(pass_));
    Own(passB, b, accounts.Group());
    std::string imageB = own + "/b.img";
    ASSERT_EQ(RunProgram(ToolPath(), {"create", imageB, "--size", "64K", "--passphrase-file", passB}, "", b).exitCode,
              0);
    // B is not locked out: B's host goes to a fresh private folder, which B's later runs find.
    RunResult planted =
        RunProgram(ToolPath(), {"mount", imageB, "F", "--passphrase-file", passB, "--allow-swap-secrets"}, "", b);
    EXPECT_EQ(planted.exitCode, 0) << planted.err;
    RunResult statusB = RunProgram(ToolPath(), {"status", "--json"}, "", b);
    ASSERT_EQ(statusB.exitCode, 0) << statusB.err;
    std::string socketB = nlohmann::json::parse(statusB.out)["host"]["socket"];
    EXPECT_EQ(socketB.rfind(folderB + "-", 0), 0u) << socketB;
    EXPECT_EQ(stat(socketB.substr(0, socketB.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(b));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RunProgram(ToolPath(), {"stop", "--force"}, "", b).exitCode, 0);
    std::filesystem::remove_all(folderA);
    std::filesystem::remove_all(folderB);
    std::filesystem::remove_all(socketB.substr(0, socketB.rfind('/')));
}

TEST_F(TrustTest, ForceWritesNewPrivateFilesAndNeverThroughALink)
{
    std::string image = Image("disk.img");
    Create(image, "aes");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {"create --force",
         {"create", Image("old.img"), "--size", "64K", "--passphrase-file", pass_, "--force"},
         Image("old.img")},
        {"header-backup --force", {"header-backup", image, Image("old.hdr"), "--force"}, Image("old.hdr")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(c.path, Bytes(100, 5), 0644);
        chmod(c.path.c_str(), 0644);
        RunResult r = Tool(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(ReadFileBytes(c.path), Bytes(100, 5));

        // A link at the path is refused; its target keeps its bytes.
        std::string victim = Image("victim");
        WriteFileBytes(victim, Bytes(64, 6), 0644);
        std::filesystem::remove(c.path);
        symlink(victim.c_str(), c.path.c_str());
        RunResult linked = Tool(c.args);
        EXPECT_NE(linked.exitCode, 0);
        EXPECT_TRUE(Contains(linked.err, "symbolic link")) << linked.err;
        EXPECT_EQ(ReadFileBytes(victim), Bytes(64, 6));
        std::filesystem::remove(c.path);
    }
}

// A FIFO in place of an image or key file is named in one line at once instead of hanging the
// verb; so is a device that is neither a file nor a disk.
struct SpecialFilePaths {
    std::string fifo, image, key, pass;
};

struct SpecialFileCase {
    const char* name;
    std::function<std::vector<std::string>(const SpecialFilePaths&)> args;
    const char* said;
};

void PrintTo(const SpecialFileCase& c, std::ostream* out) { *out << c.name; }

class SpecialFileTest : public TrustTest, public ::testing::WithParamInterface<SpecialFileCase> {};

TEST_P(SpecialFileTest, IsRefusedWithoutWaiting)
{
    StartHost();
    SpecialFilePaths paths{Image("fifo"), Image("disk.img"), Image("key"), pass_};
    ASSERT_EQ(mkfifo(paths.fifo.c_str(), 0600), 0);
    Create(paths.image, "aes");
    WriteFileBytes(paths.key, Pattern(576, 3));
    RunResult r = Tool(GetParam().args(paths), "secret 1\nx\n", -1, 20);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, GetParam().said)) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(Listed(Tool({"list"})), "");
}

using Paths = const SpecialFilePaths&;

INSTANTIATE_TEST_SUITE_P(
    Verbs, SpecialFileTest,
    ::testing::Values(SpecialFileCase{"InfoOfAFifo",
                                      [](Paths p) {
                                          return std::vector<std::string>{"info", p.fifo};
                                      },
                                      "not a regular file"},
                      SpecialFileCase{
                          "MountOfAFifo",
                          [](Paths p) {
                              return std::vector<std::string>{"mount", p.fifo, "E", "--passphrase-file", p.pass};
                          },
                          "not a regular file"},
                      SpecialFileCase{"PasswdOfAFifo",
                                      [](Paths p) {
                                          return std::vector<std::string>{
                                              "passwd", p.fifo, "--passphrase-file", "-", "--new-passphrase-file", "-"};
                                      },
                                      "not a regular file"},
                      SpecialFileCase{"MountOfAFifoWithAKeyFile",
                                      [](Paths p) {
                                          return std::vector<std::string>{"mount", p.fifo,     "E",  "--key-file",
                                                                          p.key,   "--cipher", "xor"};
                                      },
                                      "not a regular file"},
                      SpecialFileCase{"MountWithAFifoAsKeyFile",
                                      [](Paths p) {
                                          return std::vector<std::string>{"mount", p.image,    "E",  "--key-file",
                                                                          p.fifo,  "--cipher", "xor"};
                                      },
                                      "not a regular file"},
                      SpecialFileCase{"HeaderRestoreFromAFifo",
                                      [](Paths p) {
                                          return std::vector<std::string>{"header-restore", p.image, p.fifo, "--yes"};
                                      },
                                      "not a regular file"},
                      SpecialFileCase{"InfoOfACharacterDevice",
                                      [](Paths) {
                                          return std::vector<std::string>{"info", "/dev/null"};
                                      },
                                      "not a regular file or block device"}),
    [](const ::testing::TestParamInfo<SpecialFileCase>& info) { return std::string(info.param.name); });

// A version-1 header whose derivation asks for the most the format allows (16 passes over
// 4 GiB; its clear fields planted) is refused before any work by every verb that unlocks it.
TEST_F(TrustTest, CostlyKeyDerivationsAreRefusedBeforeAnyWork)
{
    StartHost();
    std::string image = Image("v1.img");
    std::filesystem::copy_file(std::string(VELDRA_SOURCE_DIR) + "/tests/tools/fixtures/version1-aes.img", image);
    chmod(image.c_str(), 0600);
    Bytes costly = ReadFileBytes(image);
    // The clear derivation parameters: passes at 16, KiB of memory at 20 (little-endian).
    uint32_t passes = 16, kib = 4u << 20;
    std::memcpy(costly.data() + 16, &passes, 4);
    std::memcpy(costly.data() + 20, &kib, 4);
    WriteFileBytes(image, costly);
    RunResult info = Tool({"info", image});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    ASSERT_TRUE(Contains(info.out, "16 passes, 4194304 KiB")) << info.out << " (the parameters moved?)";
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"mount", image, "E", "--passphrase-file", "-"}},
        {{"passwd", image, "--passphrase-file", "-", "--new-passphrase-file", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = Tool(c.args, "fixture passphrase\nnew\n", -1, 20);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.exitCode, 128 + SIGALRM) << "still deriving after 20 s";
        EXPECT_TRUE(Contains(r.err, "above the accepted cap")) << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(image), costly);
    EXPECT_EQ(Listed(Tool({"list"})), "");
}

}  // namespace

namespace {

// A second host on its own socket, for the cases of two hosts and one image.
class TwoHostTest : public TrustTest {
protected:
    void TearDown() override
    {
        if (other_ > 0) {
            kill(other_, SIGTERM);
            waitpid(other_, nullptr, 0);
        }
        TrustTest::TearDown();
    }
    void StartOther()
    {
        otherSocket_ = dir_ + "/run2/host.sock";
        std::string log = dir_ + "/host2.log";
        other_ = fork();
        if (other_ == 0) {
            execl(HostPath().c_str(), HostPath().c_str(), "--socket", otherSocket_.c_str(), "--log", log.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        WaitUntil([&] { return ReadText(log).find("listening at") != std::string::npos; });
    }
    RunResult Other(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), {"--socket", otherSocket_, "--no-start"});
        return RunProgram(ToolPath(), args, input);
    }
    std::string otherSocket_;
    pid_t other_ = -1;
};

// While a host serves an image, no other host mounts it and no verb rewrites its header or
// replaces it; each says where it is in use, and nothing is written.
struct InUseCase {
    const char* name;
    bool here;  // through the host that serves it, else through the other
    // The verb's arguments, given the image and a backup of its header.
    std::function<std::vector<std::string>(const std::string& image, const std::string& backup,
                                           const std::string& pass)>
        args;
    const char* said;
};

void PrintTo(const InUseCase& c, std::ostream* out) { *out << c.name; }

class MountedElsewhereTest : public TwoHostTest {
protected:
    // Both hosts up, the image mounted as H: by the first, its header backed up.
    void MountOnFirstHost()
    {
        StartHost();
        StartOther();
        image_ = Image("disk.img");
        backup_ = Image("disk.hdr");
        Create(image_, "aes");
        ASSERT_EQ(Tool({"header-backup", image_, backup_}).exitCode, 0);
        Mount(image_, "H");
    }
    std::string image_, backup_;
};

class InUseTest : public MountedElsewhereTest, public ::testing::WithParamInterface<InUseCase> {};

TEST_P(InUseTest, AMountedImageIsRefusedToOtherHostsAndToVerbsThatRewriteIt)
{
    const InUseCase& c = GetParam();
    MountOnFirstHost();
    Bytes before = ReadFileBytes(image_);
    std::vector<std::string> args = c.args(image_, backup_, pass_);
    RunResult r = c.here ? Tool(args, "secret 1\nnew\n") : Other(args, "secret 1\nnew\n");
    EXPECT_EQ(r.exitCode, 6) << r.err;  // in use
    EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(ReadFileBytes(image_), before);
    EXPECT_EQ(Listed(Other({"list"})), "");
}

using Args = std::vector<std::string>;
using Path = const std::string&;

INSTANTIATE_TEST_SUITE_P(
    Verbs, InUseTest,
    ::testing::Values(InUseCase{"MountOnAnotherHost", false,
                                [](Path image, Path, Path pass) {
                                    return Args{"mount", image, "K", "--passphrase-file", pass};
                                },
                                "another host"},
                      InUseCase{"Upgrade", true,
                                [](Path image, Path, Path pass) {
                                    return Args{"upgrade", image, "--passphrase-file", pass};
                                },
                                "in use as H:"},
                      InUseCase{"PasswdThroughAnotherHost", false,
                                [](Path image, Path, Path) {
                                    return Args{"passwd", image, "--passphrase-file", "-", "--new-passphrase-file",
                                                "-"};
                                },
                                "another host"},
                      InUseCase{"HeaderRestore", true,
                                [](Path image, Path backup, Path pass) {
                                    return Args{"header-restore", image, backup, "--yes", "--passphrase-file", pass};
                                },
                                "in use as H:"},
                      InUseCase{"CreateForce", true,
                                [](Path image, Path, Path pass) {
                                    return Args{"create", image, "--size", "64K", "--force", "--passphrase-file", pass};
                                },
                                "in use as H:"}),
    [](const ::testing::TestParamInfo<InUseCase>& info) { return std::string(info.param.name); });

// Once unmounted on the host that served it, another host may have the image.
TEST_F(MountedElsewhereTest, AnImageUnmountedOnItsHostMayBeMountedByAnother)
{
    MountOnFirstHost();
    ASSERT_EQ(Other({"mount", image_, "K", "--passphrase-file", pass_}).exitCode, 6);
    Unmount("H");
    RunResult there = Other({"mount", image_, "K", "--passphrase-file", pass_});
    EXPECT_EQ(there.exitCode, 0) << there.err;
    EXPECT_EQ(Other({"unmount", "K"}).exitCode, 0);
}

// header-restore writes a backup only when it opens with a secret (so its seal and MAC hold)
// and is shown to hold the image's key: a version-2 image's header verifies under the backup's
// key, or the secret opens the image to the same key. When that cannot be shown (another image
// ID, a version-1 image whose passphrase changed) it needs --force; a backup of another key (one
// taken before a re-encryption) and a tampered backup are never written, and neither is any
// backup while a re-encryption is pending. Without a terminal it needs --yes.
// How a case confirms the restore: --yes, --yes with --force, or neither.
enum class Confirm {
    Yes,
    Forced,
    Neither
};

struct RestoreCase {
    const char* name;
    const char* image;  // file names in the test's folder
    const char* backup;
    Confirm confirm;
    const char* input;
    int exitCode;
    const char* said;  // null: restored
};

void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class HeaderRestoreTest : public TrustTest, public ::testing::WithParamInterface<RestoreCase> {
protected:
    // Images of both versions with their own header backups taken, then changed since: new
    // passphrases, a re-encryption, one left pending, an upgrade; and a tampered backup.
    void MakeImagesAndBackups()
    {
        StartHost();
        // Version 1: two images made before version 2, with other passphrases.
        std::string fixtures = std::string(VELDRA_SOURCE_DIR) + "/tests/tools/fixtures/";
        std::string v1 = Image("v1.img"), otherV1 = Image("other-v1.img"), upgraded = Image("upgraded.img");
        std::filesystem::copy_file(fixtures + "version1-aes.img", v1);
        std::filesystem::copy_file(fixtures + "aes-v1.img", otherV1);
        std::filesystem::copy_file(fixtures + "version1-aes.img", upgraded);
        for (const std::string& image : {v1, otherV1, upgraded})
            chmod(image.c_str(), 0600);
        const std::string mine = "fixture passphrase\n", theirs = "fixture pass 1\n";
        // Version 2: made now, of other sizes and passphrases.
        std::string v2 = Image("v2.img"), otherV2 = Image("other-v2.img"), reencrypted = Image("reencrypted.img"),
                    pending = Image("pending.img");
        Create(v2, "aes");
        Create(reencrypted, "aes");
        Create(pending, "aes");
        ASSERT_EQ(Tool({"create", otherV2, "--size", "128K", "--passphrase-file", "-"}, "their secret\n").exitCode, 0);
        for (const std::string& image : {v1, otherV1, upgraded, v2, otherV2, reencrypted, pending})
            ASSERT_EQ(Tool({"header-backup", image, image + ".hdr"}).exitCode, 0);
        // A backup of v2 whose label was rewritten by hand (its image ID still v2's).
        Bytes tampered = ReadFileBytes(v2 + ".hdr");
        std::memcpy(tampered.data() + 432, "ATTACKER", 8);
        WriteFileBytes(Image("tampered.hdr"), tampered);
        // The images' passphrases change; their own backups keep the old ones. One image is
        // re-encrypted (same passphrase, new key), one is left with its re-encryption interrupted
        // and one is upgraded to version 2.
        ASSERT_EQ(
            Tool({"passwd", v1, "--passphrase-file", "-", "--new-passphrase-file", "-"}, mine + "new 1\n").exitCode, 0);
        ASSERT_EQ(
            Tool({"passwd", v2, "--passphrase-file", "-", "--new-passphrase-file", "-"}, "secret 1\nnew 2\n").exitCode,
            0);
        ASSERT_EQ(Tool({"reencrypt", reencrypted, "--cipher", "twofish", "--passphrase-file", pass_}).exitCode, 0);
        setenv("VELDRACTL_REENCRYPT_KILL", "record:0", 1);
        RunResult killed = Tool({"reencrypt", pending, "--cipher", "twofish", "--passphrase-file", pass_});
        unsetenv("VELDRACTL_REENCRYPT_KILL");
        ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
        ASSERT_EQ(Tool({"upgrade", upgraded, "--passphrase-file", "-"}, mine).exitCode, 0);
    }
};

TEST_P(HeaderRestoreTest, WritesOnlyABackupOfThisImageAndOnlyWhenConfirmed)
{
    ASSERT_NO_FATAL_FAILURE(MakeImagesAndBackups());
    const RestoreCase& c = GetParam();
    std::string image = Image(c.image), backup = Image(c.backup);
    Bytes before = ReadFileBytes(image);
    std::vector<std::string> args = {ToolPath(), "--socket", socket_, "--no-start", "header-restore", image, backup};
    if (c.confirm != Confirm::Neither)
        args.push_back("--yes");
    if (c.confirm == Confirm::Forced)
        args.push_back("--force");
    args.insert(args.end(), {"--passphrase-file", "-"});
    // setsid: no controlling terminal to ask on.
    RunResult r = RunProgram("/usr/bin/setsid", args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.said) {
        EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(ReadFileBytes(image), before);
    } else {
        EXPECT_EQ(Head(ReadFileBytes(image)), ReadFileBytes(backup));
    }
    // What a refused restore left stays usable: the re-encrypted image opens with its key.
    EXPECT_EQ(Tool({"test-passphrase", Image("reencrypted.img"), "--passphrase-file", pass_}).exitCode, 0);
}

// The passphrases: "fixture passphrase" (mine) opened v1 and upgraded.img, "fixture pass 1"
// other-v1, "secret 1" v2 before it changed to "new 2", "their secret" other-v2.
INSTANTIATE_TEST_SUITE_P(
    Backups, HeaderRestoreTest,
    ::testing::Values(RestoreCase{"Version2ItsOwnOlderBackup", "v2.img", "v2.img.hdr", Confirm::Yes, "secret 1\n", 0,
                                  nullptr},
                      RestoreCase{"Version2WithoutYesAndNoTerminal", "v2.img", "v2.img.hdr", Confirm::Neither,
                                  "secret 1\n", 1, "--yes"},
                      RestoreCase{"Version2ItsOwnBackupASecretThatDoesNotOpenIt", "v2.img", "v2.img.hdr",
                                  Confirm::Forced, "new 2\n", 3, "wrong passphrase"},
                      RestoreCase{"Version2AnotherImagesBackup", "v2.img", "other-v2.img.hdr", Confirm::Yes,
                                  "their secret\n", 1, "image ID differs"},
                      RestoreCase{"Version2ABackupWhoseLabelWasChanged", "v2.img", "tampered.hdr", Confirm::Forced,
                                  "secret 1\n", 1, "damaged"},
                      RestoreCase{"Version2ABackupFromBeforeAReencryption", "reencrypted.img", "reencrypted.img.hdr",
                                  Confirm::Forced, "secret 1\n", 1, "another key"},
                      RestoreCase{"Version2WhileAReencryptionIsPending", "pending.img", "pending.img.hdr",
                                  Confirm::Forced, "secret 1\n", 6, "reencrypt --resume"},
                      RestoreCase{"Version1OntoTheVersion2ItWasUpgradedTo", "upgraded.img", "upgraded.img.hdr",
                                  Confirm::Yes, "fixture passphrase\n", 1, "back into version 1"},
                      RestoreCase{"Version1AnotherImagesBackup", "v1.img", "other-v1.img.hdr", Confirm::Forced,
                                  "fixture passphrase\n", 3, "wrong passphrase"},
                      RestoreCase{"Version1ItsOwnBackupTheNewPassphrase", "v1.img", "v1.img.hdr", Confirm::Forced,
                                  "new 1\n", 3, "wrong passphrase"},
                      RestoreCase{"Version1ItsOwnBackupAfterPasswdUnchecked", "v1.img", "v1.img.hdr", Confirm::Yes,
                                  "fixture passphrase\n", 1, "--force"},
                      RestoreCase{"Version1ItsOwnBackupAfterPasswdForced", "v1.img", "v1.img.hdr", Confirm::Forced,
                                  "fixture passphrase\n", 0, nullptr},
                      RestoreCase{"Version1OntoVersion2Forced", "upgraded.img", "upgraded.img.hdr", Confirm::Forced,
                                  "fixture passphrase\n", 0, nullptr},
                      RestoreCase{"Version2AnotherImagesBackupForced", "v2.img", "other-v2.img.hdr", Confirm::Forced,
                                  "their secret\n", 0, nullptr}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One remote application of the host for the key-binding cases.
struct Peer {
    UserClient client{};
    UcHandle crypto = 0;
    UcHandle control = 0;
    bool Connect(const std::string& socket)
    {
        return UcConnectRemote(socket.c_str(), &client) == STATUS_SUCCESS &&
               veldractl::OpenCryptoService(client, &crypto) == STATUS_SUCCESS;
    }
    ~Peer()
    {
        if (client.ops) {
            if (control)
                UcClose(client, control);
            UcClose(client, crypto);
            UcDisconnect(client);
        }
    }
    uint32_t NewKey()
    {
        Bytes key = Pattern(64, 7), white = Pattern(512, 8);
        uint32_t handle = 0;
        EXPECT_EQ(veldractl::CreateKey(client, crypto, 7, 64, key.data(), white.data(), &handle), STATUS_SUCCESS);
        return handle;
    }
    // True while the crypto service still holds the key.
    bool KeyLives(uint32_t key)
    {
        korrin::KeyHandleRequest r{};
        std::memcpy(r.Header.Signature, korrin::kRequestSignature, sizeof r.Header.Signature);
        r.KeyHandle = key;
        ULONG returned = 0;
        NTSTATUS s = UcDeviceIoControl(client, crypto, korrin::kIoctlTestKey, &r, sizeof r, &r, sizeof r, &returned);
        return NT_SUCCESS(s) && r.Header.ErrorCode == korrin::kErrorNone;
    }
};

// Waits up to 5 s for the host to free a key.
bool Freed(Peer& observer, uint32_t key)
{
    WaitUntil([&] { return !observer.KeyLives(key); });
    return !observer.KeyLives(key);
}

// The host frees a disk's key when the disk is deleted, and the keys a connection made but
// never gave to a disk when the connection ends, however it ends; no file beside the socket
// takes part.
TEST_F(TrustTest, TheHostFreesTheKeysOfDeletedDisksAndOfEndedConnections)
{
    StartHost();
    Peer observer;
    ASSERT_TRUE(observer.Connect(socket_));
    {
        auto left = std::make_unique<Peer>();
        ASSERT_TRUE(left->Connect(socket_));
        uint32_t key = left->NewKey();
        ASSERT_TRUE(observer.KeyLives(key));
        left.reset();
        EXPECT_TRUE(Freed(observer, key)) << "a key of a connection that disconnected";
    }
    {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        if (child == 0) {
            Peer doomed;
            uint32_t key = doomed.Connect(socket_) ? doomed.NewKey() : 0;
            if (write(report[1], &key, sizeof key) != sizeof key)
                _exit(1);
            pause();
            _exit(0);
        }
        uint32_t key = 0;
        ASSERT_EQ(read(report[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
        ASSERT_NE(key, 0u);
        ASSERT_TRUE(observer.KeyLives(key));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(report[0]);
        close(report[1]);
        EXPECT_TRUE(Freed(observer, key)) << "a key of a client killed before it made its disk";
    }
    {
        // A disk made and deleted straight over the socket, as any client may.
        std::string image = Image("raw.img");
        WriteFileBytes(image, Bytes(512 + 65536, 0));
        std::u16string dos;
        std::string error;
        ASSERT_TRUE(veldractl::ExecutiveImagePath(image, &dos, &error));
        Peer maker;
        ASSERT_TRUE(maker.Connect(socket_));
        uint32_t key = maker.NewKey();
        ASSERT_EQ(veldractl::OpenDiskControl(maker.client, 5000, &maker.control), STATUS_SUCCESS);
        ASSERT_EQ(veldractl::CreateDisk(maker.client, maker.control, 'Q', dos, 512 + 65536, key), STATUS_SUCCESS);
        // The control device serves one application at a time.
        UcClose(maker.client, maker.control);
        RunResult list = Tool({"list"});
        EXPECT_EQ(Listed(list), "Q: xor key-file " + image + "\n") << list.err;
        ASSERT_EQ(veldractl::OpenDiskControl(maker.client, 5000, &maker.control), STATUS_SUCCESS);
        EXPECT_EQ(veldractl::RemoveLetter(maker.client, maker.control, 'Q'), STATUS_SUCCESS);
        EXPECT_EQ(veldractl::DeleteDisk(maker.client, maker.control, 'Q'), STATUS_SUCCESS);
        EXPECT_FALSE(observer.KeyLives(key)) << "the key of a deleted disk";
    }
    // The tool's own cycle: mounted, listed from the host's table, unmounted with its key.
    std::string image = Image("disk.img");
    Create(image, "twofish");
    Mount(image, "E");
    EXPECT_EQ(Listed(Tool({"list"})), "E: twofish passphrase " + image + "\n");
    Unmount("E");
    EXPECT_EQ(StopHost(), 0);
    EXPECT_NE(ReadText(log_).find("deleted 0 disk(s), freed 0 key(s), 0 key block(s) left"), std::string::npos)
        << ReadText(log_);
}

// The host keeps its memory out of core files and debuggers of its user, whatever limits it
// was started with.
TEST_F(TrustTest, TheHostIsNotDumpableAndWritesNoCore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the host as another user";
    constexpr int kUser = 4242;
    chown(dir_.c_str(), kUser, kUser);
    struct rlimit saved;
    getrlimit(RLIMIT_CORE, &saved);
    struct rlimit unlimited {
        RLIM_INFINITY, RLIM_INFINITY
    };
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    StartHost(kUser);
    setrlimit(RLIMIT_CORE, &saved);
    std::string proc = "/proc/" + std::to_string(host_);
    EXPECT_NE(ReadText(proc + "/limits").find("Max core file size        0"), std::string::npos)
        << ReadText(proc + "/limits");
    // A process that is not dumpable has its /proc files owned by root.
    struct stat st;
    ASSERT_EQ(stat((proc + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(StopHost(), 0);
}

// A host the tool starts keeps none of the tool's descriptors: a pipe the tool's caller waits
// on closes when the tool ends.
TEST_F(TrustTest, AnAutoStartedHostInheritsNoDescriptor)
{
    int waitOn[2];
    ASSERT_EQ(pipe(waitOn), 0);  // inherited by the tool, not close-on-exec
    std::string image = Image("disk.img");
    Create(image, "aes");
    RunResult m = RunProgram(ToolPath(), {"--socket", socket_, "mount", image, "E", "--passphrase-file", pass_});
    close(waitOn[1]);
    ASSERT_EQ(m.exitCode, 0) << m.err;
    pollfd end{waitOn[0], POLLIN, 0};
    bool ended = poll(&end, 1, 3000) == 1;
    EXPECT_TRUE(ended) << "the pipe is still held open";
    char byte;
    if (ended) {
        EXPECT_EQ(read(waitOn[0], &byte, 1), 0);
    }
    close(waitOn[0]);
    // The host the tool started.
    std::string log = ReadText(socket_ + ".log");
    size_t at = log.find("(pid ");
    ASSERT_NE(at, std::string::npos) << log;
    host_ = std::stoi(log.substr(at + 5));
    Unmount("E");
    kill(host_, SIGTERM);
    WaitUntil([&] { return kill(host_, 0) != 0; });
    host_ = -1;
}

}  // namespace

namespace {

// The pre-shared key is the whole secret of a PSK server: a key file others may read is
// refused before anything is served.
TEST_F(TrustTest, APskFileOthersMayReadIsRefused)
{
    StartHost();
    std::string psk = Image("alice.psk");
    WriteFileBytes(psk, Bytes{'a', 'l', 'i', 'c', 'e', ':', '0', '0'});
    chmod(psk.c_str(), 0644);
    RunResult r = Tool({"serve", "--background", "--unix", Image("nbd.sock"), "--tls=require", "--tls-psk", psk});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "chmod 600")) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Image("nbd.sock")));
}

}  // namespace
