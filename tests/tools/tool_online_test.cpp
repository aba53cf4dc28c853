// A mounted image changed while it serves, as processes: the header verbs while clients write
// and verify through the host and through NBD, changes the host refuses (built from an older header, a shrink,
// a letter it does not serve), and resize growing a mounted image, which new NBD connections
// and a file system on it then see.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#ifdef TOOL_TEST_LIBNBD
#include <libnbd.h>
#endif

#include "held_disk.h"
#include "host_bindings.h"
#include "serve_fixture.h"
#include "wait_until.h"

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr int kBlocks = 32;

class OnlineTest : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        for (int i = 1; i <= 3; ++i) {
            std::string text = "online passphrase " + std::to_string(i);
            WriteFileBytes(PassFile(i), Bytes(text.begin(), text.end()));
        }
    }

    std::string PassFile(int i) const { return dir_ + "/pass" + std::to_string(i); }

    void FastImage(const std::string& image, const char* size)
    {
        RunResult r = Tool(With({"create", image, "--size", size, "--passphrase-file", pass_}, kFastKdf));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // The slot the passphrase file opens, or -exit code when none does.
    int SlotOpenedBy(const std::string& image, const std::string& passFile)
    {
        RunResult r = Tool({"test-passphrase", image, "--passphrase-file", passFile});
        if (r.exitCode != 0)
            return -r.exitCode;
        size_t at = r.out.find("key slot ");
        return at == std::string::npos ? -100 : r.out[at + 9] - '0';
    }
};

// Where a writer's blocks go: the disk device over the host's socket, or an NBD export.
struct BlockClient {
    virtual ~BlockClient() = default;
    virtual bool Ready() const = 0;
    virtual bool Transfer(bool write, Bytes* data, int64_t offset) = 0;
};

struct DiskClient : BlockClient {
    DiskClient(const std::string& socket, char letter) : disk(socket, letter) {}
    bool Ready() const override { return disk.opened == STATUS_SUCCESS; }
    bool Transfer(bool write, Bytes* data, int64_t offset) override
    {
        return disk.Transfer(write, data, offset) == STATUS_SUCCESS;
    }
    HeldDisk disk;
};

#ifdef TOOL_TEST_LIBNBD
struct NbdClient : BlockClient {
    explicit NbdClient(const std::string& uri) : nbd(nbd_create())
    {
        connected = nbd && nbd_connect_uri(nbd, uri.c_str()) == 0;
    }
    ~NbdClient() override
    {
        if (nbd)
            nbd_close(nbd);
    }
    bool Ready() const override { return connected; }
    bool Transfer(bool write, Bytes* data, int64_t offset) override
    {
        return write ? nbd_pwrite(nbd, data->data(), data->size(), static_cast<uint64_t>(offset), 0) == 0
                     : nbd_pread(nbd, data->data(), data->size(), static_cast<uint64_t>(offset), 0) == 0;
    }
    struct nbd_handle* nbd;
    bool connected = false;
};
#endif

// A client that writes a block, reads it back and compares, round after round, over its own
// connection, until told to stop. Its blocks are the kBlocks from firstBlock on.
struct Writer {
    Writer(std::unique_ptr<BlockClient> client, int first) : disk(std::move(client)), firstBlock(first) {}
    std::unique_ptr<BlockClient> disk;
    const int firstBlock;
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::string failure;  // the first, written by the writer's thread before it ends
    uint32_t lastSeed[kBlocks] = {};
    std::thread thread;

    void Start()
    {
        thread = std::thread([this] {
            // Bounded: a test that never says stop still ends.
            for (int i = 0; !stop.load() && i < 200000; ++i) {
                const int block = i % kBlocks;
                const uint32_t seed = 1000 + static_cast<uint32_t>(firstBlock * 1000000 + i);
                const int64_t at = static_cast<int64_t>(firstBlock + block) * kBlock;
                Bytes data = Pattern(kBlock, seed);
                Bytes back(kBlock);
                const bool written = disk->Transfer(true, &data, at);
                const bool read = written && disk->Transfer(false, &back, at);
                if (!read || back != Pattern(kBlock, seed)) {
                    failure = "round " + std::to_string(i) +
                              (!written ? ": write failed"
                               : !read  ? ": read failed"
                                        : ": other data read back");
                    return;
                }
                lastSeed[block] = seed;
                rounds.fetch_add(1);
            }
        });
    }
    bool Moving() const { return rounds.load() > 0 || !failure.empty(); }
    // Stops the client and closes its connection.
    void Join()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        disk.reset();
    }
    ~Writer() { Join(); }
};

// One client writes through the disk device over the host's socket and, where libnbd is
// built in, another through an NBD export, each on its own blocks, while the header changes.
TEST_F(OnlineTest, HeaderVerbsChangeAMountedImageWhileClientsWriteAndVerify)
{
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "4M");
    Mount(image, "M");
    std::vector<std::unique_ptr<Writer>> writers;
    writers.push_back(std::make_unique<Writer>(std::make_unique<DiskClient>(socket_, 'M'), 0));
#ifdef TOOL_TEST_LIBNBD
    ASSERT_GT(StartServe({}), 0);
    writers.push_back(std::make_unique<Writer>(std::make_unique<NbdClient>(Uri('M')), kBlocks));
#endif
    for (auto& w : writers) {
        ASSERT_TRUE(w->disk->Ready());
        w->Start();
        ASSERT_TRUE(WaitUntil([&] { return w->Moving(); }));
    }

    struct Step {
        const char* name;
        std::vector<std::string> args;
        const char* out;
    } steps[] = {
        {"passwd", {"passwd", image, "--passphrase-file", pass_, "--new-passphrase-file", PassFile(1)}, ""},
        {"add-key",
         With({"add-key", image, "--passphrase-file", PassFile(1), "--new-passphrase-file", PassFile(2)}, kFastKdf),
         "added key slot 1\n"},
        {"relabel", {"relabel", image, "changed online", "--passphrase-file", PassFile(2)}, ""},
        {"remove-key", {"remove-key", image, "--slot", "0", "--passphrase-file", PassFile(2)}, "removed key slot 0\n"},
        {"add-key of a key file",
         With({"add-key", image, "--passphrase-file", PassFile(2), "--new-key-file", PassFile(3), "--slot", "3"},
              kFastKdf),
         "added key slot 3\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        RunResult r = Tool(s.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
    }
    // The clients kept being served after the last change.
    for (auto& w : writers) {
        const int after = w->rounds.load();
        EXPECT_TRUE(WaitUntil([&] { return w->rounds.load() > after || !w->failure.empty(); }));
        w->Join();
        EXPECT_EQ(w->failure, "") << "writer from block " << w->firstBlock;
    }
#ifdef TOOL_TEST_LIBNBD
    SignalServe(SIGTERM);
#endif
    Unmount("M");

    EXPECT_EQ(Tool({"check", image}).exitCode, 0) << "both header copies in step";
    EXPECT_EQ(SlotOpenedBy(image, pass_), -3);
    EXPECT_EQ(SlotOpenedBy(image, PassFile(1)), -3);
    EXPECT_EQ(SlotOpenedBy(image, PassFile(2)), 1);
    RunResult byKey = Tool({"test-passphrase", image, "--key-file", PassFile(3)});
    EXPECT_EQ(byKey.out, "key slot 3 opens " + image + "\n") << byKey.err;
    EXPECT_NE(Tool({"info", image}).out.find("label:          changed online"), std::string::npos);
    // What the clients wrote last is there under the new secret.
    ASSERT_EQ(Tool({"mount", image, "N", "--passphrase-file", PassFile(2)}).exitCode, 0);
    for (auto& w : writers) {
        for (int block = 0; block < kBlocks; ++block) {
            if (!w->lastSeed[block])
                continue;
            Bytes back(kBlock);
            ASSERT_EQ(DiskIo('N', false, &back, static_cast<int64_t>(w->firstBlock + block) * kBlock), STATUS_SUCCESS);
            EXPECT_TRUE(back == Pattern(kBlock, w->lastSeed[block])) << "block " << w->firstBlock + block;
        }
    }
    Unmount("N");
}

// The host writes only a change built from the header the image holds, only growth, and only
// for a disk it serves for writing; a refused change leaves the image as it was.
TEST_F(OnlineTest, TheHostRefusesChangesItCannotMakeSafely)
{
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "1M");
    Mount(image, "M");
    UserClient client{};
    ASSERT_EQ(UcConnectRemote(socket_.c_str(), &client), STATUS_SUCCESS);
    tools_common::HostHeader read{};
    ASSERT_EQ(tools_common::ReadHostHeader(client, 'M', &read), STATUS_SUCCESS);
    ASSERT_EQ(read.result, tools_common::kChangeDone) << read.message;
    const Bytes before = ReadFileBytes(image);
    ASSERT_TRUE(std::equal(read.header, read.header + 512, before.begin()));
    EXPECT_EQ(read.diskBytes, 4096 + (1 << 20));

    Bytes stale(read.header, read.header + 512);
    stale[100] ^= 1;
    struct Case {
        const char* name;
        char letter;
        bool grow;
        int64_t diskBytes;
        const uint8_t* expected;
        int32_t result;
        const char* words;
    } cases[] = {
        {"a header built from another", 'M', false, 0, stale.data(), tools_common::kChangeHeaderChanged,
         "changed after it was read"},
        {"a letter it does not serve", 'Q', false, 0, read.header, tools_common::kChangeNoDisk, "no disk at Q:"},
        {"a growth built from another header", 'M', true, 8192 + (1 << 20), stale.data(),
         tools_common::kChangeHeaderChanged, "changed after it was read"},
        {"a shrink", 'M', true, 4096 + (1 << 19), read.header, tools_common::kChangeRefused, "only grows"},
        {"part of a sector", 'M', true, 4096 + (1 << 20) + 100, read.header, tools_common::kChangeRefused,
         "whole sectors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools_common::HostAnswer answer{};
        if (c.grow) {
            tools_common::HostGrowth growth{};
            growth.letter = static_cast<uint32_t>(c.letter);
            growth.diskBytes = c.diskBytes;
            std::memcpy(growth.expected, c.expected, 512);
            ASSERT_EQ(tools_common::GrowHostImage(client, growth, &answer), STATUS_SUCCESS);
        } else {
            auto change = std::make_unique<tools_common::HostHeaderChange>();
            change->letter = static_cast<uint32_t>(c.letter);
            std::memcpy(change->expected, c.expected, 512);
            std::memcpy(change->replacement, stale.data(), 512);
            ASSERT_EQ(tools_common::ReplaceHostHeader(client, *change, &answer), STATUS_SUCCESS);
        }
        EXPECT_EQ(answer.result, c.result);
        EXPECT_NE(std::string(answer.message).find(c.words), std::string::npos) << answer.message;
        EXPECT_TRUE(ReadFileBytes(image) == before);
    }
    UcDisconnect(client);
    Unmount("M");

    // A read-only disk's image is not written while it serves, header or size.
    RunResult readOnly = Tool({"mount", image, "R", "--read-only", "--passphrase-file", pass_});
    ASSERT_EQ(readOnly.exitCode, 0) << readOnly.err;
    const Bytes served = ReadFileBytes(image);
    for (std::vector<std::string> args : {std::vector<std::string>{"relabel", image, "x", "--passphrase-file", pass_},
                                          {"resize", image, "--size", "2M"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 6) << r.err;
        EXPECT_NE(r.err.find("is in use as R: read-only"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFileBytes(image) == served);
    }
    Unmount("R");
}

// Grown while mounted, the disk serves its new end at once, refusing it before; a new NBD
// connection sees the new size; after unmounting, the header's second copy follows the volume.
TEST_F(OnlineTest, ResizeGrowsAMountedImageAndNewConnectionsSeeTheNewSize)
{
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "1M");
    Mount(image, "G");
    ASSERT_GT(StartServe({}), 0);
    EXPECT_EQ(Shell("nbdinfo --size '" + Uri('G') + "'").out, "1048576\n");
    const int64_t oldEnd = 1 << 20;
    Bytes data = Pattern(8192, 61);
    EXPECT_NE(DiskIo('G', true, &data, oldEnd), STATUS_SUCCESS) << "refused before the growth";

    RunResult grown = Tool({"resize", image, "--size", "2M"});
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    EXPECT_NE(grown.err.find("G: now holds 2097152 bytes"), std::string::npos) << grown.err;
    EXPECT_EQ(Shell("nbdinfo --size '" + Uri('G') + "'").out, "2097152\n");
    Bytes copy = data;
    ASSERT_EQ(DiskIo('G', true, &copy, oldEnd), STATUS_SUCCESS);
    Bytes back(data.size());
    ASSERT_EQ(DiskIo('G', false, &back, oldEnd), STATUS_SUCCESS);
    EXPECT_TRUE(back == data);
    Bytes past(512);
    EXPECT_NE(DiskIo('G', false, &past, 2 << 20), STATUS_SUCCESS) << "the new end is the end";
    // The same size again changes nothing.
    EXPECT_EQ(Tool({"resize", image, "--size", "2M"}).exitCode, 0);
    SignalServe(SIGTERM);
    Unmount("G");

    EXPECT_EQ(ReadFileBytes(image).size(), 4096u + (2 << 20) + 1024);
    EXPECT_EQ(Tool({"check", image}).exitCode, 0);
    Mount(image, "H");
    Bytes kept(data.size());
    ASSERT_EQ(DiskIo('H', false, &kept, oldEnd), STATUS_SUCCESS);
    EXPECT_TRUE(kept == data);
    Unmount("H");
}

// nbdfuse showing an NBD export as a file, over one connection, until Stop.
struct FuseFile {
    std::string folder, file, pidFile;
    pid_t pid = -1;
    bool Start(const std::string& uri)
    {
        std::filesystem::create_directories(folder);
        file = folder + "/disk";
        ::unlink(pidFile.c_str());
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execlp("nbdfuse", "nbdfuse", "-P", pidFile.c_str(), file.c_str(), uri.c_str(), nullptr);
            _exit(127);
        }
        // nbdfuse writes its pid file once the file is there; one that ends first has failed.
        bool ended = false;
        bool up = WaitUntil([&] {
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
            return ended || std::filesystem::exists(pidFile);
        });
        if (ended)
            pid = -1;
        return up && !ended;
    }
    void Stop()
    {
        if (pid < 0)
            return;
        EXPECT_TRUE(WaitUntil([&] { return Shell("fusermount3 -u " + Quote(folder)).exitCode == 0; }, kGenerousWait,
                              std::chrono::milliseconds(100)));
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~FuseFile()
    {
        if (pid > 0) {
            Shell("fusermount3 -u -z " + Quote(folder));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The file system's size in blocks as dumpe2fs reads it; -1 when it cannot.
long Ext4Blocks(const std::string& file)
{
    RunResult r = Shell("dumpe2fs -h " + Quote(file) + " 2>/dev/null");
    size_t at = r.out.find("Block count:");
    return at == std::string::npos ? -1 : std::atol(r.out.c_str() + at + 12);
}

// An ext4 on a mounted disk grows with it: the disk grows while served, a new NBD connection
// shows the larger export, and resize2fs fills it, the disk staying mounted throughout.
TEST_F(OnlineTest, AnExt4OnAMountedDiskGrowsWithResize2fs)
{
    REQUIRE_PROGRAM("nbdfuse", "nbdfuse");
    REQUIRE_PROGRAM("mkfs.ext4", "e2fsprogs");
    REQUIRE_PROGRAM("resize2fs", "e2fsprogs");
    REQUIRE_PROGRAM("dumpe2fs", "e2fsprogs");
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "8M");
    Mount(image, "E");
    ASSERT_GT(StartServe({}), 0);
    FuseFile fuse{Image("fuse"), "", Image("nbdfuse.pid")};
    ASSERT_TRUE(fuse.Start(Uri('E')));
    RunResult made = Shell("mkfs.ext4 -q -F -b 4096 " + Quote(fuse.file));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(Ext4Blocks(fuse.file), 2048);
    fuse.Stop();

    RunResult grown = Tool({"resize", image, "--size", "16M"});
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    ASSERT_TRUE(fuse.Start(Uri('E')));
    EXPECT_EQ(std::filesystem::file_size(fuse.file), 16u << 20);
    RunResult checked = Shell("e2fsck -f -n " + Quote(fuse.file));
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    RunResult resized = Shell("resize2fs " + Quote(fuse.file));
    EXPECT_EQ(resized.exitCode, 0) << resized.out << resized.err;
    EXPECT_EQ(Ext4Blocks(fuse.file), 4096);
    RunResult after = Shell("e2fsck -f -n " + Quote(fuse.file));
    EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
    fuse.Stop();
    SignalServe(SIGTERM);
    Unmount("E");
}

// The everyday file-system path without root, through the host's own NBD server: nbdfuse shows
// the export as a file, ext4 is made on it with its small (1 KiB) blocks and mounted with
// fuse2fs, files are copied in and the file system unmounted; it then checks clean and holds
// the files. Every request fuse2fs sends through nbdfuse is whole sectors, so the server without
// a blocksize filter serves it.
TEST_F(OnlineTest, Ext4ThroughNbdfuseAndFuse2fsOnTheHostsOwnServerChecksCleanAndKeepsItsFiles)
{
    REQUIRE_PROGRAM("nbdfuse", "nbdfuse");
    REQUIRE_PROGRAM("mkfs.ext4", "e2fsprogs");
    REQUIRE_PROGRAM("fuse2fs", "fuse2fs");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "8M");
    Mount(image, "E");
    RunResult served = Tool({"serve", "--in-host"});
    ASSERT_EQ(served.exitCode, 0) << served.err;
    FuseFile fuse{Image("fuse"), "", Image("nbdfuse.pid")};
    ASSERT_TRUE(fuse.Start(Uri('E')));
    RunResult made = Shell("mkfs.ext4 -q -F -b 1024 " + Quote(fuse.file));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string mounted = Image("fs");
    std::filesystem::create_directories(mounted);
    // fuse2fs in the foreground, so that its end (after it wrote what it holds) can be waited for.
    auto mountFs = [&](bool readOnly) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            if (readOnly)
                execlp("fuse2fs", "fuse2fs", "-f", "-o", "ro", fuse.file.c_str(), mounted.c_str(), nullptr);
            else
                execlp("fuse2fs", "fuse2fs", "-f", fuse.file.c_str(), mounted.c_str(), nullptr);
            _exit(127);
        }
        EXPECT_TRUE(WaitUntil([&] { return Shell("mountpoint -q " + Quote(mounted)).exitCode == 0; }))
            << "fuse2fs did not mount";
        return pid;
    };
    auto unmountFs = [&](pid_t pid) {
        EXPECT_EQ(Shell("fusermount3 -u " + Quote(mounted)).exitCode, 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fuse2fs ended with " << status;
    };
    const Bytes big = Pattern(3 << 20, 41), small = Pattern(1500, 42);
    WriteFileBytes(Image("big.bin"), big);
    WriteFileBytes(Image("small.bin"), small);
    pid_t fs = mountFs(false);
    ASSERT_EQ(Shell("mkdir " + Quote(mounted + "/d") + " && cp " + Quote(Image("big.bin")) + " " +
                    Quote(Image("small.bin")) + " " + Quote(mounted + "/d"))
                  .exitCode,
              0);
    unmountFs(fs);
    RunResult checked = Shell("e2fsck -f -n " + Quote(fuse.file));
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    fs = mountFs(true);
    EXPECT_TRUE(ReadFileBytes(mounted + "/d/big.bin") == big);
    EXPECT_TRUE(ReadFileBytes(mounted + "/d/small.bin") == small);
    unmountFs(fs);
    fuse.Stop();
    EXPECT_EQ(StopHost(), 0);
}

}  // namespace
