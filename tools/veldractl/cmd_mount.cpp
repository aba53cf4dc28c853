// The verbs that talk to the host: mount, unmount, list, check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cipher_names.h"
#include "commands.h"
#include "host_connect.h"
#include "exit_codes.h"
#include "file_trust.h"
#include "image_file.h"
#include "image_guard.h"
#include "image_header.h"
#include "image_path.h"
#include "mount_ops.h"
#include "passphrase.h"
#include "socket_path.h"

namespace veldractl {
namespace {

// A raw key file is the 64 bytes of key followed directly by the 512 of whitening, 576 in all,
// with no header of its own; RunMount points into its buffer at those two offsets.
constexpr size_t kKeyFileBytes = kKeyMaterialSize + kWhiteningSize;

// A connection to the host that ends with the verb.
struct Session {
    UserClient client{};
    bool connected = false;
    ~Session()
    {
        if (connected)
            UcDisconnect(client);
    }
    // Passing start as false overrides the autostart setting, so unmount, list and check do not
    // launch a host just to learn that nothing is mounted. A failed attempt leaves connected
    // false, and the destructor then skips the disconnect.
    bool Connect(const Globals& g, std::string* error, bool start = true)
    {
        connected = ConnectHost(g.socketPath, g.autostart && start, &client, error);
        return connected;
    }
    // Without a host nothing is mounted.
    static bool NoHost(const Globals& g) { return access(g.socketPath.c_str(), F_OK) != 0; }
};

// Succeeds only when the file's size and a single read from offset 0 both come to exactly
// kKeyFileBytes, so a shorter, longer or partly read file gives false. The caller's buffer must
// already have room for that many bytes, which RunMount ensures by sizing it for the raw case.
bool ReadKeyFile(const std::string& path, SecretBuffer* out, std::string* error)
{
    struct stat st;
    int fd = OpenChecked(path, O_RDONLY, FileKind::Regular, "key file", &st, error);
    if (fd < 0)
        return false;
    bool ok = st.st_size == static_cast<off_t>(kKeyFileBytes) &&
              pread(fd, out->data(), kKeyFileBytes, 0) == static_cast<ssize_t>(kKeyFileBytes);
    close(fd);
    if (!ok)
        *error = "key file " + path + " must hold exactly 576 bytes (64 of key, 512 of whitening)";
    return ok;
}

}  // namespace

// The arguments and the in-use test come first, then the key is obtained in one of two ways, from
// a raw key file or from a header opened with a passphrase, and the host is contacted last. A
// wrong passphrase or an unsuitable key file therefore fails before any host is started.
int RunMount(const Globals& g, const MountOptions& o)
{
    char letter = ParseLetter(o.letter);
    if (!letter || !UsableLetter(letter))
        return Fail("'" + o.letter + "' is not a drive letter from A to Y");
    std::string image, error;
    std::u16string dos;
    if (!AbsoluteImagePath(o.image, &image, &error) || !ExecutiveImagePath(image, &dos, &error))
        return Fail(error);
    bool raw = !o.keyFile.empty();
    if (!raw && !o.cipher.empty())
        return Fail("--cipher is for --key-file mounts; a header names its own cipher");
    if (raw && o.cipher.empty())
        return Fail("--key-file needs --cipher");
    if (raw && !o.passphraseFile.empty())
        return Fail("--key-file and --passphrase-file exclude each other");

    if (std::string busy = ImageInUse(g, image); !busy.empty())
        return Fail(kExitInUse, busy);
    // The image size, cipher, key length and key pointers start empty and are filled in by
    // whichever branch below runs. The key pointers lead into material, so that buffer must
    // outlive the MountImage call.
    MountPlan plan{letter, image, dos, 0, 0, 0, nullptr, nullptr, raw};
    SecretBuffer material(raw ? kKeyFileBytes : sizeof(ImageSecrets));
    if (!material.ok())
        return Fail("cannot allocate locked memory for the key");
    if (raw) {
        if (!CipherFromName(o.cipher.c_str(), &plan.algorithm))
            return Fail("unknown cipher '" + o.cipher + "'; choose " + CipherChoices());
        struct stat st;
        // The host opens the image with the caller's rights; here only its kind is checked.
        if (!CheckKind(image, FileKind::Regular, "image", &st, &error))
            return Fail(error);
        // There is no header to consult in this mode, so the length of the whole file becomes the
        // image size.
        plan.imageSize = st.st_size;
        if (!ReadKeyFile(o.keyFile, &material, &error))
            return Fail(error);
        plan.keyLength = kRawKeyLength;
        plan.key = material.data();
        plan.whitening = material.data() + kKeyMaterialSize;
    } else {
        uint8_t header[kHeaderSize];
        std::string notice;
        if (!ReadImageHeader(image, header, &plan.imageSize, &error, JournalUse::Finish, &notice))
            return Fail(error);
        if (!notice.empty())
            std::fprintf(stderr, "veldractl: note: %s\n", notice.c_str());
        HeaderInfo info;
        if (HeaderStatus hs = ReadHeaderInfo(header, &info); hs != HeaderStatus::Ok)
            return Fail(image + ": " + HeaderStatusText(hs));
        // The header itself states what the derivation costs, so the limits in g (1 GiB and 10
        // passes by default) are applied before UnlockHeader spends that memory and time, and
        // before the user is asked for a passphrase.
        if (!KdfWithinLimits(g, info, image, &error))
            return Fail(error);
        PassphraseSource source(o.passphraseFile);
        SecretBuffer passphrase(kMaxPassphrase + 1);
        long length = source.Next("Passphrase: ", false, &passphrase, &error);
        if (length < 0)
            return Fail(error);
        auto* secrets = material.as<ImageSecrets>();
        HeaderStatus hs = UnlockHeader(header, passphrase.chars(), static_cast<size_t>(length), secrets);
        // This status does not tell a mistyped passphrase from damaged header bytes, so the
        // message has to name both.
        if (hs == HeaderStatus::WrongPassphrase)
            return Fail("wrong passphrase for " + image + " (or its header is damaged)");
        if (hs != HeaderStatus::Ok)
            return Fail(image + ": " + HeaderStatusText(hs));
        plan.algorithm = info.algorithm;
        plan.keyLength = kHeaderKeyLength;
        plan.key = secrets->keyMaterial;
        plan.whitening = secrets->whitening;
    }
    // Declared after material, so on return the connection ends before the key buffer is released.
    Session session;
    if (!session.Connect(g, &error))
        return Fail(error);
    bool inUse = false;
    // The inUse flag lets a script tell a busy image or disk (exit code 6) from other failures
    // (1).
    if (!MountImage(session.client, plan, &error, &inUse))
        return Fail(inUse ? kExitInUse : kExitFailure, error);
    return 0;
}

int RunUnmount(const Globals& g, const std::string& letterText)
{
    char letter = ParseLetter(letterText);
    if (!letter)
        return Fail("'" + letterText + "' is not a drive letter");
    // A missing socket is a failure here, while RunList takes the same condition as an empty list
    // and returns 0.
    if (Session::NoHost(g))
        return Fail(std::string(1, letter) + ": is not mounted (no host runs at " + g.socketPath + ")");
    Session session;
    std::string error;
    if (!session.Connect(g, &error, false))
        return Fail(error);
    return UnmountLetter(session.client, letter, &error) ? 0 : Fail(error);
}

int RunList(const Globals& g, bool json)
{
    if (Session::NoHost(g)) {
        if (json)
            std::printf("[]\n");
        return 0;
    }
    Session session;
    std::string error;
    std::vector<MountedDisk> disks;
    if (!session.Connect(g, &error, false) || !ListMounts(session.client, &disks, &error))
        return Fail(error);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const MountedDisk& d : disks) {
            nlohmann::json entry = {{"letter", std::string(1, d.letter)}};
            // A disk the tool has no details for still gets the same keys, set to null, so a
            // reader of the JSON can rely on their presence.
            if (d.known) {
                entry["image"] = d.image;
                entry["cipher"] = CipherName(d.algorithm);
                entry["mode"] = d.raw ? "key-file" : "header";
            } else {
                entry["image"] = nullptr;
                entry["cipher"] = nullptr;
                entry["mode"] = nullptr;
            }
            list.push_back(entry);
        }
        std::printf("%s\n", list.dump(2).c_str());
        return 0;
    }
    for (const MountedDisk& d : disks) {
        if (d.known)
            std::printf("%c:  %-8s  %s%s\n", d.letter, CipherName(d.algorithm), d.image.c_str(),
                        d.raw ? "  (key file)" : "");
        else
            std::printf("%c:  %-8s  %s\n", d.letter, "?", "(not mounted by veldractl)");
    }
    return 0;
}

int RunCheck(const Globals& g, const std::string& letterText, const std::string& imageArg)
{
    char letter = ParseLetter(letterText);
    if (!letter)
        return Fail("'" + letterText + "' is not a drive letter");
    std::string image, error;
    std::u16string dos;
    if (!AbsoluteImagePath(imageArg, &image, &error) || !ExecutiveImagePath(image, &dos, &error))
        return Fail(error);
    // Exit code 1 with nothing printed is a plain "no"; errors go through Fail, which also returns
    // 1 but writes a line to standard error.
    if (Session::NoHost(g))
        return 1;
    Session session;
    if (!session.Connect(g, &error, false))
        return Fail(error);
    int answer = CheckMount(session.client, letter, dos, &error);
    if (answer < 0)
        return Fail(error);
    return answer;
}

}  // namespace veldractl
