// The demonstration: a private host, an encrypted image, data written and read through its
// disk, the image's bytes shown to be ciphertext, then everything taken down.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/device_calls.h"
#include "host/host_connect.h"
#include "image_format/image_header.h"
#include "short_sleep.h"
#include "veldra_remote/client.h"
#include "verbs/commands.h"

namespace veldractl {
namespace {

void Step(const char* text) { std::printf("== %s\n", text); }

void Hex(const char* label, const uint8_t* bytes, size_t n)
{
    std::printf("   %-22s", label);
    for (size_t i = 0; i < n; ++i)
        std::printf("%02x", bytes[i]);
    std::printf("\n");
}

// A few "files" of recognisable text, each at its own place on the disk.
struct DemoFile {
    const char* name;
    int64_t offset;
    std::vector<uint8_t> data;
};

std::vector<DemoFile> MakeFiles()
{
    const char* lines[] = {"Dear diary, today the disk was encrypted. ", "INVOICE 0042: three cipher engines. ",
                           "#!/bin/sh\necho every sector is whitened\n"};
    const char* names[] = {"diary.txt", "invoice.txt", "script.sh"};
    std::vector<DemoFile> files;
    for (int i = 0; i < 3; ++i) {
        DemoFile f{names[i], int64_t(i) * 256 * 1024, {}};
        size_t size = 48 * 1024 + size_t(i) * 8192;
        while (f.data.size() < size)
            f.data.insert(f.data.end(), lines[i], lines[i] + std::strlen(lines[i]));
        f.data.resize(size);
        files.push_back(std::move(f));
    }
    return files;
}

bool Contains(const std::vector<uint8_t>& haystack, const uint8_t* needle, size_t n)
{
    for (size_t i = 0; i + n <= haystack.size(); ++i)
        if (std::memcmp(haystack.data() + i, needle, n) == 0)
            return true;
    return false;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    uint8_t block[65536];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        bytes.insert(bytes.end(), block, block + n);
    close(fd);
    return bytes;
}

int StopHost(pid_t host)
{
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Demo(const std::string& dir)
{
    Globals g{dir + "/host.sock", false};
    std::string log = dir + "/host.log";
    Step("Starting a private host");
    std::string program = HostProgram();
    pid_t host = fork();
    if (host == 0) {
        execlp(program.c_str(), program.c_str(), "--socket", g.socketPath.c_str(), "--log", log.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    UserClient client{};
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        tools_common::SleepMs(50);
        connected = NT_SUCCESS(UcConnectRemote(g.socketPath.c_str(), &client));
    }
    if (!connected) {
        StopHost(host);
        return Fail("the host " + program + " did not start (see " + log + ")");
    }
    std::printf("   %s listens at %s\n", program.c_str(), g.socketPath.c_str());

    std::string passFile = dir + "/passphrase";
    int fd = open(passFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const char* pass = "correct horse battery staple";
    bool wrote = fd >= 0 && write(fd, pass, std::strlen(pass)) == static_cast<ssize_t>(std::strlen(pass));
    if (fd >= 0)
        close(fd);
    std::string image = dir + "/demo.img";
    int rc = wrote ? 0 : Fail("cannot write the demo's passphrase file");

    if (rc == 0) {
        Step("Creating a 2 MiB image with XTS-AES (veldractl create)");
        CreateOptions create;
        create.image = image;
        create.size = "2M";
        create.passphraseFile = passFile;
        create.forcePassword = true;  // the demo's passphrase is for show
        rc = RunCreate(g, create);
    }
    if (rc == 0) {
        Step("Mounting it as V: (veldractl mount)");
        MountOptions mount;
        mount.image = image;
        mount.letter = "V";
        mount.passphraseFile = passFile;
        rc = RunMount(g, mount);
    }
    if (rc == 0) {
        Step("Listing (veldractl list)");
        rc = RunList(g, false);
    }
    std::vector<DemoFile> files = MakeFiles();
    UcHandle disk = 0;
    if (rc == 0) {
        Step("Writing three files' worth of data through \\\\.\\V:");
        NTSTATUS s = OpenDisk(client, 'V', &disk);
        for (const DemoFile& f : files) {
            ULONG n = 0;
            if (NT_SUCCESS(s))
                s = UcWrite(client, disk, f.data.data(), static_cast<ULONG>(f.data.size()), f.offset, &n);
            if (NT_SUCCESS(s))
                std::printf("   %-12s %6zu bytes at offset %lld\n", f.name, f.data.size(), (long long)f.offset);
        }
        if (!NT_SUCCESS(s))
            rc = Fail("writing through the disk failed: " + StatusWords(s));
    }
    if (rc == 0) {
        Step("Reading them back through the disk");
        for (const DemoFile& f : files) {
            std::vector<uint8_t> back(f.data.size());
            ULONG n = 0;
            NTSTATUS s = UcRead(client, disk, back.data(), static_cast<ULONG>(back.size()), f.offset, &n);
            bool same = NT_SUCCESS(s) && back == f.data;
            std::printf("   %-12s %s\n", f.name, same ? "read back exactly" : "DIFFERS");
            if (!same)
                rc = 1;
        }
    }
    if (disk)
        UcClose(client, disk);
    UcDisconnect(client);
    if (rc == 0) {
        Step("Unmounting V: (veldractl unmount)");
        UnmountOptions unmount;
        unmount.letter = "V";
        rc = RunUnmount(g, unmount);
    }
    if (rc == 0) {
        Step("What the image file holds");
        std::vector<uint8_t> bytes = ReadWholeFile(image);
        HeaderInfo info;
        const size_t volumeAt = bytes.size() >= kHeaderSize && ReadHeaderInfo(bytes.data(), &info) == HeaderStatus::Ok
                                    ? info.dataOffset
                                    : kHeaderSize;
        for (const DemoFile& f : files) {
            size_t at = volumeAt + static_cast<size_t>(f.offset);
            if (bytes.size() < at + 16) {
                rc = Fail("the image is shorter than expected");
                break;
            }
            std::printf("   %s\n", f.name);
            Hex("plaintext:", f.data.data(), 16);
            Hex("stored in the image:", bytes.data() + at, 16);
            bool leaked = Contains(bytes, f.data.data(), 16);
            std::printf("   %-22s%s\n", "plaintext in image:", leaked ? "FOUND (not encrypted!)" : "nowhere");
            if (leaked)
                rc = 1;
        }
    }
    Step("Stopping the host (SIGTERM)");
    int hostExit = StopHost(host);
    std::printf("   host exited with %d\n", hostExit);
    if (rc == 0 && hostExit != 0)
        rc = 1;
    std::printf("%s\n",
                rc == 0 ? "Demo complete: the data went through encrypted and came back intact." : "Demo FAILED.");
    return rc;
}

}  // namespace

int RunDemo(bool keep)
{
    char pattern[] = "/tmp/veldra-demo-XXXXXX";
    if (!mkdtemp(pattern))
        return Fail("cannot make a directory for the demo");
    std::string dir = pattern;
    int rc = Demo(dir);
    if (keep) {
        std::printf("kept %s\n", dir.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return rc;
}

}  // namespace veldractl
