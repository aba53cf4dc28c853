// A real veldra-host and veldractl, as a user runs them: create an image with a known
// passphrase, mount it, write, unmount, stop the host. The passphrase, the key material and the
// whitening block (unlocked from the header with the tool's own code) must not be in the
// host's log, its standard output or error, the tool's output, the host's memory once the
// image is unmounted, or the tool's memory when it exits.
#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include "image_format/image_header.h"
#include "korrin/protocol.h"
#include "process_memory.h"
#include "tool_process.h"
#include "traced_run.h"

namespace {

using hygiene::MemoryHit;
using hygiene::MemorySnapshot;
using hygiene::SecretScanner;

struct CipherCase {
    const char* name;
    // The service's session keeps a copy of the raw key (the others keep derived forms only).
    bool sessionHoldsKey;
};

void PrintTo(const CipherCase& c, std::ostream* out) { *out << c.name; }

class HostHygieneTest : public HostTest, public ::testing::WithParamInterface<CipherCase> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        Bytes salt = hygiene::Distinct(12, 77);
        passphrase_ = "hygiene passphrase " + Hex(salt);
        WriteFileBytes(pass_, Bytes(passphrase_.begin(), passphrase_.end()));
        hostOut_ = dir_ + "/host.out";
        hostErr_ = dir_ + "/host.err";
        toolOut_ = dir_ + "/tool.out";
        toolErr_ = dir_ + "/tool.err";
    }

    // The host with its standard output and error in files; its log has the drivers' traces.
    void StartHostWithOutput()
    {
        host_ = fork();
        if (host_ == 0) {
            int out = open(hostOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(hostErr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0)
                _exit(125);
            dup2(out, 1);
            dup2(err, 2);
            execl(HostPath().c_str(), HostPath().c_str(), "--socket", socket_.c_str(), "--log", log_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (ReadText(log_).find("listening at") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the host did not start: " << ReadText(log_) << ReadText(hostErr_);
    }

    // veldractl with the host's socket, traced; its memory as it exits is kept.
    int TracedTool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--socket", socket_, "--no-start"});
        hygiene::TracedRun run = hygiene::RunTraced(ToolPath(), args, toolOut_, toolErr_);
        EXPECT_TRUE(run.atExit.error.empty()) << args[3] << ": " << run.atExit.error;
        toolMemory_.push_back({args[3], std::move(run.atExit)});
        return run.exitCode;
    }

    // Host memory while it runs; stopped while it is read so that it does not change under us.
    MemorySnapshot HostMemory()
    {
        kill(host_, SIGSTOP);
        int status = 0;
        waitpid(host_, &status, WUNTRACED);
        MemorySnapshot snapshot = hygiene::ReadProcessMemory(host_);
        kill(host_, SIGCONT);
        return snapshot;
    }

    // The passphrase, and what the header unlocks to in every form the tool and the service
    // hold it: the key as sent and as stored (byte 63 cleared), the whitening block. The header
    // is opened with passphrase, the test's own unless another is given.
    void AddSecrets(const std::string& image, SecretScanner* scanner, const std::string* passphrase = nullptr)
    {
        const std::string& opener = passphrase ? *passphrase : passphrase_;
        Bytes file = ReadFileBytes(image);
        ASSERT_GE(file.size(), veldractl::kHeaderSize);
        veldractl::ImageSecrets secrets{};
        ASSERT_EQ(veldractl::UnlockHeader(file.data(), opener.data(), opener.size(), &secrets),
                  veldractl::HeaderStatus::Ok);
        Bytes key(secrets.keyMaterial, secrets.keyMaterial + 64);
        Bytes stored = key;
        stored[63] = 0;
        scanner->AddWithHex("passphrase", hygiene::BytesOf(opener));
        scanner->AddWithHex("key", key);
        scanner->AddWithHex("key", stored);
        scanner->AddWithHex("whitening", Bytes(secrets.whitening, secrets.whitening + 512));
        Bytes digest(SHA_DIGEST_LENGTH);
        SHA1(stored.data(), stored.size(), digest.data());
        scanner->AddWithHex("key digest", digest);
    }

    // Random bytes over the whole volume of the image. A zero sector would decrypt, with the
    // pass-through cipher, to the whitening block itself: every transfer buffer would then
    // carry it as data.
    void FillVolume(const std::string& image)
    {
        Bytes file = ReadFileBytes(image);
        ASSERT_GT(file.size(), veldractl::kHeaderSize);
        Bytes volume = Pattern(file.size() - veldractl::kHeaderSize, 99);
        std::copy(volume.begin(), volume.end(), file.begin() + veldractl::kHeaderSize);
        WriteFileBytes(image, file);
    }

    // Each tool's memory as it exits. Its arguments are on its stack then, so the socket path
    // must be found there: that shows the snapshot holds the process's memory.
    void ExpectNoSecretInTheTools(const SecretScanner& secrets)
    {
        SecretScanner path;
        path.Add("socket path", hygiene::BytesOf(socket_));
        for (const auto& [verb, memory] : toolMemory_) {
            SCOPED_TRACE("veldractl " + verb);
            EXPECT_TRUE(hygiene::Holds(hygiene::Scan(memory, path), "socket path"))
                << "the arguments were not found in " << memory.bytes << " bytes of the tool";
            std::vector<MemoryHit> hits = hygiene::Scan(memory, secrets);
            EXPECT_TRUE(hits.empty()) << "tool memory at exit:\n" << hygiene::Describe(hits);
        }
    }

    // Every file the programs wrote, the host's log with the drivers' traces among them.
    void ExpectNoSecretInTheFiles(const SecretScanner& secrets)
    {
        for (const std::string& file : {log_, hostOut_, hostErr_, toolOut_, toolErr_}) {
            std::vector<hygiene::Hit> hits = secrets.Scan(ReadText(file));
            EXPECT_TRUE(hits.empty()) << hygiene::Describe(hits, file);
        }
    }

    // A passphrase of the test's own, in a file of the test's directory.
    std::string NewPassphrase(const char* name, uint64_t seed, std::string* file)
    {
        std::string passphrase = "hygiene passphrase " + Hex(hygiene::Distinct(12, seed));
        *file = dir_ + "/" + name;
        WriteFileBytes(*file, Bytes(passphrase.begin(), passphrase.end()));
        return passphrase;
    }

    std::string passphrase_, hostOut_, hostErr_, toolOut_, toolErr_;
    std::vector<std::pair<std::string, MemorySnapshot>> toolMemory_;
};

TEST_P(HostHygieneTest, NoSecretInLogsOutputsOrMemory)
{
    const CipherCase& cipher = GetParam();
    StartHostWithOutput();
    ASSERT_FALSE(HasFatalFailure());
    std::string image = Image("disk.img");
    std::vector<std::string> create = {"create", image, "--size", "256K", "--cipher", cipher.name, "--passphrase-file",
                                       pass_};
    if (InsecureCipher(cipher.name))
        create.push_back("--insecure-cipher");
    ASSERT_EQ(TracedTool(create), 0) << ReadText(toolErr_);
    FillVolume(image);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TracedTool({"mount", image, "K", "--passphrase-file", pass_}), 0) << ReadText(toolErr_);
    MemorySnapshot mounted = HostMemory();
    Bytes data = Pattern(32 * 1024, 5);
    ASSERT_EQ(DiskIo('K', true, &data, 4096), STATUS_SUCCESS);
    Bytes back(data.size());
    ASSERT_EQ(DiskIo('K', false, &back, 4096), STATUS_SUCCESS);
    ASSERT_EQ(back, data);
    ASSERT_EQ(TracedTool({"unmount", "K"}), 0) << ReadText(toolErr_);
    MemorySnapshot unmounted = HostMemory();
    EXPECT_EQ(StopHost(), 0);

    SecretScanner secrets;
    AddSecrets(image, &secrets);
    ASSERT_FALSE(HasFatalFailure());

    // While mounted the service holds the whitening block (so the scan sees the host's pools)
    // and the forms its session keys from; a raw key only where the session keeps one, and
    // never the passphrase: the request that carried the key is gone.
    ASSERT_TRUE(mounted.error.empty()) << mounted.error;
    std::vector<MemoryHit> live = hygiene::Scan(mounted, secrets);
    EXPECT_TRUE(hygiene::Holds(live, "whitening"))
        << "the mounted key's whitening block was not found in " << mounted.bytes << " bytes of the host";
    for (const MemoryHit& h : live) {
        bool held = h.hit.secret == "whitening" || h.hit.secret.rfind("key digest", 0) == 0 ||
                    (cipher.sessionHoldsKey && h.hit.secret == "key");
        EXPECT_TRUE(held) << "host memory while mounted:\n" << hygiene::Describe({h});
    }
    ASSERT_TRUE(unmounted.error.empty()) << unmounted.error;
    std::vector<MemoryHit> left = hygiene::Scan(unmounted, secrets);
    EXPECT_TRUE(left.empty()) << "host memory after unmount:\n" << hygiene::Describe(left);

    ExpectNoSecretInTheTools(secrets);
    std::string log = ReadText(log_);
    EXPECT_NE(log.find("CreateKey: KH "), std::string::npos) << "the log holds no trace of the drivers";
    ExpectNoSecretInTheFiles(secrets);
}

// The verbs that change an image's secrets, with the host running: passwd and add-key (which
// ask the host whether the image is in use) and reencrypt (which makes the old and the new key
// in the crypto service and sends every sector through both, over the tool's connection).
// After each one the host's memory holds no passphrase, no key and no whitening block, old or
// new; nor do the tools' memory, the outputs and the logs.
TEST_P(HostHygieneTest, KeyVerbsLeaveNoSecretInTheHost)
{
    const CipherCase& cipher = GetParam();
    const bool insecure = InsecureCipher(cipher.name);
    StartHostWithOutput();
    ASSERT_FALSE(HasFatalFailure());
    std::string image = Image("disk.img");
    std::vector<std::string> create = {"create", image, "--size", "256K", "--cipher", cipher.name, "--passphrase-file",
                                       pass_};
    if (insecure)
        create.push_back("--insecure-cipher");
    ASSERT_EQ(TracedTool(create), 0) << ReadText(toolErr_);
    FillVolume(image);
    ASSERT_FALSE(HasFatalFailure());
    // The secrets of the image as each verb leaves it: the scans come once all are known.
    SecretScanner secrets;
    AddSecrets(image, &secrets);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::pair<std::string, MemorySnapshot>> host;
    std::string secondFile, thirdFile;
    const std::string second = NewPassphrase("pass2", 78, &secondFile);
    ASSERT_EQ(TracedTool({"passwd", image, "--passphrase-file", pass_, "--new-passphrase-file", secondFile,
                          "--force-password"}),
              0)
        << ReadText(toolErr_);
    host.push_back({"passwd", HostMemory()});
    AddSecrets(image, &secrets, &second);
    ASSERT_FALSE(HasFatalFailure());
    const std::string third = NewPassphrase("pass3", 79, &thirdFile);
    ASSERT_EQ(TracedTool({"add-key", image, "--passphrase-file", secondFile, "--new-passphrase-file", thirdFile}), 0)
        << ReadText(toolErr_);
    host.push_back({"add-key", HostMemory()});
    AddSecrets(image, &secrets, &third);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> reencrypt = {"reencrypt",         image,      "--passphrase-file", thirdFile,
                                          "--passphrase-file", secondFile, "--progress",        "none"};
    if (insecure)
        reencrypt.push_back("--insecure-cipher");
    ASSERT_EQ(TracedTool(reencrypt), 0) << ReadText(toolErr_);
    host.push_back({"reencrypt", HostMemory()});
    EXPECT_EQ(StopHost(), 0);

    // The new master secret's forms.
    AddSecrets(image, &secrets, &third);
    ASSERT_FALSE(HasFatalFailure());

    // The host's arguments are in its memory: the snapshot holds the process's memory.
    SecretScanner path;
    path.Add("socket path", hygiene::BytesOf(socket_));
    for (const auto& [verb, memory] : host) {
        SCOPED_TRACE("after veldractl " + verb);
        ASSERT_TRUE(memory.error.empty()) << memory.error;
        EXPECT_TRUE(hygiene::Holds(hygiene::Scan(memory, path), "socket path"))
            << "the arguments were not found in " << memory.bytes << " bytes of the host";
        std::vector<MemoryHit> left = hygiene::Scan(memory, secrets);
        EXPECT_TRUE(left.empty()) << "host memory:\n" << hygiene::Describe(left);
    }
    // reencrypt made its keys in the host.
    EXPECT_NE(ReadText(log_).find("CreateKey: KH "), std::string::npos) << "reencrypt made no key in the host";
    ExpectNoSecretInTheTools(secrets);
    ExpectNoSecretInTheFiles(secrets);
}

// A create-key sent straight to the host over the socket, its connection kept open: the
// host's copies of the request and of its reply are gone as soon as the request is answered
// (the AES session keeps only the derived key and the whitening block), and after free-key
// nothing is left at all.
TEST_F(HostHygieneTest, CreateKeyRequestLeavesNoCopyInTheHost)
{
    StartHostWithOutput();
    ASSERT_FALSE(HasFatalFailure());
    Bytes key = hygiene::Distinct(64, 501);
    Bytes whitening = hygiene::Distinct(512, 502);
    SecretScanner scanner;
    scanner.Add("key", key);
    scanner.Add("whitening", whitening);

    UserClient client;
    ASSERT_EQ(UcConnectRemote(socket_.c_str(), &client), STATUS_SUCCESS);
    UcHandle crypto = 0;
    ASSERT_EQ(UcOpen(client, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &crypto), STATUS_SUCCESS);
    korrin::CreateKeyRequest record;
    // Key length 64 clears whitening byte 0, so the key is whole in the record.
    korrin::FillCreateKeyRequest(&record, korrin::kAes, 64, key.data(), whitening.data());
    ULONG returned = 0;
    ASSERT_EQ(UcDeviceIoControl(client, crypto, korrin::kIoctlCreateKey, &record, sizeof record, &record, sizeof record,
                                &returned),
              STATUS_SUCCESS);
    ASSERT_NE(record.KeyHandle, 0u);
    // The host answers one request of a connection at a time: once the next one is answered,
    // it has finished with the buffers of create-key.
    korrin::KeyHandleRequest test{};
    std::memcpy(test.Header.Signature, korrin::kRequestSignature, 8);
    test.KeyHandle = record.KeyHandle;
    ASSERT_EQ(
        UcDeviceIoControl(client, crypto, korrin::kIoctlTestKey, &test, sizeof test, &test, sizeof test, &returned),
        STATUS_SUCCESS);

    MemorySnapshot live = HostMemory();
    ASSERT_TRUE(live.error.empty()) << live.error;
    std::vector<MemoryHit> hits = hygiene::Scan(live, scanner);
    EXPECT_FALSE(hygiene::Holds(hits, "key")) << "host memory with the key created:\n" << hygiene::Describe(hits);
    size_t whiteningCopies = 0;
    for (const MemoryHit& h : hits)
        whiteningCopies += h.hit.secret == "whitening" && h.hit.length >= 500;
    EXPECT_EQ(whiteningCopies, 1u) << "the key entry's block should be the one copy:\n" << hygiene::Describe(hits);

    korrin::KeyHandleRequest free{};
    std::memcpy(free.Header.Signature, korrin::kRequestSignature, 8);
    free.KeyHandle = record.KeyHandle;
    ASSERT_EQ(
        UcDeviceIoControl(client, crypto, korrin::kIoctlFreeKey, &free, sizeof free, &free, sizeof free, &returned),
        STATUS_SUCCESS);
    EXPECT_EQ(free.Header.ErrorCode, korrin::kErrorNone);
    MemorySnapshot freed = HostMemory();
    hits = hygiene::Scan(freed, scanner);
    EXPECT_TRUE(hits.empty()) << "host memory after free-key:\n" << hygiene::Describe(hits);
    UcClose(client, crypto);
    UcDisconnect(client);
    EXPECT_EQ(StopHost(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, HostHygieneTest,
                         ::testing::Values(CipherCase{"aes", false}, CipherCase{"twofish", false},
                                           CipherCase{"blowfish", false}, CipherCase{"3des", false},
                                           CipherCase{"rc4", true}, CipherCase{"xor", true}, CipherCase{"none", false}),
                         [](const ::testing::TestParamInfo<CipherCase>& info) {
                             return std::string(info.param.name == std::string("3des") ? "des3" : info.param.name);
                         });

}  // namespace
