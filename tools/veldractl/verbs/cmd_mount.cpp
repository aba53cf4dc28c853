// The verbs that talk to the host: mount, unmount, list, check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/disk_table.h"
#include "host/host_connect.h"
#include "host/image_guard.h"
#include "host/mount_ops.h"
#include "image/image_file.h"
#include "image/image_path.h"
#include "image_format/file_trust.h"
#include "image_format/image_header.h"
#include "prompts/messages.h"
#include "prompts/passphrase.h"
#include "prompts/unlock_prompt.h"
#include "socket_path.h"
#include "verbs/cipher_names.h"
#include "verbs/commands.h"
#include "verbs/exit_codes.h"
#include "verbs/key_options.h"

namespace veldractl {
namespace {

// Mount, unmount, list and check act as clients of the host: each checks its arguments locally,
// then opens a Session and sends its requests over it. Mount first gathers everything in a
// MountPlan, taking the key from a raw key file or deriving it from the image's header, and
// connects last. It is the only verb here that may start a host. The plan merely points at its key
// bytes, so the buffer behind them must live until MountImage returns.
constexpr size_t kKeyFileBytes = kKeyMaterialSize + kWhiteningSize;

// A connection to the host that ends with the verb.
struct Session {
    UserClient client{};
    // Keeps the destructor from disconnecting a client that was never connected, as when a verb
    // returns early after a failed Connect.
    bool connected = false;
    ~Session()
    {
        if (connected)
            UcDisconnect(client);
    }
    // A host is started only if both the verb and the global options allow it. code receives the
    // exit code for a failure.
    bool Connect(const Globals& g, std::string* error, bool start, int* code)
    {
        connected = ConnectHost(g.socketPath, g.autostart && start, &client, error, code);
        return connected;
    }
};

// Accepts only the exact size, 64 + 512 = 576 bytes; a longer file is refused, not cut. The
// caller's buffer must have room for all of them. The key comes first and the whitening follows.
bool ReadKeyFile(const std::string& path, SecretBuffer* out, std::string* error)
{
    struct stat st;
    int fd = OpenChecked(path, O_RDONLY, FileKind::Regular, "key file", &st, error);
    if (fd < 0)
        return false;
    bool ok = st.st_size == static_cast<off_t>(kKeyFileBytes) &&
              pread(fd, out->data(), kKeyFileBytes, 0) == static_cast<ssize_t>(kKeyFileBytes);
    // Closed before the result is looked at, so both outcomes release the descriptor.
    close(fd);
    if (!ok)
        *error = "key file " + path + " must hold exactly 576 bytes (64 of key, 512 of whitening)";
    return ok;
}

}  // namespace

// Takes one of two routes to a key. Raw mode, with both --key-file and --cipher, uses the file's
// bytes as they are; otherwise a passphrase or key file opens a slot in the header.
int RunMount(const Globals& g, const MountOptions& o)
{
    char letter = ParseLetter(o.letter);
    if (!letter || !UsableLetter(letter))
        return Fail(kExitUsage, BadLetterText(o.letter));
    std::string image, error;
    std::u16string dos;
    if (!AbsoluteImagePath(o.image, &image, &error) || !ExecutiveImagePath(image, &dos, &error))
        return Fail(error);
    // --key-file with --cipher is raw key material; without, it opens a key-file slot.
    bool raw = !o.keyFile.empty() && !o.cipher.empty();
    if (!raw && !o.cipher.empty())
        return Fail(kExitUsage, "--cipher is for --key-file mounts; a header names its own cipher");
    if (!o.keyFile.empty() && !o.passphraseFile.empty())
        return Fail(kExitUsage, "--key-file and --passphrase-file exclude each other");
    if (Fault fault = ImageFileFault(image, !o.readOnly))
        return Fail(fault.code, fault.text);

    // The zeros and null pointers hold the places of values that the branches below fill in, such
    // as the image size, key length and key pointers.
    MountPlan plan{letter, image, dos, 0, 0, 0, nullptr, nullptr, raw, o.readOnly};
    plan.cachedImage = o.cache == "writeback";
    plan.allowDiscards = o.allowDiscards;
    plan.allowSwapSecrets = g.allowSwapSecrets;
    // Sized for whichever route is taken: the raw file's 576 bytes or the derived ImageSecrets. It
    // is declared outside the branches because plan.key and plan.whitening point into it until the
    // mount is done.
    SecretBuffer material(raw ? kKeyFileBytes : sizeof(ImageSecrets));
    if (!material.ok())
        return Fail("cannot allocate locked memory for the key");
    if (raw) {
        if (!CipherFromName(o.cipher.c_str(), &plan.algorithm))
            return Fail(kExitUsage, "unknown cipher '" + o.cipher + "'; choose " + CipherChoices());
        if (CipherIsSealed(plan.algorithm))
            return Fail(kExitUsage, "an integrity image is mounted with its header, not with --cipher");
        struct stat st;
        // The host opens the image with the caller's rights; here only its kind is checked.
        if (!CheckKind(image, FileKind::Regular, "image", &st, &error))
            return Fail(error);
        plan.imageSize = st.st_size;
        if (!ReadKeyFile(o.keyFile, &material, &error))
            return Fail(error);
        // A header there means the image has a key of its own: writes under this one would
        // ruin the volume.
        uint8_t header[kHeaderSize];
        HeaderInfo info;
        int64_t size = 0;
        std::string ignored;
        // Only a header that both reads and parses stops the raw mount; a failure of either step
        // means there is none to protect, and its error text is dropped. With --force the header
        // is not even read.
        if (!o.force && ReadImageHeader(image, header, &size, &ignored, JournalUse::Report) &&
            ReadHeaderInfo(header, &info) == HeaderStatus::Ok)
            return Fail(image + " has a veldractl header (version " + std::to_string(info.version) +
                        "): a raw-key mount would read and write it under another key; mount it with its "
                        "passphrase or key file, or pass --force");
        plan.keyLength = kRawKeyLength;
        plan.key = material.data();
        // The whitening starts right after the key material, at byte 64 of the file.
        plan.whitening = material.data() + kKeyMaterialSize;
    } else {
        uint8_t header[kHeaderSize];
        std::string notice;
        // A notice comes with success, so it is printed and the mount goes on.
        if (!ReadImageHeader(image, header, &plan.imageSize, &error, JournalUse::Finish, &notice))
            return Fail(error);
        if (!notice.empty())
            std::fprintf(stderr, "veldractl: note: %s\n", notice.c_str());
        HeaderInfo info;
        if (Fault fault = HeaderFault(ReadHeaderInfo(header, &info), image))
            return Fail(fault.code, fault.text);
        PassphraseSource source(o.passphraseFile);
        // These buffers belong to this branch and are gone before the host is contacted; only the
        // derived secrets in material last longer.
        SecretBuffer secretBuffer(kMaxKeyFile + 1), master(sizeof(MasterSecret));
        if (!master.ok())
            return Fail("cannot allocate locked memory for the key");
        SlotSecret secret{};
        OpenOptions options;
        options.cap = UnlockCap(g, o.allowKdfAbove);
        int slot = 0;
        if (int code = AskAndOpen(source, o.keyFile, image, header, options, &secretBuffer, &secret,
                                  master.as<MasterSecret>(), &slot, &error))
            return Fail(code, error);
        auto* secrets = material.as<ImageSecrets>();
        // Fills material, so it must come before the plan takes its pointers' contents to the
        // host. The cipher and data offset come from the header, not from options.
        DeriveImageSecrets(*master.as<MasterSecret>(), secrets);
        plan.algorithm = info.algorithm;
        plan.keyLength = CipherKeyLength(info.algorithm);
        plan.dataOffset = info.dataOffset;
        plan.key = secrets->keyMaterial;
        plan.whitening = secrets->whitening;
    }
    // Connecting comes last, so a bad option or a wrong passphrase does not start a host for
    // nothing.
    Session session;
    int code = kExitFailure;
    if (!session.Connect(g, &error, true, &code))
        return Fail(code, error);
    if (!MountImage(session.client, plan, &error, &code))
        return Fail(code, error);
    return kExitOk;
}

// Never starts a host, even with autostart on.
int RunUnmount(const Globals& g, const UnmountOptions& o)
{
    char letter = ParseLetter(o.letter);
    if (!letter || !UsableLetter(letter))
        return Fail(kExitUsage, BadLetterText(o.letter));
    Session session;
    std::string error;
    int code = kExitFailure;
    if (!session.Connect(g, &error, false, &code))
        return Fail(code, error);
    UnmountReport report;
    // Without --force, the request is refused while the letter is in use; with it, open users are
    // cut off.
    report.refuseOpen = !o.force;
    // The report tells the failures apart: in use is tested first, then not mounted, and the rest
    // give the general code.
    if (!UnmountLetter(session.client, letter, &error, &report))
        return Fail(report.inUse ? kExitInUse : report.notMounted ? kExitNotFound : kExitFailure, error);
    if (report.opens > 0)
        std::fprintf(stderr, "veldractl: %c: unmounted; cut off %s (their reads and writes now fail)\n", letter,
                     HoldersText(report.opens, report.nbd.clients, report.nbd.handles).c_str());
    return kExitOk;
}

int RunList(const Globals& g, bool json)
{
    Session session;
    std::string error;
    int code = kExitFailure;
    std::vector<MountedDisk> disks;
    if (!session.Connect(g, &error, false, &code))
        return Fail(code, error);
    std::vector<LetterFacts> facts;
    // The order matters: the facts are asked for the disks that ListMounts has just filled in, and
    // a failure there skips the second query.
    if (!ListMounts(session.client, &disks, &error) || !QueryLetterFacts(session.client, disks, &facts, &error))
        return Fail(error);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        // facts[i] belongs to disks[i]. With nothing mounted the loop adds nothing and the output
        // is an empty array, still valid JSON.
        for (size_t i = 0; i < disks.size(); ++i)
            list.push_back(DiskJson(disks[i], facts[i]));
        std::printf("%s\n", list.dump(2).c_str());
        return kExitOk;
    }
    PrintDiskTable(disks, facts);
    return kExitOk;
}

// The host's answer becomes the exit code, so scripts can test it without reading output. The
// image path is converted to its DOS form first, because that is what CheckMount compares with the
// letter.
int RunCheck(const Globals& g, const std::string& letterText, const std::string& imageArg)
{
    char letter = ParseLetter(letterText);
    if (!letter)
        return Fail(kExitUsage, BadLetterText(letterText));
    std::string image, error;
    std::u16string dos;
    if (!AbsoluteImagePath(imageArg, &image, &error) || !ExecutiveImagePath(image, &dos, &error))
        return Fail(error);
    Session session;
    int code = kExitFailure;
    if (!session.Connect(g, &error, false, &code))
        return code == kExitNoHost ? 1 : Fail(code, error);  // without a host nothing is mounted
    // Negative means that the question itself failed, with the reason in error; zero and above are
    // answers and are returned unchanged.
    int answer = CheckMount(session.client, letter, dos, &error);
    if (answer < 0)
        return Fail(error);
    return answer;
}

}  // namespace veldractl
