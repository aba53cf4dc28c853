/*
 * Answers three questions before an image is touched, each with a text the caller can show on
 * refusal. The image lock decides whether the image is in use, and the host is asked only to name
 * the drive letter. Whether a backup belongs is settled from the headers where possible and
 * otherwise by unlocking both with one passphrase.
 */
#include "image_guard.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host_connect.h"
#include "image_lock.h"
#include "messages.h"
#include "mount_ops.h"
#include "passphrase.h"
#include "secret_memory.h"

namespace veldractl {

std::string ImageInUse(const Globals& g, const std::string& image)
{
    if (!vtools::ImageLockedElsewhere(image))
        return "";
    UserClient client;
    std::string ignored;
    std::vector<MountedDisk> disks;
    // Errors here are dropped: the lock has already shown the image is in use, and an unreachable
    // host costs only the letter.
    if (access(g.socketPath.c_str(), F_OK) == 0 && ConnectHost(g.socketPath, false, &client, &ignored)) {
        ListMounts(client, &disks, &ignored);
        UcDisconnect(client);
    }
    for (const MountedDisk& d : disks)
        if (d.recorded && d.record.image == image)
            return ImageMountedText(image, d.letter);
    return ImageMountedText(image, 0);
}

bool BackupBelongsToImage(const uint8_t backup[kHeaderSize], const uint8_t current[kHeaderSize],
                          const PassphraseAsker& ask, std::string* reason)
{
    if (SameAuthenticatedHeader(backup, current))
        return true;
    HeaderInfo mine{}, theirs{};
    bool bothRead =
        ReadHeaderInfo(current, &mine) == HeaderStatus::Ok && ReadHeaderInfo(backup, &theirs) == HeaderStatus::Ok;
    if (bothRead && mine.version >= 2 && theirs.version >= 2) {
        if (std::memcmp(mine.id, theirs.id, kImageIdSize) == 0)
            return true;
        *reason = "it is the header of another image (its image ID differs)";
        return false;
    }
    // Checked before asking, so a backup that cannot match costs no passphrase prompt. If either
    // header could not be read, this is skipped and the unlock below decides.
    if (bothRead && mine.algorithm != theirs.algorithm) {
        *reason = "the backup is of an image with another cipher";
        return false;
    }
    SecretBuffer passphrase(kMaxPassphrase + 1);
    long length = ask(&passphrase, reason);
    if (length < 0)
        return false;
    SecretBuffer secrets(2 * sizeof(ImageSecrets));
    if (!secrets.ok()) {
        *reason = NoSecretMemoryText();
        return false;
    }
    auto* fromBackup = secrets.as<ImageSecrets>();
    auto* fromImage = fromBackup + 1;
    size_t n = static_cast<size_t>(length);
    if (UnlockHeader(backup, passphrase.chars(), n, fromBackup) != HeaderStatus::Ok) {
        *reason = "the passphrase given does not open the backup";
        return false;
    }
    // The passphrase need not open the current header, whose passphrase may have changed since the
    // backup; only two successful unlocks with different secrets refuse here.
    if (UnlockHeader(current, passphrase.chars(), n, fromImage) == HeaderStatus::Ok &&
        sodium_memcmp(fromBackup, fromImage, sizeof(ImageSecrets)) != 0) {
        *reason = "the backup holds another image's key";
        return false;
    }
    return true;
}

bool ConfirmOnTerminal(const std::string& question, std::string* error)
{
    // The controlling terminal is opened directly, so the question works with standard input or
    // output redirected.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "no terminal to confirm on; pass --yes to go ahead";
        return false;
    }
    std::string prompt = question + " [y/N] ";
    if (write(fd, prompt.data(), prompt.size()) < 0) {
    }
    char answer[16] = {};
    // End of file or a read error gives an empty answer, which counts as no.
    ssize_t n = read(fd, answer, sizeof answer - 1);
    close(fd);
    std::string text = n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // An exact match after the line end is stripped: "yes\n" agrees, while "Yes" or " y" does not.
    if (text == "y" || text == "Y" || text == "yes" || text == "YES")
        return true;
    *error = "not confirmed; nothing was written";
    return false;
}

}  // namespace veldractl
