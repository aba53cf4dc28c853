// The verbs that rewrite the volume or measure the machine, as processes: resize both ways,
// reencrypt killed at each of its steps and resumed, to an integrity image and back, and
// benchmark's JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "korrin/protocol.h"
#include "tool_process.h"
#include "veldra_disk/protocol.h"

namespace {

class VolumeTest : public HostTest {
protected:
    void FastImage(const std::string& image, const char* size, const char* cipher = "aes")
    {
        // A failed ASSERT leaves only this helper and not the calling test, so a create that fails
        // is followed by further errors from the steps that needed the image.
        RunResult r =
            Tool(With({"create", image, "--size", size, "--cipher", cipher, "--passphrase-file", pass_}, kFastKdf));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Writes or reads [offset, offset + data.size()) of a mounted letter in 256 KiB requests.
    void Io(char letter, bool write, Bytes* data, int64_t offset)
    {
        constexpr size_t kStep = 256 * 1024;
        for (size_t at = 0; at < data->size(); at += kStep) {
            // The end is clamped, so a length that is no multiple of kStep finishes with a shorter
            // request: 4 MiB goes out as 16 requests, 4096 bytes as one. DiskIo works on this
            // copy, which is why a read has to be copied back into data.
            Bytes part(data->begin() + at, data->begin() + std::min(data->size(), at + kStep));
            ASSERT_EQ(DiskIo(letter, write, &part, offset + static_cast<int64_t>(at)), STATUS_SUCCESS) << at;
            if (!write)
                std::copy(part.begin(), part.end(), data->begin() + at);
        }
    }

    // A 4 MiB aes image (four chunks of re-encryption) holding plain.
    void PatternedImage(const std::string& image, const Bytes& plain)
    {
        FastImage(image, "4M", "aes");
        Mount(image, "K");
        // Io takes a mutable pointer because it serves both directions, so the const pattern is
        // written from a copy.
        Bytes copy = plain;
        Io('K', true, &copy, 0);
        Unmount("K");
    }

    // A fast image whose slot 0 opens with pass_, slot 1 with SecondPass() and slot 2 with
    // KeyFile(); slot 3 is empty.
    void ThreeSlotImage(const std::string& image, const char* size = "64K", const char* cipher = "aes")
    {
        FastImage(image, size, cipher);
        WriteFileBytes(SecondPass(), Bytes{'s', 'e', 'c', 'o', 'n', 'd', ' ', '2'});
        WriteFileBytes(KeyFile(), Pattern(64, 77));
        for (std::vector<std::string> fresh :
             {std::vector<std::string>{"--new-passphrase-file", SecondPass()}, {"--new-key-file", KeyFile()}}) {
            RunResult r = Tool(With(With({"add-key", image, "--passphrase-file", pass_}, fresh), kFastKdf));
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
    }
    std::string SecondPass() const { return Image("pass2"); }
    std::string KeyFile() const { return Image("key.bin"); }

    // The slot the secret opens (test-passphrase), or -exit code when none does.
    int SlotOpenedBy(const std::string& image, const std::vector<std::string>& secret)
    {
        RunResult r = Tool(With({"test-passphrase", image}, secret));
        if (r.exitCode != 0)
            return -r.exitCode;
        size_t at = r.out.find("key slot ");
        return at == std::string::npos ? -100 : r.out[at + 9] - '0';
    }

    void KilledAtEveryStep(const char* cipher);
    void KilledFromOutside(const char* first, const char* second);

    Bytes ReadVolume(const std::string& image, size_t bytes)
    {
        // A new mount makes the header as it now stands decide how the data is decrypted. The
        // caller keeps bytes within the volume, since a request past its end fails.
        Mount(image, "V");
        Bytes back(bytes);
        Io('V', false, &back, 0);
        Unmount("V");
        return back;
    }
};

TEST_F(VolumeTest, ResizeGrowsSparseOrFilledAndShrinksOnlyWithForceKeepingTheData)
{
    StartHost();
    std::string image = Image("disk.img");
    FastImage(image, "256K");
    Bytes data = Pattern(256 * 1024, 21);
    Mount(image, "K");
    Io('K', true, &data, 0);
    Unmount("K");
    Bytes stored = ReadFileBytes(image);

    ASSERT_EQ(Tool({"resize", image, "--size", "1M"}).exitCode, 0);
    Bytes grown = ReadFileBytes(image);
    // The header's second copy moves to follow the volume; its old place reads as zeros.
    ASSERT_EQ(grown.size(), 512u + (1 << 20) + 1024);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end() - 1024, grown.begin())) << "what was there stays as it was";
    EXPECT_TRUE(std::all_of(grown.begin() + stored.size() - 1024, grown.end() - 512, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(grown.begin(), grown.begin() + 512, grown.end() - 512));
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the added part is sparse";
    // The next mount sees the new size: the last sector is there and keeps what is written.
    Mount(image, "K");
    Bytes tail = Pattern(4096, 22);
    ASSERT_EQ(DiskIo('K', true, &tail, (1 << 20) - 4096), STATUS_SUCCESS);
    // The disk's bound admits one sector past the volume (the zero sector before the header's
    // second copy), nothing further.
    Bytes beyond(512);
    EXPECT_NE(DiskIo('K', false, &beyond, (1 << 20) + 512), STATUS_SUCCESS);
    Unmount("K");
    Bytes both = ReadVolume(image, 1 << 20);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), both.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), both.end() - 4096));

    // --fill puts random bytes over the added part only.
    Bytes before = ReadFileBytes(image);
    ASSERT_EQ(Tool({"resize", image, "--size", "2M", "--fill"}).exitCode, 0);
    Bytes filled = ReadFileBytes(image);
    ASSERT_EQ(filled.size(), 512u + (2 << 20) + 1024);
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 1024, filled.begin()));
    size_t zeros = std::count(filled.begin() + before.size() - 1024, filled.end() - 1024, 0);
    EXPECT_LT(zeros, (1u << 20) / 128) << "about 1 in 256 random bytes is zero";

    // Shrinking cuts the volume: refused without --force, and the file is left alone.
    RunResult refused = Tool({"resize", image, "--size", "128K"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadFileBytes(image).size(), filled.size());
    ASSERT_EQ(Tool({"resize", image, "--size", "128K", "--force"}).exitCode, 0);
    EXPECT_EQ(ReadFileBytes(image).size(), 512u + 128 * 1024 + 1024);
    Bytes kept = ReadVolume(image, 128 * 1024);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data.begin()));

    // A bad size, and a mounted image shrunk or filled, even with --force.
    RunResult bad = Tool({"resize", image, "--size", "1000"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("multiple of 512"), std::string::npos) << bad.err;
    Mount(image, "K");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--size", "64K", "--force"}, {"--size", "1M", "--fill"}}) {
        SCOPED_TRACE(args[1]);
        RunResult busy = Tool(With({"resize", image}, args));
        EXPECT_EQ(busy.exitCode, 6);
        EXPECT_NE(busy.err.find("is in use as K:"), std::string::npos) << busy.err;
        EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;
    }
    Unmount("K");
    EXPECT_EQ(ReadFileBytes(image).size(), 512u + 128 * 1024 + 1024);
}

// The volume is 4 chunks of re-encryption; each case stops the tool with SIGKILL at one step,
// resumes, and reads every sector back under the new cipher (the volume keeps its offset).
void VolumeTest::KilledAtEveryStep(const char* cipher)
{
    StartHost();
    constexpr size_t kVolume = 4u << 20;
    std::string base = Image("base.img");
    const Bytes plain = Pattern(kVolume, 31);
    PatternedImage(base, plain);
    const Bytes original = ReadFileBytes(base);

    struct Case {
        const char* kill;  // step and chunk at which the tool dies; empty: it runs through
        bool mountable;    // the image can be mounted before the resume (old or new header whole)
    } cases[] = {
        {"", true},        {"plan:0", true},    {"record:0", false}, {"half:1", false},
        {"data:1", false}, {"record:3", false}, {"done:0", false},   {"header:0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kill);
        std::string image = Image("disk.img");
        std::filesystem::remove(image);
        std::filesystem::copy_file(base, image);
        std::string journal = image + ".reencrypt";
        if (*c.kill) {
            setenv("VELDRACTL_REENCRYPT_KILL", c.kill, 1);
            RunResult killed = Tool({"reencrypt", image, "--cipher", cipher, "--passphrase-file", pass_});
            unsetenv("VELDRACTL_REENCRYPT_KILL");
            ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
            ASSERT_TRUE(std::filesystem::exists(journal));
            RunResult m = Tool({"mount", image, "K", "--passphrase-file", pass_});
            EXPECT_EQ(m.exitCode == 0, c.mountable) << m.err;
            if (m.exitCode == 0)
                Unmount("K");
            else
                EXPECT_NE(m.err.find("reencrypt --resume"), std::string::npos) << m.err;
            RunResult resumed = Tool({"reencrypt", image, "--resume", "--passphrase-file", pass_});
            ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
        } else {
            RunResult r = Tool({"reencrypt", image, "--cipher", cipher, "--passphrase-file", pass_});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
        RunResult info = Tool({"info", image});
        EXPECT_NE(info.out.find(std::string("cipher:         ") + cipher + " "), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("volume offset:  512 bytes"), std::string::npos) << info.out;
        Bytes stored = ReadFileBytes(image);
        ASSERT_EQ(stored.size(), original.size());
        // Every chunk's stored form changed, and every sector reads back.
        for (size_t chunk = 0; chunk < 4; ++chunk) {
            size_t at = 512 + chunk * (1 << 20);
            EXPECT_FALSE(std::equal(stored.begin() + at, stored.begin() + at + 4096, original.begin() + at)) << chunk;
        }
        Bytes back = ReadVolume(image, kVolume);
        for (size_t sector = 0; sector < kVolume / 512; ++sector)
            ASSERT_TRUE(std::equal(back.begin() + sector * 512, back.begin() + sector * 512 + 512,
                                   plain.begin() + sector * 512))
                << "sector " << sector;
    }
}

// A host killed in the middle of a re-encryption: the tool says so in words, and a new host
// resumes it.
TEST_F(VolumeTest, AHostThatDiesDuringReencryptIsNamedAndTheRunResumes)
{
    StartHost();
    std::string image = Image("disk.img");
    FastImage(image, "8M", "3des");
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1), dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        ExecProgram(ToolPath(), {"--socket", socket_, "--no-start", "reencrypt", image, "--cipher", "twofish",
                                 "--passphrase-file", pass_, "--progress", "json"});
    }
    close(out[1]);
    close(err[1]);
    // Once a chunk is done, the host is killed.
    std::string progress;
    char buffer[4096];
    while (progress.find("\"done\":1") == std::string::npos && progress.find("\"finished\"") == std::string::npos) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        progress.append(buffer, static_cast<size_t>(n));
    }
    StopHost(SIGKILL);
    // The tool's last progress lines are read too, so that it is not cut off by SIGPIPE.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        progress.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    std::string said;
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(progress.find("\"finished\":true"), std::string::npos) << "it ended before the host was killed";
    EXPECT_EQ(ExitCodeOf(status), 1);
    EXPECT_EQ(said,
              "veldractl: the host ended while serving this request (run veldractl reencrypt --resume to go on)\n");
    StartHost();
    RunResult resumed = Tool({"reencrypt", image, "--resume", "--passphrase-file", pass_, "--progress", "none"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_TRUE(Contains(Tool({"info", image}).out, "cipher:         twofish")) << Tool({"info", image}).out;
}
TEST_F(VolumeTest, ReencryptKilledAtAnyStepResumesAndEverySectorReadsBack) { KilledAtEveryStep("twofish"); }

TEST_F(VolumeTest, ReencryptToXtsKilledAtAnyStepResumesAndEverySectorReadsBack) { KilledAtEveryStep("aes-xts"); }

// The same from outside: the tool is killed at whatever point it has reached after a delay.
// Killed before its journal exists, the image is as it was and a new run starts over.
void VolumeTest::KilledFromOutside(const char* first, const char* second)
{
    StartHost();
    constexpr size_t kVolume = 4u << 20;
    std::string image = Image("disk.img");
    const Bytes plain = Pattern(kVolume, 41);
    PatternedImage(image, plain);
    const char* ciphers[] = {first, second};
    int round = 0;
    for (int delayMs : {0, 15, 40, 80, 160}) {
        SCOPED_TRACE(delayMs);
        const char* cipher = ciphers[round++ % 2];
        std::vector<std::string> args = {"--socket", socket_, "--no-start",        "reencrypt", image,
                                         "--cipher", cipher,  "--passphrase-file", pass_};
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            ExecProgram(ToolPath(), args);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (std::filesystem::exists(image + ".reencrypt")) {
            RunResult r = Tool({"reencrypt", image, "--resume", "--passphrase-file", pass_});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        } else if (Tool({"info", image}).out.find(std::string("cipher:         ") + cipher + " ") ==
                   std::string::npos) {
            RunResult r = Tool({"reencrypt", image, "--cipher", cipher, "--passphrase-file", pass_});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        EXPECT_NE(Tool({"info", image}).out.find(std::string("cipher:         ") + cipher + " "), std::string::npos);
        EXPECT_EQ(ReadVolume(image, kVolume), plain);
    }
}

TEST_F(VolumeTest, ReencryptKilledFromOutsideAtAnyMomentLosesNothing) { KilledFromOutside("twofish", "aes"); }

TEST_F(VolumeTest, ReencryptBetweenAesAndXtsKilledFromOutsideAtAnyMomentLosesNothing)
{
    KilledFromOutside("aes-xts", "aes");
}

TEST_F(VolumeTest, ReencryptRefusesInsecureCiphersWithoutTheFlagAndResumesOnlyWhatWasInterrupted)
{
    StartHost();
    std::string image = Image("disk.img");
    FastImage(image, "64K");
    Bytes before = ReadFileBytes(image);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"--cipher", "xor"}, 2, "--insecure-cipher"},     {{"--cipher", "rc4"}, 2, "--insecure-cipher"},
        {{"--cipher", "none"}, 2, "--insecure-cipher"},    {{"--cipher", "des"}, 2, "unknown cipher"},
        {{"--resume"}, 7, "no interrupted re-encryption"}, {{"--resume", "--cipher", "aes"}, 2, "give no --cipher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = Tool(With({"reencrypt", image, "--passphrase-file", pass_}, c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFileBytes(image), before);
    }
    RunResult xorred = Tool(
        {"reencrypt", image, "--cipher", "xor", "--insecure-cipher", "--passphrase-file", pass_, "--progress", "json"});
    ASSERT_EQ(xorred.exitCode, 0) << xorred.err;
    // Scripts get the progress as JSON lines, the last one saying the walk finished.
    ASSERT_FALSE(xorred.out.empty());
    size_t lineStart = xorred.out.rfind('\n', xorred.out.size() - 2);
    nlohmann::json end =
        nlohmann::json::parse(lineStart == std::string::npos ? xorred.out : xorred.out.substr(lineStart + 1));
    EXPECT_EQ(end.at("progress"), "re-encrypting");
    EXPECT_EQ(end.at("done"), 65536);
    EXPECT_EQ(end.at("total"), 65536);
    EXPECT_EQ(end.at("finished"), true);
    EXPECT_NE(Tool({"info", image}).out.find("cipher:         xor"), std::string::npos);
    EXPECT_EQ(Tool({"reencrypt", image, "--cipher", "aes", "--passphrase-file", Image("nope")}).exitCode, 1);
    // The re-encrypting flag set by hand (the MAC not redone): every verb that opens the header
    // finds it damaged, none believes a re-encryption was interrupted.
    std::string flagged = Image("flagged.img");
    Bytes bytes = ReadFileBytes(image);
    bytes[12] |= 1;
    WriteFileBytes(flagged, bytes);
    for (std::vector<std::string> verb : {std::vector<std::string>{"mount", flagged, "F"},
                                          {"reencrypt", flagged, "--cipher", "aes"},
                                          {"test-passphrase", flagged}}) {
        SCOPED_TRACE(verb[0]);
        RunResult r = Tool(With(verb, {"--passphrase-file", pass_}));
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--resume"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(flagged), bytes);
}

TEST_F(VolumeTest, BenchmarkJsonHasEveryCipherAtBothRequestSizesAndTheDerivationTime)
{
    StartHost();
    RunResult r = Tool({"benchmark", "--json", "--seconds", "0.05"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    std::set<std::pair<std::string, int>> seen;
    for (const auto& row : j.at("ciphers")) {
        seen.insert({row.at("cipher").get<std::string>(), row.at("request_bytes").get<int>()});
        EXPECT_GT(row.at("encrypt_mb_s").get<double>(), 0) << row.dump();
        EXPECT_GT(row.at("decrypt_mb_s").get<double>(), 0) << row.dump();
    }
    for (const char* cipher : {"aes-xts", "twofish-xts", "aes", "twofish", "blowfish", "3des", "rc4", "xor", "none"})
        for (int size : {512, 131072})
            EXPECT_TRUE(seen.count({cipher, size})) << cipher << " " << size;
    EXPECT_EQ(seen.size(), 18u);
    // Beside the round trip, each cipher's module alone, which the crypto service runs.
    std::set<std::string> engines;
    for (const auto& row : j.at("engines")) {
        engines.insert(row.at("cipher").get<std::string>());
        EXPECT_GT(row.at("encrypt_mb_s").get<double>(), 0) << row.dump();
        EXPECT_GT(row.at("decrypt_mb_s").get<double>(), 0) << row.dump();
    }
    EXPECT_EQ(engines, (std::set<std::string>{"aes-xts", "twofish-xts", "aes", "twofish", "blowfish", "3des", "rc4"}));
    // The default cost of a new slot: here the test suites' cost in place of the measured one.
    const auto& kdf = j.at("kdf");
    const char* testCost = std::getenv("VELDRACTL_KDF_DEFAULT");
    ASSERT_NE(testCost, nullptr);
    EXPECT_EQ(std::to_string(kdf.at("passes").get<int>()) + ":" + std::to_string(kdf.at("memory_kib").get<int>()) +
                  ":" + std::to_string(kdf.at("parallelism").get<int>()),
              testCost);
    EXPECT_GT(j.at("kdf").at("milliseconds").get<double>(), 0);
    RunResult table = Tool({"benchmark", "--seconds", "0.05"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("twofish       128 KiB"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("cipher alone MB/s"), std::string::npos) << table.out;
}

// Only create --fill, mount and serve start a host: without one, benchmark measures the
// ciphers alone and says why the round trip is missing.
TEST_F(VolumeTest, BenchmarkWithoutAHostStartsNoneAndMeasuresTheCiphersAlone)
{
    std::vector<std::string> args = {"--socket", socket_, "benchmark", "--json", "--seconds", "0.05"};
    RunResult r = RunProgram(ToolPath(), args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "veldractl: warning: no host runs at " + socket_ +
                         ", so the round trip through the crypto service is not measured (veldractl mount starts "
                         "one)\n");
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j.at("ciphers").is_null());
    EXPECT_EQ(j.at("engines").size(), 7u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(socket_)) << "benchmark started a host";
}

}  // namespace

// Every slot whose secret is given keeps its number and opens the re-encrypted image; a slot
// whose secret is missing is dropped only with --force, and without it nothing changes.
TEST_F(VolumeTest, ReencryptKeepsTheSlotsWhoseSecretsAreGivenAndDropsOthersOnlyWithForce)
{
    StartHost();
    const std::string base = Image("base.img");
    ThreeSlotImage(base);
    const Bytes original = ReadFileBytes(base);
    const std::vector<std::string> first = {"--passphrase-file", pass_};
    const std::vector<std::string> second = {"--passphrase-file", SecondPass()};
    const std::vector<std::string> key = {"--key-file", KeyFile()};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* words;  // on stderr
        int slots[3];       // the slot each of pass_, SecondPass() and KeyFile() opens afterwards; < 0: none
    } cases[] = {
        {"every secret", With(With(second, key), first), 0, "", {0, 1, 2}},
        {"two of three",
         With(first, key),
         1,
         "would drop key slot 1 (passphrase): no secret given opens it",
         {0, 1, 2}},
        {"a key file first",
         With(key, {"--force"}),
         0,
         "dropping key slot 0 (passphrase), key slot 1 (passphrase)",
         {-3, -3, 2}},
        {"one passphrase, forced",
         With(second, {"--force"}),
         0,
         "dropping key slot 0 (passphrase), key slot 2 (key file)",
         {-3, 1, -3}},
        {"a secret opening nothing",
         With(first, {"--passphrase-file", Image("wrong")}),
         3,
         "/wrong opens no key slot",
         {0, 1, 2}},
        {"one slot given twice",
         With(first, {"--passphrase-file", Image("pass-again"), "--force"}),
         2,
         "opens key slot 0, which an earlier secret",
         {0, 1, 2}},
    };
    WriteFileBytes(Image("wrong"), Bytes{'n', 'o', 'p', 'e'});
    std::filesystem::copy_file(pass_, Image("pass-again"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Image("disk.img");
        std::filesystem::remove(image);
        std::filesystem::copy_file(base, image);
        RunResult r = Tool(With({"reencrypt", image, "--cipher", "twofish", "--progress", "none"}, c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(image + ".reencrypt"));
        if (c.exitCode != 0)
            EXPECT_EQ(ReadFileBytes(image), original);
        else
            EXPECT_NE(Tool({"info", image}).out.find("cipher:         twofish "), std::string::npos);
        const std::vector<std::string>* secrets[] = {&first, &second, &key};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(SlotOpenedBy(image, *secrets[i]), c.slots[i]) << i;
    }
}

// Two slots kept through a kill in the middle of the volume: the resume, given either secret,
// finishes, and both open the image holding every sector.
TEST_F(VolumeTest, ReencryptKeepingTwoSlotsKilledAndResumedKeepsBoth)
{
    StartHost();
    constexpr size_t kVolume = 4u << 20;
    const std::string image = Image("disk.img");
    ThreeSlotImage(image, "4M");
    const Bytes plain = Pattern(kVolume, 53);
    Mount(image, "K");
    Bytes copy = plain;
    Io('K', true, &copy, 0);
    Unmount("K");
    setenv("VELDRACTL_REENCRYPT_KILL", "data:1", 1);
    RunResult killed = Tool({"reencrypt", image, "--cipher", "aes-xts", "--passphrase-file", pass_, "--passphrase-file",
                             SecondPass(), "--force", "--progress", "none"});
    unsetenv("VELDRACTL_REENCRYPT_KILL");
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    EXPECT_NE(killed.err.find("dropping key slot 2 (key file)"), std::string::npos) << killed.err;
    RunResult resumed = Tool({"reencrypt", image, "--resume", "--passphrase-file", SecondPass(), "--progress", "none"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_FALSE(std::filesystem::exists(image + ".reencrypt"));
    EXPECT_EQ(SlotOpenedBy(image, {"--passphrase-file", pass_}), 0);
    EXPECT_EQ(SlotOpenedBy(image, {"--passphrase-file", SecondPass()}), 1);
    EXPECT_EQ(SlotOpenedBy(image, {"--key-file", KeyFile()}), -3);
    EXPECT_NE(Tool({"info", image}).out.find("cipher:         aes-xts "), std::string::npos);
    RunResult m = Tool({"mount", image, "V", "--passphrase-file", SecondPass()});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    Bytes back(kVolume);
    Io('V', false, &back, 0);
    Unmount("V");
    EXPECT_TRUE(back == plain);
}

namespace {

// reencrypt --integrity and back, killed at a step of each direction and resumed.
struct Conversion {
    const char* name;
    const char* created;   // the cipher of the plain image
    const char* sealWith;  // --cipher of reencrypt --integrity ("" keeps the image's)
    const char* dropWith;  // --cipher of reencrypt --no-integrity ("" keeps the data cipher)
    uint32_t backOffset;   // the volume offset after --no-integrity
    const char* killIn;    // the kill point of --integrity ("" runs through)
    const char* killOut;   // that of --no-integrity
};

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.name; }

class IntegrityConversionTest : public VolumeTest, public ::testing::WithParamInterface<Conversion> {
protected:
    // A run of reencrypt with args, killed at kill and resumed when kill is not empty.
    void Reencrypt(const std::string& image, std::vector<std::string> args, const char* kill)
    {
        args = With({"reencrypt", image, "--passphrase-file", pass_, "--progress", "none"}, args);
        if (*kill) {
            setenv("VELDRACTL_REENCRYPT_KILL", kill, 1);
            RunResult killed = Tool(args);
            unsetenv("VELDRACTL_REENCRYPT_KILL");
            ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
            ASSERT_TRUE(std::filesystem::exists(image + ".reencrypt"));
            RunResult resumed =
                Tool({"reencrypt", image, "--resume", "--passphrase-file", pass_, "--progress", "none"});
            ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
        } else {
            RunResult r = Tool(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(image + ".reencrypt"));
    }

    void ExpectInfo(const std::string& image, const std::string& cipher, uint32_t offset)
    {
        RunResult info = Tool({"info", image});
        EXPECT_NE(info.out.find(std::string("cipher:         ") + cipher + " "), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(std::string("volume offset:  ") + std::to_string(offset) + " bytes"), std::string::npos)
            << info.out;
        RunResult copies = Tool({"check", image});
        EXPECT_EQ(copies.exitCode, 0) << copies.out << copies.err;
    }
};

constexpr size_t kConvertedVolume = 3u << 20;  // three chunks
constexpr uint64_t kConvertedSectors = kConvertedVolume / 512;
const uint32_t kSealedOffset = static_cast<uint32_t>(veldra::SealedDataOffset(kConvertedSectors));

// The layout of a converted image, as create --integrity leaves one: zeros before the tag area,
// each sector written once (counter 1 in slot 0, slot 1 never written), the tag blocks' ends
// and unused pairs zero, the volume, a zero sector and the header's copy.
void ExpectSealedLayout(const Bytes& stored)
{
    ASSERT_EQ(stored.size(), kSealedOffset + kConvertedVolume + 1024);
    EXPECT_TRUE(std::all_of(stored.begin() + 512, stored.begin() + 4096, [](uint8_t b) { return b == 0; }));
    const uint64_t blocks = veldra::TagBlocks(kConvertedSectors);
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = stored.data() + 4096 + b * 4096;
        for (uint64_t i = 0; i < veldra::kSectorsPerTagBlock; ++i) {
            korrin::SectorSlots pair;
            std::memcpy(&pair, block + i * 48, sizeof pair);
            const uint64_t sector = b * veldra::kSectorsPerTagBlock + i;
            if (sector < kConvertedSectors) {
                ASSERT_EQ(pair.Slot[0].Counter, 1u) << "sector " << sector;
                ASSERT_EQ(pair.Slot[1].Counter, 0u) << "sector " << sector;
            } else {
                ASSERT_TRUE(std::all_of(block + i * 48, block + i * 48 + 48, [](uint8_t x) { return x == 0; }))
                    << "unused pair " << i << " of block " << b;
            }
        }
        ASSERT_TRUE(std::all_of(block + 4080, block + 4096, [](uint8_t x) { return x == 0; })) << "block " << b;
    }
    const size_t end = kSealedOffset + kConvertedVolume;
    EXPECT_TRUE(std::all_of(stored.begin() + end, stored.begin() + end + 512, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(stored.data() + end + 512, stored.data(), 480), 0) << "the header's copy";
}

TEST_P(IntegrityConversionTest, ToIntegrityAndBackKeepsEverySectorThroughAKill)
{
    const Conversion& c = GetParam();
    StartHost();
    const std::string image = Image("disk.img");
    FastImage(image, "3M", c.created);
    const Bytes plain = Pattern(kConvertedVolume, 41);
    Mount(image, "K");
    Bytes copy = plain;
    Io('K', true, &copy, 0);
    Unmount("K");

    std::vector<std::string> in = {"--integrity"};
    if (*c.sealWith)
        in = With(in, {"--cipher", c.sealWith});
    Reencrypt(image, in, c.killIn);
    ExpectInfo(image, std::string(*c.sealWith ? c.sealWith : c.created) + "+integrity-v2", kSealedOffset);
    ExpectSealedLayout(ReadFileBytes(image));
    RunResult checked = Tool({"check", "--integrity", image, "--passphrase-file", pass_});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_TRUE(ReadVolume(image, kConvertedVolume) == plain);

    std::vector<std::string> out = {"--no-integrity"};
    if (*c.dropWith)
        out = With(out, {"--cipher", c.dropWith});
    Reencrypt(image, out, c.killOut);
    ExpectInfo(image, *c.dropWith ? c.dropWith : (*c.sealWith ? c.sealWith : c.created), c.backOffset);
    EXPECT_EQ(ReadFileBytes(image).size(), c.backOffset + kConvertedVolume + 1024);
    EXPECT_TRUE(ReadVolume(image, kConvertedVolume) == plain);
}

const Conversion kConversions[] = {
    {"RunThrough", "aes-xts", "", "", 4096, "", ""},
    {"KilledAfterPlan", "aes-xts", "", "", 4096, "plan:0", "plan:0"},
    {"KilledGrownOrChecked", "twofish-xts", "", "", 4096, "grown:0", "record:0"},
    {"KilledInFirstMove", "aes-xts", "", "", 4096, "move-record:2", "half:1"},
    {"KilledHalfMoved", "aes-xts", "", "", 4096, "move-half:1", "data:2"},
    {"KilledAfterLastMove", "aes-xts", "", "", 4096, "move-data:0", "move-record:0"},
    {"KilledInRewrite", "aes-xts", "", "", 4096, "record:0", "move-half:1"},
    {"KilledHalfRewritten", "aes-xts", "", "", 4096, "half:1", "move-data:2"},
    {"KilledAfterRewrite", "aes-xts", "", "", 4096, "data:2", "shrunk:0"},
    {"KilledAtTheEnd", "aes-xts", "", "", 4096, "done:0", "header:0"},
    {"KilledWithTheNewHeader", "aes-xts", "", "", 4096, "header:0", "done:0"},
    // A volume at byte 512 (an older cipher) moves up as well, and back to 512 with one.
    {"FromAnOlderCipher", "aes", "aes-xts", "aes", 512, "move-half:2", "move-half:0"},
};

INSTANTIATE_TEST_SUITE_P(Kills, IntegrityConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// A conversion seals the new master secret in every slot whose secret is given, at its own
// number, as an in-place re-encryption does.
TEST_F(VolumeTest, AConversionToIntegrityKeepsEverySlotWhoseSecretIsGiven)
{
    StartHost();
    const std::string image = Image("disk.img");
    ThreeSlotImage(image, "1M", "aes-xts");
    RunResult r = Tool({"reencrypt", image, "--integrity", "--passphrase-file", pass_, "--passphrase-file",
                        SecondPass(), "--key-file", KeyFile(), "--progress", "none"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SlotOpenedBy(image, {"--passphrase-file", pass_}), 0);
    EXPECT_EQ(SlotOpenedBy(image, {"--passphrase-file", SecondPass()}), 1);
    EXPECT_EQ(SlotOpenedBy(image, {"--key-file", KeyFile()}), 2);
    RunResult checked = Tool({"check", "--integrity", image, "--key-file", KeyFile()});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

// A sector whose data was changed stops --no-integrity before anything is written, and the
// refusals of a conversion that cannot be had change nothing either.
TEST_F(VolumeTest, IntegrityConversionsThatCannotBeHadChangeNothing)
{
    StartHost();
    const std::string plainImage = Image("plain.img"), sealed = Image("sealed.img");
    FastImage(plainImage, "1M", "aes-xts");
    RunResult made = Tool(With(
        {"create", sealed, "--size", "1M", "--integrity", "--progress=none", "--passphrase-file", pass_}, kFastKdf));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const uint32_t offset = static_cast<uint32_t>(veldra::SealedDataOffset(2048));
    {
        Bytes bytes = ReadFileBytes(sealed);
        bytes[offset + 700 * 512 + 3] ^= 0x10;
        WriteFileBytes(sealed, bytes);
    }
    RunResult tampered =
        Tool({"reencrypt", sealed, "--no-integrity", "--passphrase-file", pass_, "--progress", "none"});
    EXPECT_EQ(tampered.exitCode, 1) << tampered.err;
    EXPECT_EQ(tampered.err, std::string("veldractl: sector 700 of ") + sealed +
                                " fails its integrity check; nothing was changed (check --integrity lists every "
                                "such sector)\n");

    struct Case {
        const char* name;
        bool sealedImage;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {"TamperedSector", true, {"--no-integrity"}, 1, "sector 700 of "},
        {"OlderCipherSealed", false, {"--integrity", "--cipher", "aes"}, 2, "--integrity needs --cipher aes-xts"},
        {"CipherNamedSealed", false, {"--cipher", "aes-xts+integrity"}, 2, "give --integrity"},
        {"AlreadySealed", true, {"--integrity"}, 2, "already has integrity tags"},
        {"NothingToDrop", false, {"--no-integrity"}, 2, "has no integrity tags to drop"},
        {"SealedWithoutTheFlag", true, {"--cipher", "twofish-xts"}, 2, "give --no-integrity"},
        {"BothFlags", false, {"--integrity", "--no-integrity"}, 2, "exclude each other"},
        {"ResumeWithAFlag", false, {"--resume", "--integrity"}, 2, "give no --cipher, --integrity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& image = c.sealedImage ? sealed : plainImage;
        const Bytes before = ReadFileBytes(image);
        RunResult r = Tool(With({"reencrypt", image, "--passphrase-file", pass_}, c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(image + ".reencrypt"));
        EXPECT_TRUE(ReadFileBytes(image) == before);
    }
    // A volume too large for a tag area (sparse, so only its header is compared).
    const std::string large = Image("large.img");
    FastImage(large, "50G", "aes-xts");
    const auto sizeBefore = std::filesystem::file_size(large);
    Bytes headBefore(4096), headAfter(4096);
    int fd = open(large.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, headBefore.data(), headBefore.size(), 0), 4096);
    RunResult tooLarge = Tool({"reencrypt", large, "--integrity", "--passphrase-file", pass_});
    EXPECT_EQ(tooLarge.exitCode, 2) << tooLarge.err;
    EXPECT_EQ(tooLarge.err, "veldractl: --integrity volumes are at most 43 GiB\n");
    ASSERT_EQ(pread(fd, headAfter.data(), headAfter.size(), 0), 4096);
    close(fd);
    EXPECT_TRUE(headAfter == headBefore);
    EXPECT_EQ(std::filesystem::file_size(large), sizeBefore);
    EXPECT_FALSE(std::filesystem::exists(large + ".reencrypt"));
    // A mounted image is held by its host.
    Mount(plainImage, "M");
    const Bytes before = ReadFileBytes(plainImage);
    RunResult mounted = Tool({"reencrypt", plainImage, "--integrity", "--passphrase-file", pass_});
    EXPECT_EQ(mounted.exitCode, 6) << mounted.err;
    EXPECT_NE(mounted.err.find("in use as M:"), std::string::npos) << mounted.err;
    Unmount("M");
    EXPECT_TRUE(ReadFileBytes(plainImage) == before);
}

}  // namespace
