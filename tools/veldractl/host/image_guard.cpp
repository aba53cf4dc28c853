/*
 * Answers whether an image can be touched now, and whether a header backup may replace its current
 * header. The image's lock decides if it is in use; the host at the socket is asked only
 * afterwards, to put a letter in the message. The backup check goes from the cheapest proof to the
 * weakest evidence: the header's MAC, then the secret, then the image IDs. Results come back as
 * text, an exit code or a BackupFit, and a question to the user goes through the terminal itself.
 */
#include "host/image_guard.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "image_format/image_lock.h"
#include "prompts/messages.h"
#include "prompts/passphrase.h"
#include "prompts/secret_memory.h"
#include "verbs/exit_codes.h"

namespace veldractl {

namespace {

// "IMAGE is in use as H: ..." when the host at the socket serves image, else empty.
std::string ServedAs(const Globals& g, const std::string& image)
{
    // Autostart is off, so asking never launches a host. A failed connection or listing leaves no
    // match, and callers fall back to a message without a letter.
    UserClient client;
    std::string ignored;
    std::vector<MountedDisk> disks;
    if (access(g.socketPath.c_str(), F_OK) == 0 && ConnectHost(g.socketPath, false, &client, &ignored)) {
        ListMounts(client, &disks, &ignored);
        UcDisconnect(client);
    }
    // Only a disk with a host record has an image path to compare. The paths are compared as text,
    // so another spelling of the same file does not match.
    for (const MountedDisk& d : disks)
        if (d.recorded && d.record.image == image)
            return ImageMountedText(image, d.letter);
    return "";
}

}  // namespace

std::string ImageInUse(const Globals& g, const std::string& image)
{
    if (!tools_common::ImageLockedElsewhere(image))
        return "";
    // Letter 0 stands for a lock whose holder this host could not name.
    std::string served = ServedAs(g, image);
    return served.empty() ? ImageMountedText(image, 0) : served;
}

int HoldImage(const Globals& g, const std::string& image, HeldImage::Access access, HeldImage* held, std::string* error)
{
    switch (held->Open(image, access, error)) {
    case HeldImage::Opened::Ok:
        return kExitOk;
    case HeldImage::Opened::NotFound:
        return kExitNotFound;
    case HeldImage::Opened::InUse: {
        std::string served = ServedAs(g, image);
        *error = served.empty() ? ImageLockedText(image) : served;
        return kExitInUse;
    }
    case HeldImage::Opened::Failed:
        break;
    }
    // The image itself refused (permissions, a read-only file system, an immutable file): the
    // words every verb gives for it. What the tool refuses itself (root's folder rule, a file
    // that is no image) is a plain failure.
    const int failure = held->failure();
    // The fault's text depends on the access asked for, so a refused write can be worded apart
    // from a refused read.
    const Fault fault = FileOpenFault(image, failure, access == HeldImage::Access::Write);
    if (held->failedAtImage() && failure != ELOOP && fault.code != kExitFailure) {
        *error = fault.text;
        return fault.code;
    }
    // Here error keeps what Open left in it; only the exit code is derived from the errno.
    return ExitCodeOfErrno(failure);
}

BackupFit FitOfBackup(const uint8_t backup[kHeaderSize], const uint8_t current[kHeaderSize], const SlotSecret& secret,
                      const MasterSecret& backupMaster, const OpenOptions& options, std::string* reason)
{
    // A matching MAC settles it without opening the current header, so this succeeds even when the
    // secret given no longer fits any of its key slots.
    if (HeaderMacMatches(current, backupMaster))
        return BackupFit::SameKey;
    HeaderInfo mine{}, theirs{};
    bool mineRead = ReadHeaderInfo(current, &mine) == HeaderStatus::Ok;
    ReadHeaderInfo(backup, &theirs);
    // The second master secret lives in a SecretBuffer, not on the stack, and without one no
    // comparison is possible.
    SecretBuffer opened(sizeof(MasterSecret));
    if (!opened.ok()) {
        *reason = NoSecretMemoryText();
        return BackupFit::Unknown;
    }
    if (mineRead &&
        OpenMasterSecret(current, secret, options, opened.as<MasterSecret>(), nullptr) == HeaderStatus::Ok) {
        // Both master secrets are known here, so this comparison is final either way;
        // sodium_memcmp takes the same time wherever the bytes differ.
        if (sodium_memcmp(opened.data(), backupMaster.bytes, kMasterSize) == 0)
            return BackupFit::SameKey;
        *reason = "the image's header holds another key than the backup (the volume was re-encrypted since the "
                  "backup was taken, or the backup is another image's): writing it would make the volume unreadable";
        return BackupFit::OtherKey;
    }
    // Reached only when the current header did not open. Differing IDs explain the refusal but
    // prove nothing about the keys, so the answer stays Unknown, not OtherKey.
    if (mineRead && mine.version >= 2 && theirs.version >= 2 && std::memcmp(mine.id, theirs.id, kImageIdSize) != 0) {
        *reason = "it is the header of another image (its image ID differs)";
        return BackupFit::Unknown;
    }
    *reason = mineRead ? "the image's header cannot be checked against the backup's key (it does not open with the "
                         "secret given, or it is damaged)"
                       : "the image's header is damaged, so the backup's key cannot be checked against it";
    return BackupFit::Unknown;
}

bool ConfirmOnTerminal(const std::string& question, std::string* error)
{
    // The controlling terminal is opened directly, so redirected standard input cannot answer the
    // question.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "no terminal to confirm on; pass --yes to go ahead";
        return false;
    }
    std::string prompt = question + " [y/N] ";
    if (write(fd, prompt.data(), prompt.size()) < 0) {
    }
    char answer[16] = {};
    ssize_t n = read(fd, answer, sizeof answer - 1);
    close(fd);
    // End of file or a read error becomes an empty answer, which counts as no. "yes" and Enter
    // arrive as four bytes and are trimmed to three.
    std::string text = n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text == "y" || text == "Y" || text == "yes" || text == "YES")
        return true;
    *error = "not confirmed; nothing was written";
    return false;
}

}  // namespace veldractl
