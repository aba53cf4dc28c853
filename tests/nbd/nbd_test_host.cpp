// A small host for the NBD tests: the executive with the crypto service and the disk driver,
// the remote server on a socket, and disks created from deterministic keys.
//
//   nbd_test_host --socket PATH [--nbd-socket PATH [--nbd-read-only] [--nbd-max-connections N]
//   [--nbd-refusal-ms N] [--nbd-pool-always | --nbd-reader-always]] [--cached]
//   [--discards] [--idle-timeout-ms N] [--system-nobody] --disk LETTER:xor|aes:SEED:IMAGE [--disk ...]
//
// --nbd-socket also serves the disks with the host's own NBD server there; --nbd-pool-always
// makes it hand requests to its pool however quick they are, --nbd-reader-always has each
// connection's reader serve every read and write itself however slow.
//
// Prints "ready" once every disk is up. Then reads commands, one a line, on standard input:
// "delete X" (removes the letter and deletes its disk), "free-key X", "fail-flush STATUS", "silent",
// "idle-closed" and "quit"; each is answered "ok" or "error STATUS" (idle-closed with a count). End of input, SIGTERM
// and SIGINT end it: disks deleted, keys freed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/testing.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "nbd_server.h"
#include "nbd_test_keys.h"
#include "veldra_disk/protocol.h"
#include "veldra_remote/client.h"
#include "veldra_remote/remote_server.h"

namespace {

// Brings up the drivers in one process, creates the disks given on the command line and serves
// them until told to stop. main fills a DiskSpec for each --disk, loads the two drivers and opens
// their control devices; keys and disks are then managed by device control requests on g_korrin
// and g_control. CreateDisk makes a key and then the disk that uses it, and DeleteDisk undoes
// both, with keyHandle and live recording what there is to undo. The server starts once the disks
// exist, and the command loop runs until quit, end of input or a signal.
struct DiskSpec {
    char16_t letter;
    int32_t algorithm;
    uint32_t seed;
    std::string image;
    uint32_t keyHandle = 0;
    bool live = false;
};

UserClient g_app{};
bool g_cached = false;    // --cached: disks open their images with the host's caching
bool g_discards = false;  // --discards: disks take trims
UcHandle g_control = 0;
UcHandle g_korrin = 0;

// "E:aes:21:/tmp/e.img" has its colons at 1, 5 and 8. On failure *d may be partly filled, so the
// caller must drop it.
bool ParseDisk(const std::string& text, DiskSpec* d)
{
    // X:alg:seed:path
    size_t a = text.find(':'), b = text.find(':', a + 1), c = text.find(':', b + 1);
    // a must be 1, which makes the letter a single character. If a search finds nothing, the next
    // one starts again at 0, but this check still rejects the text.
    if (a != 1 || b == std::string::npos || c == std::string::npos)
        return false;
    char letter = text[0];
    if (letter < 'A' || letter > 'Z')
        return false;
    std::string alg = text.substr(a + 1, b - a - 1);
    d->letter = static_cast<char16_t>(letter);
    if (alg == "xor")
        d->algorithm = korrin::kXor;
    else if (alg == "aes")
        d->algorithm = korrin::kAes;
    else
        return false;
    // Base 0 accepts decimal and 0x forms; text that is not a number gives 0.
    d->seed = static_cast<uint32_t>(std::strtoul(text.substr(b + 1, c - b - 1).c_str(), nullptr, 0));
    // The path is the rest of the text, so it may contain colons.
    d->image = text.substr(c + 1);
    return !d->image.empty();
}

// One buffer serves as input and output, so a reply would overwrite the request. The callers here
// pass an output length of 0.
NTSTATUS Control(ULONG code, void* buffer, ULONG inLength, ULONG outLength)
{
    ULONG returned = 0;
    return UcDeviceIoControl(g_app, g_control, code, buffer, inLength, buffer, outLength, &returned);
}

NTSTATUS CreateKey(const nbdtest::KeyMaterial& m, uint32_t* handle)
{
    korrin::CreateKeyRequest r;
    korrin::FillCreateKeyRequest(&r, m.algorithm, m.keyLength, m.key.data(), m.whitening.data());
    ULONG returned = 0;
    NTSTATUS status =
        UcDeviceIoControl(g_app, g_korrin, korrin::kIoctlCreateKey, &r, sizeof r, &r, sizeof r, &returned);
    *handle = r.KeyHandle;
    // Success with a zero handle counts as a failure, so a caller that gets success holds a usable
    // handle.
    return NT_SUCCESS(status) && r.KeyHandle ? STATUS_SUCCESS : (NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
}

// The status is dropped: callers are cleaning up and have an earlier result to report.
void FreeKey(uint32_t handle)
{
    korrin::KeyHandleRequest r{};
    std::memcpy(r.Header.Signature, korrin::kRequestSignature, 8);
    r.KeyHandle = handle;
    ULONG returned = 0;
    UcDeviceIoControl(g_app, g_korrin, korrin::kIoctlFreeKey, &r, sizeof r, &r, sizeof r, &returned);
}

NTSTATUS CreateDisk(DiskSpec* d)
{
    struct stat st;
    if (::stat(d->image.c_str(), &st) != 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string dos;
    if (!KsHostPathToDosPath(d->image.c_str(), &dos))
        return STATUS_OBJECT_PATH_INVALID;
    NTSTATUS status = CreateKey(nbdtest::MaterialFromSeed(d->algorithm, d->seed), &d->keyHandle);
    if (!NT_SUCCESS(status))
        return status;
    veldra::DiskRequest r{};
    r.DiskSize = st.st_size;
    r.DriveLetter = d->letter;
    std::memcpy(r.ImagePath, dos.c_str(), std::min<size_t>(dos.size(), veldra::kImagePathChars - 1) * 2);
    r.KeyHandle = d->keyHandle;
    uint8_t record[veldra::kCreateRequestWithOptionsBytes];
    uint32_t options =
        (g_cached ? veldra::kCreateOptionCachedImage : 0) | (g_discards ? veldra::kCreateOptionAllowDiscards : 0);
    std::memcpy(record, &r, sizeof r);
    std::memcpy(record + sizeof r, &options, sizeof options);
    status = options ? Control(veldra::kIoctlCreate, record, sizeof record, 0)
                     : Control(veldra::kIoctlCreate, &r, sizeof r, 0);
    if (!NT_SUCCESS(status)) {
        FreeKey(d->keyHandle);
        return status;
    }
    d->live = true;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteDisk(DiskSpec* d)
{
    // Makes a second call harmless, so the cleanup in main can pass over disks that a command has
    // already deleted.
    if (!d->live)
        return STATUS_NO_SUCH_DEVICE;
    veldra::DiskRequest r{};
    r.DriveLetter = d->letter;
    // The status of removing the letter is ignored; the caller gets that of the deletion.
    Control(veldra::kIoctlRemove, &r, veldra::kLetterRequestBytes, 0);
    NTSTATUS status = Control(veldra::kIoctlDelete, &r, veldra::kLetterRequestBytes, 0);
    // Freed after the deletion, as the disk was created with this key. live is cleared even if the
    // deletion failed, so the handle is not freed twice.
    FreeKey(d->keyHandle);
    d->live = false;
    return status;
}

// Writes one line for a command and flushes it, since the other side blocks until it arrives. A
// failure reads like "error C000000D".
void Reply(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        std::printf("ok\n");
    else
        std::printf("error %08X\n", static_cast<unsigned>(status));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath, nbdSocket;
    hostnbd::NbdServerOptions nbdOptions;
    std::vector<DiskSpec> disks;
    VrServerOptions options{};
    // --system-nobody: the system process runs as nobody, as in veldra-host, so that the disks
    // open their images in this process's own name (the direct transfer path).
    bool systemNobody = false;
    const KsIdentity nobody{65534, 65534};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--nbd-socket" && i + 1 < argc) {
            nbdSocket = argv[++i];
        } else if (arg == "--nbd-pool-always") {
            nbdOptions.quickServiceNs = 0;
        } else if (arg == "--nbd-reader-always") {
            nbdOptions.quickServiceNs = INT64_MAX;
        } else if (arg == "--nbd-read-only") {
            nbdOptions.readOnly = true;
        } else if (arg == "--nbd-max-connections" && i + 1 < argc) {
            nbdOptions.maxConnections = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--nbd-refusal-ms" && i + 1 < argc) {
            nbdOptions.refusalMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--idle-timeout-ms" && i + 1 < argc) {
            options.idleTimeoutMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--system-nobody") {
            systemNobody = true;
        } else if (arg == "--cached") {
            g_cached = true;
        } else if (arg == "--discards") {
            g_discards = true;
        } else if (arg == "--disk" && i + 1 < argc) {
            DiskSpec d;
            if (!ParseDisk(argv[++i], &d)) {
                std::fprintf(stderr, "bad --disk %s\n", argv[i]);
                return 2;
            }
            disks.push_back(d);
        } else {
            std::fprintf(stderr,
                         "usage: %s --socket PATH [--cached] [--idle-timeout-ms N] [--system-nobody] --disk "
                         "X:xor|aes:SEED:IMAGE ...\n",
                         argv[0]);
            return 2;
        }
    }
    if (socketPath.empty())
        return 2;

    // Signals are taken by polling a self-pipe-free sigtimedwait in the command loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    KsSettings settings;
    KsDefaultSettings(&settings);
    if (systemNobody)
        settings.systemIdentity = &nobody;
    if (!NT_SUCCESS(KsStartExecutive(&settings)))
        return 1;
    const char* moduleDir = std::getenv("VELDRA_MODULE_DIR");
    std::string dir = moduleDir ? moduleDir : VELDRA_MODULE_DIR;
    if (!NT_SUCCESS(KsLoadDriver((dir + "/korrin.so").c_str(), u"Korrin", nullptr)) ||
        !NT_SUCCESS(KsLoadDriver((dir + "/veldra.so").c_str(), u"Veldra", nullptr))) {
        std::fprintf(stderr, "cannot load the drivers from %s\n", dir.c_str());
        return 1;
    }
    KsSetTraceSink([](void*, const char*) {}, nullptr);  // the drivers' lines are not needed
    if (!NT_SUCCESS(UcConnectLocal("nbd-test-host", nullptr, &g_app)) ||
        !NT_SUCCESS(UcOpen(g_app, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &g_control)) ||
        !NT_SUCCESS(UcOpen(g_app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &g_korrin))) {
        std::fprintf(stderr, "cannot open the control devices\n");
        return 1;
    }
    for (DiskSpec& d : disks) {
        NTSTATUS status = CreateDisk(&d);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "disk %c: status %08X\n", static_cast<char>(d.letter), static_cast<unsigned>(status));
            return 1;
        }
    }
    VrServer* server = nullptr;
    NTSTATUS status = VrStartServer(socketPath.c_str(), &options, &server);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "cannot serve %s: %08X\n", socketPath.c_str(), static_cast<unsigned>(status));
        return 1;
    }
    hostnbd::NbdServer* nbdServer = nullptr;
    if (!nbdSocket.empty()) {
        // Refusals go to standard error, where a test may look for them.
        nbdOptions.log = [](const char* line) { std::fprintf(stderr, "%s\n", line); };
        status = hostnbd::StartNbdServer(nbdSocket, nbdOptions, &nbdServer);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "cannot serve NBD at %s: %08X\n", nbdSocket.c_str(), static_cast<unsigned>(status));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    std::vector<UserClient> silentClients;
    for (bool running = true; running;) {
        struct timespec zero = {0, 0};
        if (sigtimedwait(&stopSignals, nullptr, &zero) > 0)
            break;
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") {
                Reply(STATUS_SUCCESS);
                running = false;
                break;
            }
            // "fail-flush HEX": the next flush of an image fails with that status.
            if (line.compare(0, 11, "fail-flush ") == 0) {
                KsInjectFault(KsFaultFileFlush, 1, 0,
                              static_cast<NTSTATUS>(std::strtoul(line.c_str() + 11, nullptr, 16)), false);
                Reply(STATUS_SUCCESS);
                continue;
            }
            // "silent": a connection of its own to its socket that holds nothing and says
            // nothing, which the idle time-out closes; "idle-closed": how many it closed so far.
            if (line == "silent") {
                UserClient silent{};
                NTSTATUS result = UcConnectRemoteNamed(socketPath.c_str(), "silent", &silent);
                if (NT_SUCCESS(result))
                    silentClients.push_back(silent);
                Reply(result);
                continue;
            }
            if (line == "idle-closed") {
                VrServerStats stats{};
                VrQueryServer(server, &stats);
                std::printf("%llu\n", static_cast<unsigned long long>(stats.idleClosed));
                std::fflush(stdout);
                continue;
            }
            // "free-key X": the crypto service forgets the key of X's disk, which stays.
            if (line.size() == 10 && line.compare(0, 9, "free-key ") == 0) {
                NTSTATUS result = STATUS_NO_SUCH_DEVICE;
                for (DiskSpec& d : disks)
                    if (d.letter == static_cast<char16_t>(line[9]) && d.live) {
                        FreeKey(d.keyHandle);
                        result = STATUS_SUCCESS;
                    }
                Reply(result);
                continue;
            }
            if (line.size() == 8 && line.compare(0, 7, "delete ") == 0) {
                NTSTATUS result = STATUS_NO_SUCH_DEVICE;
                for (DiskSpec& d : disks)
                    if (d.letter == static_cast<char16_t>(line[7]))
                        result = DeleteDisk(&d);
                Reply(result);
                continue;
            }
            Reply(STATUS_INVALID_PARAMETER);
        }
    }

    hostnbd::StopNbdServer(nbdServer);
    VrStopServer(server);
    for (const UserClient& c : silentClients)
        UcDisconnect(c);
    for (DiskSpec& d : disks)
        DeleteDisk(&d);
    UcDisconnect(g_app);
    KsShutdownExecutive();
    return 0;
}
