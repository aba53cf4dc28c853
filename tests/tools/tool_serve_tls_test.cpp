// veldractl serve over TCP with TLS: a pre-shared key or X.509 certificates, reached by libnbd's
// programs; clients without TLS or with the wrong credentials are refused.
#include <algorithm>
#include <cctype>
#include <utility>

#include "serve_fixture.h"
#include "wait_until.h"

namespace {

constexpr size_t kDiskSize = 1 << 20;

Bytes RandomBytes(size_t n)
{
    Bytes v(n);
    int fd = open("/dev/urandom", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(read(fd, v.data(), n), static_cast<ssize_t>(n));
    close(fd);
    return v;
}

// Whether text holds any 8 consecutive bytes of key: raw, or in hex of either case.
bool ShowsKeyPart(const std::string& text, const Bytes& key)
{
    std::string lower = Hex(key), upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    std::string raw(key.begin(), key.end());
    for (size_t i = 0; i + 8 <= key.size(); ++i)
        if (Contains(text, raw.substr(i, 8)) || Contains(text, lower.substr(2 * i, 16)) ||
            Contains(text, upper.substr(2 * i, 16)))
            return true;
    return false;
}

// An NBD client program, bounded in time so that a hanging handshake fails the test instead of
// stalling it.
RunResult Client(const std::string& command) { return Shell("timeout 60 " + command); }

class ServeTlsTest : public ServeTest {
protected:
    // A TCP address on 127.0.0.1 with a port nobody listens on.
    std::string FreeAddress() { return "127.0.0.1:" + std::to_string(FreePort()); }

    // A PSK file `user:hexkey` (mode 0600) in the test directory; its path.
    std::string WritePsk(const char* name, const std::string& user, const std::string& hexKey)
    {
        std::string path = dir_ + "/" + name;
        std::string line = user + ":" + hexKey + "\n";
        WriteFileBytes(path, Bytes(line.begin(), line.end()), 0600);
        return path;
    }

    // Writes random data through the export at uri, reads it back through the export and
    // through the host's disk device.
    void WriteAndReadBack(const std::string& uri, char letter)
    {
        Bytes data = RandomBytes(kDiskSize);
        WriteFileBytes(Image("in.bin"), data);
        RunResult w = Client("nbdcopy '" + Image("in.bin") + "' '" + uri + "'");
        ASSERT_EQ(w.exitCode, 0) << w.err;
        std::filesystem::remove(Image("out.bin"));
        RunResult r = Client("nbdcopy '" + uri + "' '" + Image("out.bin") + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFileBytes(Image("out.bin")) == data);
        Bytes tail(4096);
        ASSERT_EQ(DiskIo(letter, false, &tail, kDiskSize - tail.size()), STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.end() - tail.size()));
    }

    // Each client is refused: it learns nothing of the export, and its write attempt leaves
    // the disk as it was.
    void ExpectRefused(const std::vector<std::pair<const char*, std::string>>& clients, char letter)
    {
        Bytes before(kDiskSize);
        ASSERT_EQ(DiskIo(letter, false, &before, 0), STATUS_SUCCESS);
        WriteFileBytes(Image("zeros.bin"), Bytes(kDiskSize, 0));
        for (const auto& [what, uri] : clients) {
            SCOPED_TRACE(what);
            RunResult size = Client("nbdinfo --size '" + uri + "'");
            EXPECT_NE(size.exitCode, 0);
            EXPECT_FALSE(Contains(size.out, std::to_string(kDiskSize))) << size.out;
            RunResult w = Client("nbdcopy '" + Image("zeros.bin") + "' '" + uri + "'");
            EXPECT_NE(w.exitCode, 0);
        }
        Bytes after(kDiskSize);
        ASSERT_EQ(DiskIo(letter, false, &after, 0), STATUS_SUCCESS);
        EXPECT_TRUE(after == before) << "a refused client changed the disk";
    }

    // Runs certtool, failing the test with its output when it fails.
    void Certtool(const std::string& args)
    {
        RunResult r = Shell("certtool " + args + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << "certtool " << args << ": " << r.out;
    }

    // A self-signed CA in dir (ca-key.pem, ca-cert.pem).
    void MakeCa(const std::string& dir)
    {
        std::filesystem::create_directories(dir);
        std::string info = "cn = Veldra test CA\nca\ncert_signing_key\nexpiration_days = 2\n";
        WriteFileBytes(dir + "/ca.info", Bytes(info.begin(), info.end()));
        Certtool("--generate-privkey --key-type=ecdsa --outfile " + dir + "/ca-key.pem");
        Certtool("--generate-self-signed --load-privkey " + dir + "/ca-key.pem --template " + dir +
                 "/ca.info --outfile " + dir + "/ca-cert.pem");
    }

    // A key and certificate signed by the CA in caDir, as dir/<role>-key.pem and
    // dir/<role>-cert.pem, with the CA's certificate beside them as dir/ca-cert.pem (nbdkit's
    // and libnbd's layout); role is "server" or "client".
    void MakeCert(const std::string& caDir, const std::string& dir, const std::string& role)
    {
        std::filesystem::create_directories(dir);
        std::string info = role == "server"
                               ? "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\ntls_www_server\n"
                               : "cn = veldra test client\ntls_www_client\n";
        info += "encryption_key\nsigning_key\nexpiration_days = 2\n";
        std::string stem = dir + "/" + role;
        WriteFileBytes(stem + ".info", Bytes(info.begin(), info.end()));
        Certtool("--generate-privkey --key-type=ecdsa --outfile " + stem + "-key.pem");
        Certtool("--generate-certificate --load-ca-certificate " + caDir + "/ca-cert.pem --load-ca-privkey " + caDir +
                 "/ca-key.pem --load-privkey " + stem + "-key.pem --template " + stem + ".info --outfile " + stem +
                 "-cert.pem");
        std::filesystem::copy_file(caDir + "/ca-cert.pem", dir + "/ca-cert.pem");
        std::filesystem::remove(stem + ".info");
    }

    void MountDisk(char letter)
    {
        std::string name = std::string(1, letter) + ".img";
        Create(Image(name.c_str()), "aes", "1M");
        Mount(Image(name.c_str()), std::string(1, letter).c_str());
    }
};

TEST_F(ServeTlsTest, WithAPreSharedKeyOnlyClientsHoldingTheKeyAreServedAndTheKeyIsNeverShown)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    StartHost();
    MountDisk('E');
    Bytes rawKey = RandomBytes(32);
    std::string key = Hex(rawKey);
    std::string psk = WritePsk("alice.psk", "alice", key);
    std::string wrongKey = WritePsk("wrong.psk", "alice", Hex(RandomBytes(32)));
    std::string otherUser = WritePsk("bob.psk", "bob", key);
    std::string at = FreeAddress();

    pid_t nbdkit = StartServe({"--tcp", at, "--tls=require", "--tls-psk", psk}, "nbds://" + at + "/");
    ASSERT_GT(nbdkit, 0);
    EXPECT_EQ(ReadText(serveErr_), "") << "serve with --tls=require said something";
    std::string commandLine = ReadText("/proc/" + std::to_string(nbdkit) + "/cmdline");
    EXPECT_TRUE(Contains(commandLine, "--tls-psk=" + psk));
    EXPECT_FALSE(ShowsKeyPart(commandLine, rawKey));

    std::string good = "nbds://alice@" + at + "/E?tls-psk-file=" + psk;
    RunResult size = Client("nbdinfo --size '" + good + "'");
    EXPECT_EQ(size.out, std::to_string(kDiskSize) + "\n") << size.err;
    WriteAndReadBack(good, 'E');

    ExpectRefused({{"no TLS", "nbd://" + at + "/E"},
                   {"the wrong key", "nbds://alice@" + at + "/E?tls-psk-file=" + wrongKey},
                   {"an unknown user with the key", "nbds://bob@" + at + "/E?tls-psk-file=" + otherUser}},
                  'E');
    // The refusals did not take the server down.
    EXPECT_EQ(Client("nbdinfo --size '" + good + "'").out, std::to_string(kDiskSize) + "\n");

    StopServe(nbdkit);
    // Everything the tool, nbdkit (whose standard error is the tool's) and the host printed or
    // logged.
    for (const std::string& file : {serveOut_, serveErr_, log_})
        EXPECT_FALSE(ShowsKeyPart(ReadText(file), rawKey)) << file << ": " << ReadText(file);
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(ServeTlsTest, WithX509CertificatesReadsAndWritesGoOverTlsAndOtherClientsAreRefused)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    REQUIRE_PROGRAM("certtool", "gnutls-bin");
    std::string pki = dir_ + "/pki";
    MakeCa(pki + "/ca");
    MakeCert(pki + "/ca", pki + "/server", "server");
    MakeCert(pki + "/ca", pki + "/client", "client");
    // A client that trusts another CA only, with a certificate of that CA.
    MakeCa(pki + "/other-ca");
    MakeCert(pki + "/other-ca", pki + "/stranger", "client");
    if (HasFatalFailure())
        return;
    StartHost();
    MountDisk('E');
    std::string at = FreeAddress();

    pid_t nbdkit =
        StartServe({"--tcp", at, "--tls=require", "--tls-certificates", pki + "/server"}, "nbds://" + at + "/");
    ASSERT_GT(nbdkit, 0);
    EXPECT_EQ(ReadText(serveErr_), "");

    std::string good = "nbds://" + at + "/E?tls-certificates=" + pki + "/client";
    RunResult size = Client("nbdinfo --size '" + good + "'");
    EXPECT_EQ(size.out, std::to_string(kDiskSize) + "\n") << size.err;
    WriteAndReadBack(good, 'E');

    ExpectRefused({{"no TLS", "nbd://" + at + "/E"},
                   {"a client trusting another CA", "nbds://" + at + "/E?tls-certificates=" + pki + "/stranger"}},
                  'E');

    StopServe(nbdkit);
    EXPECT_EQ(StopHost(), 0);
}

// With certificates a client must prove itself with a certificate of the CA, by default and
// with --tls-verify-peer; only --no-tls-verify-peer serves a client that merely trusts the
// server's CA, and it warns.
TEST_F(ServeTlsTest, WithVerifyPeerOnlyClientsHoldingACertificateOfTheCaAreServed)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    REQUIRE_PROGRAM("nbdcopy", "libnbd-bin");
    REQUIRE_PROGRAM("certtool", "gnutls-bin");
    std::string pki = dir_ + "/pki";
    MakeCa(pki + "/ca");
    MakeCert(pki + "/ca", pki + "/server", "server");
    MakeCert(pki + "/ca", pki + "/client", "client");
    if (HasFatalFailure())
        return;
    // A client that trusts the CA but has no certificate of its own.
    std::filesystem::create_directories(pki + "/anonymous");
    std::filesystem::copy_file(pki + "/ca/ca-cert.pem", pki + "/anonymous/ca-cert.pem");
    StartHost();
    MountDisk('E');

    RunResult refused = Tool({"serve", "--background", "--tcp", FreeAddress(), "--tls=require", "--tls-verify-peer"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(Contains(refused.err, "--tls-verify-peer needs --tls-certificates")) << refused.err;

    struct Mode {
        const char* flag;  // empty: the default
        bool verify;
    } modes[] = {{"", true}, {"--tls-verify-peer", true}, {"--no-tls-verify-peer", false}};
    for (const Mode& mode : modes) {
        bool verify = mode.verify;
        SCOPED_TRACE(*mode.flag ? mode.flag : "no flag");
        std::string at = FreeAddress();
        std::vector<std::string> args = {"--tcp", at, "--tls=require", "--tls-certificates", pki + "/server"};
        if (*mode.flag)
            args.push_back(mode.flag);
        pid_t nbdkit = StartServe(args, "nbds://" + at + "/");
        ASSERT_GT(nbdkit, 0);
        EXPECT_EQ(Contains(ReadText(serveErr_), "any client that reaches the server"), !verify) << ReadText(serveErr_);
        std::string withCert = "nbds://" + at + "/E?tls-certificates=" + pki + "/client";
        std::string anonymous = "nbds://" + at + "/E?tls-certificates=" + pki + "/anonymous";
        EXPECT_EQ(Client("nbdinfo --size '" + withCert + "'").out, std::to_string(kDiskSize) + "\n");
        if (verify) {
            ExpectRefused({{"a client without a certificate", anonymous}}, 'E');
        } else {
            RunResult size = Client("nbdinfo --size '" + anonymous + "'");
            EXPECT_EQ(size.out, std::to_string(kDiskSize) + "\n") << size.err;
        }
        StopServe(nbdkit);
    }
    EXPECT_EQ(StopHost(), 0);
}

// Credentials imply --tls=require: without --tls only clients holding the key get in, --tls=on
// lets plain clients in too (and warns), and --tls=off, which would leave the key unused, is
// refused. The warning about an open TCP port is given exactly when a client without TLS gets in.
TEST_F(ServeTlsTest, CredentialsImplyRequireAndOnlyTlsOnLetsPlainClientsIn)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdinfo", "libnbd-bin");
    StartHost();
    MountDisk('G');
    Bytes rawKey = RandomBytes(32);
    std::string psk = WritePsk("alice.psk", "alice", Hex(rawKey));
    struct Case {
        const char* tls;  // nullptr: no --tls option
        bool open;        // a client without TLS gets in
        bool refused;     // serve refuses the options
    } cases[] = {{nullptr, false, false}, {"off", false, true}, {"on", true, false}, {"require", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tls ? c.tls : "no --tls");
        std::string at = FreeAddress();
        std::vector<std::string> args = {"serve", "--background", "--tcp", at, "--tls-psk", psk};
        if (c.tls)
            args.push_back(std::string("--tls=") + c.tls);
        RunResult r = Tool(args);
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_TRUE(Contains(r.err, "--tls=off")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(Client("nbdinfo --size 'nbd://" + at + "/G'").exitCode, 0);
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        pid_t nbdkit = ServedPid(r.out);
        ASSERT_GT(nbdkit, 0) << r.out;
        detached_.push_back(nbdkit);
        EXPECT_EQ(r.out, std::string("serving ") + (c.open ? "nbd" : "nbds") + "://" + at + "/ (nbdkit process " +
                             std::to_string(nbdkit) + ")\n");
        if (c.open)
            EXPECT_TRUE(Contains(r.err, "warning: without --tls=require anyone who reaches 127.0.0.1 port")) << r.err;
        else
            EXPECT_EQ(r.err, "");
        EXPECT_FALSE(ShowsKeyPart(r.out + r.err, rawKey));

        RunResult plain = Client("nbdinfo --size 'nbd://" + at + "/G'");
        EXPECT_EQ(plain.exitCode == 0, c.open) << plain.out << plain.err;
        RunResult keyed = Client("nbdinfo --size 'nbds://alice@" + at + "/G?tls-psk-file=" + psk + "'");
        EXPECT_EQ(keyed.exitCode, 0) << keyed.err;

        ASSERT_EQ(kill(nbdkit, nbdkitPreloaded_ ? SIGKILL : SIGTERM), 0);  // see StopServe
        WaitUntil([&] { return !Alive(nbdkit); });
        EXPECT_FALSE(Alive(nbdkit));
    }
    EXPECT_FALSE(ShowsKeyPart(ReadText(log_), rawKey));
    EXPECT_EQ(StopHost(), 0);
}

}  // namespace
