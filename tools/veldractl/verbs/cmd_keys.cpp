// The verbs on key slots and the header itself: add-key, remove-key, test-passphrase, upgrade,
// relabel, and the slot lines of info. Every header change goes through ReplaceHeader's journal:
// the tool's own, or for a mounted image (add-key, remove-key, relabel) the host's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/image_guard.h"
#include "image/image_file.h"
#include "image/image_path.h"
#include "image_format/image_lock.h"
#include "prompts/label_text.h"
#include "prompts/messages.h"
#include "prompts/unlock_prompt.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {

// Key-slot verbs share one path: LoadHeader reads and parses the header, OpenWithSecret turns a
// passphrase or key file into the master secret, a header function builds a complete new header in
// a separate buffer, and CommitHeader writes it. OpenedImage carries the state from step to step,
// so the steps must run in that order. Helpers return kExitOk, which is zero, or a code that has
// already gone through Fail, and callers pass it on as it is. The functions at the end turn a
// parsed header into text or JSON and need no secret.
int HeaderFailure(HeaderStatus status, const std::string& image)
{
    Fault fault = HeaderFault(status, image);
    return Fail(fault.code, fault.text);
}

// Holds the image itself when it can. With online set, an image that is in use is reached through
// the host instead; without it, "in use" ends the verb like other failures. The version, slots and
// label in image->info may be used only after kExitOk.
int LoadHeader(const Globals& g, const std::string& imageArg, OpenedImage* image, HeldImage::Access access, bool online)
{
    std::string error;
    if (!AbsoluteImagePath(imageArg, &image->path, &error))
        return Fail(kExitFailure, error);
    if (int code = HoldImage(g, image->path, access, &image->held, &error)) {
        if (code != kExitInUse || !online)
            return Fail(code, error);
        // Must be set before ReadMountedHeader, which receives this structure.
        image->mounted.allowUserFolders = UserFoldersAllowed();
        if (int rc = ReadMountedHeader(g, image->path, &image->mounted, image->header, &image->size, &error))
            return Fail(rc, error);
    } else if (!ReadImageHeader(image->held, image->header, &image->size, &error)) {
        return Fail(kExitFailure, error);
    }
    HeaderStatus status = ReadHeaderInfo(image->header, &image->info);
    return status == HeaderStatus::Ok ? kExitOk : HeaderFailure(status, image->path);
}

// A caller that needs the secret again, to fill a slot or try a second open, passes its own buffer
// and secret. Otherwise both are locals here and end with the call, leaving just the master secret
// and the number of the opened slot in image.
int OpenWithSecret(const Globals& g, OpenedImage* image, const std::string& keyFile, PassphraseSource* source,
                   bool allowAbove, const OpenOptions& extra, SecretBuffer* buffer, SlotSecret* secret)
{
    if (!image->master.ok())
        return Fail(kExitFailure, NoSecretMemoryText());
    SecretBuffer own(kMaxKeyFile + 1);
    SlotSecret ownSecret{};
    OpenOptions options = extra;
    // Overwrites the cap in a local copy of extra. The caller's options stay as they were, so a
    // caller that opens again must set the cap itself.
    options.cap = UnlockCap(g, allowAbove);
    std::string error;
    int code = AskAndOpen(*source, keyFile, image->path, image->header, options, buffer ? buffer : &own,
                          secret ? secret : &ownSecret, image->Master(), &image->slot, &error);
    return code == kExitOk ? kExitOk : Fail(code, error);
}

// -1 means that no slot was named. Callers run this before they use the option as an index into
// info.slots, so a number outside 0 to kKeySlots - 1 never reaches the array.
int CheckSlotOption(int slot)
{
    if (slot == -1 || (slot >= 0 && slot < kKeySlots))
        return kExitOk;
    return Fail(kExitUsage, "--slot must be 0 to " + std::to_string(kKeySlots - 1) + ", not " + std::to_string(slot));
}

// The old header goes along with the new one on both routes. A nonzero mounted.letter selects the
// route through the host; otherwise the held file is written.
int CommitHeader(OpenedImage& image, const uint8_t* newHeader)
{
    std::string error;
    if (image.mounted.letter) {
        if (int rc = ReplaceMountedHeader(image.mounted, image.header, newHeader, &error))
            return Fail(rc, error);
    } else if (!ReplaceHeader(image.held, image.header, newHeader, &error)) {
        return Fail(kExitFailure, error);
    }
    // Done only after the write succeeded, so a failed commit leaves image.header at its former
    // content.
    std::memcpy(image.header, newHeader, kHeaderSize);
    return kExitOk;
}

namespace {

std::string SlotText(int slot) { return "key slot " + std::to_string(slot); }

// Joins the numbers with commas: empty slots 0 and 1 give "0, 1". A full header gives an empty
// string, which RunAddKey turns into the advice to remove a slot.
std::string EmptySlots(const HeaderInfo& info)
{
    std::string list;
    for (int i = 0; i < kKeySlots; ++i)
        if (info.slots[i].kind == SlotKind::Empty)
            list += (list.empty() ? "" : ", ") + std::to_string(i);
    return list;
}

}  // namespace

// Asks for two secrets: an existing one to get the master secret, then the one for the new slot.
// Version, slot and derivation options are checked first, so a bad option fails before anything is
// asked.
int RunAddKey(const Globals& g, const AddKeyOptions& o)
{
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Write, true))
        return rc;
    if (image.info.version != 2)
        return HeaderFailure(HeaderStatus::NeedsVersion2, image.path);
    if (int rc = CheckSlotOption(o.slot))
        return rc;
    // A named slot is never overwritten. With -1 this test is skipped and AddKeySlot reports its
    // choice through used.
    if (o.slot >= 0 && image.info.slots[o.slot].kind != SlotKind::Empty) {
        std::string empty = EmptySlots(image.info);
        return Fail(kExitInUse, SlotText(o.slot) + " of " + image.path + " is in use; " +
                                    (empty.empty() ? "remove a slot first" : "the empty ones are " + empty));
    }
    KdfParameters kdf;
    std::string error;
    if (!ResolveKdf(o.kdf, &kdf, &error))
        return Fail(kExitUsage, error);
    // When both options name the same passphrase file, one PassphraseSource serves both requests,
    // the existing passphrase first and the new one second. The other source then gets an empty
    // path and stays unused.
    bool shared = !o.existing.passphraseFile.empty() && o.existing.passphraseFile == o.fresh.passphraseFile;
    PassphraseSource existing(o.existing.passphraseFile);
    PassphraseSource fresh(shared ? std::string() : o.fresh.passphraseFile);
    if (int rc = OpenWithSecret(g, &image, o.existing.keyFile, &existing, o.kdf.allowAbove))
        return rc;
    // Separate from the buffer inside OpenWithSecret, and it has to live until AddKeySlot has run,
    // because secret is built on its contents.
    SecretBuffer buffer(kMaxKeyFile + 1);
    SlotSecret secret;
    if (!o.fresh.keyFile.empty()) {
        if (!ReadSlotSecret(o.fresh.keyFile, nullptr, "", false, &buffer, &secret, &error))
            return Fail(kExitFailure, error);
    } else {
        // The weakest slot sets the image's strength: a new passphrase meets the rule of create.
        long length = 0;
        if (int code = AskNewPassphrase(shared ? existing : fresh, "New passphrase: ", o.forcePassword, &buffer,
                                        &length, &error))
            return Fail(code, error);
        secret = {buffer.chars(), static_cast<size_t>(length), SlotKind::Passphrase};
    }
    uint8_t newHeader[kHeaderSize];
    int used = -1;
    // Builds the result in newHeader only; the image is unchanged until CommitHeader, so a failure
    // here needs no undoing.
    HeaderStatus status = AddKeySlot(image.header, *image.Master(), secret, kdf, o.slot, newHeader, &used);
    if (status != HeaderStatus::Ok)
        return HeaderFailure(status, image.path);
    if (int rc = CommitHeader(image, newHeader))
        return rc;
    std::printf("added key slot %d\n", used);
    return kExitOk;
}

// Without --slot, the slot to remove is known only after the secret has opened one. With --slot,
// it is known from the start, and the secret serves as proof that the image can still be opened
// afterwards.
int RunRemoveKey(const Globals& g, const RemoveKeyOptions& o)
{
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Write, true))
        return rc;
    if (image.info.version != 2)
        return HeaderFailure(HeaderStatus::NeedsVersion2, image.path);
    if (int rc = CheckSlotOption(o.slot))
        return rc;
    if (o.slot >= 0 && image.info.slots[o.slot].kind == SlotKind::Empty)
        return Fail(kExitNotFound, SlotText(o.slot) + " of " + image.path + " is empty");
    const bool last = image.info.usedSlots == 1;
    // Used at two points: before the prompt when the slot was named, and after it when the secret
    // had to find the slot.
    auto refuseLast = [&](int slot) {
        return Fail(kExitFailure, SlotText(slot) + " is the last key slot of " + image.path +
                                      ": without it nothing opens the image (use --force to remove it anyway)");
    };
    if (last && o.slot >= 0 && !o.force)
        return refuseLast(o.slot);
    // Without --slot the secret removes the slot it opens. With --slot it must open a slot that
    // stays; only the last slot is proven by its own secret.
    OpenOptions options;
    // Reached with a named slot only under --force. The only used slot is then also the only one
    // that can give the master secret.
    if (last)
        options.onlySlot = o.slot;
    PassphraseSource source(o.secret.passphraseFile);
    SecretBuffer buffer(kMaxKeyFile + 1);
    SlotSecret secret{};
    if (int rc = OpenWithSecret(g, &image, o.secret.keyFile, &source, o.allowAbove, options, &buffer, &secret))
        return rc;
    // image.slot was filled in by OpenWithSecret, so this choice cannot be made earlier.
    const int slot = o.slot >= 0 ? o.slot : image.slot;
    if (last && !o.force)
        return refuseLast(slot);
    // The secret opened the very slot that is to go, so it is tried again on the others. With
    // --slot 2 and a passphrase that opens slots 2 and 3, the first open may report 2; the second
    // skips 2, finds 3, and the removal goes on. If only slot 2 fits, the result is
    // WrongPassphrase and nothing is removed.
    if (o.slot >= 0 && !last && image.slot == o.slot) {
        options.skipSlot = o.slot;
        // OpenWithSecret set the cap on its own copy, so this direct call needs it again.
        options.cap = UnlockCap(g, o.allowAbove);
        int other = -1;
        HeaderStatus status = OpenMasterSecret(image.header, secret, options, image.Master(), &other);
        if (status == HeaderStatus::WrongPassphrase)
            return Fail(kExitBadSecret, "the " + std::string(o.secret.keyFile.empty() ? "passphrase" : "key file") +
                                            " given opens " + SlotText(o.slot) +
                                            " itself; give the secret of a slot that stays, or leave out --slot to "
                                            "remove the slot it opens");
        if (status != HeaderStatus::Ok)
            return HeaderFailure(status, image.path);
    }
    uint8_t newHeader[kHeaderSize];
    HeaderStatus status = RemoveKeySlot(image.header, *image.Master(), slot, newHeader);
    if (status != HeaderStatus::Ok)
        return HeaderFailure(status, image.path);
    if (int rc = CommitHeader(image, newHeader))
        return rc;
    std::printf("removed key slot %d\n", slot);
    return kExitOk;
}

// Leaves the online argument out, so an image that is in use is refused and not read through the
// host. Nothing is committed. With --slot, only that slot is tried; otherwise the output names the
// one that opened.
int RunTestPassphrase(const Globals& g, const TestSecretOptions& o)
{
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Read))
        return rc;
    if (int rc = CheckSlotOption(o.slot))
        return rc;
    OpenOptions options;
    options.onlySlot = o.slot;
    PassphraseSource source(o.secret.passphraseFile);
    if (int rc = OpenWithSecret(g, &image, o.secret.keyFile, &source, o.allowAbove, options))
        return rc;
    std::printf("key slot %d opens %s\n", image.slot, image.path.c_str());
    return kExitOk;
}

// Covers two jobs: turning a version-1 header into version 2, and giving a version-2 header in a
// regular file the second copy it lacks.
int RunUpgrade(const Globals& g, const UpgradeOptions& o)
{
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image))
        return rc;
    // A block device cannot grow by the 512 bytes of a second copy.
    struct stat st;
    // A failed fstat counts as not growable, so no second copy is then attempted.
    const bool growable = fstat(image.held.fd(), &st) == 0 && S_ISREG(st.st_mode);
    const bool hasCopy = HeaderHasCopy(image.header);
    // Version 2 is finished when it has its copy or can have none. Version 1 always goes on, as
    // does version 2 without a copy in a regular file.
    if (image.info.version == 2 && (hasCopy || !growable)) {
        std::fprintf(stderr, "veldractl: %s already has a version-2 header%s\n", image.path.c_str(),
                     hasCopy ? " and its second copy" : " (a block device holds no second copy)");
        return kExitOk;
    }
    // The version-1 derivation is kept unless options ask for another.
    KdfParameters kdf = image.info.kdf;
    std::string error;
    // Derivation options matter only for version 1; for version 2 they are not even resolved,
    // because adding a copy leaves the slots' derivation alone.
    if (image.info.version == 1 && KdfChosen(o.kdf) && !ResolveKdf(o.kdf, &kdf, &error))
        return Fail(kExitUsage, error);
    PassphraseSource source(o.passphraseFile);
    SecretBuffer buffer(kMaxKeyFile + 1);
    SlotSecret secret{};
    // The empty key file name means that a passphrase is asked for. The secret is kept because
    // UpgradeHeader needs it together with kdf, not just the master secret.
    if (int rc = OpenWithSecret(g, &image, "", &source, o.kdf.allowAbove, OpenOptions{}, &buffer, &secret))
        return rc;
    uint8_t newHeader[kHeaderSize];
    HeaderStatus status = image.info.version == 1 ? UpgradeHeader(image.header, *image.Master(), secret, kdf, newHeader)
                                                  : SetHeaderCopy(image.header, *image.Master(), true, newHeader);
    // Only a version-1 image gets here without being growable, since version 2 returned above. The
    // fresh header is then rewritten in place, as input and output at once, to have no second
    // copy.
    if (status == HeaderStatus::Ok && !growable)
        status = SetHeaderCopy(newHeader, *image.Master(), false, newHeader);
    if (status != HeaderStatus::Ok)
        return HeaderFailure(status, image.path);
    return CommitHeader(image, newHeader);
}

// The label is checked before the image is opened, so a bad one costs no prompt and takes no hold
// on the file.
int RunRelabel(const Globals& g, const RelabelOptions& o)
{
    if (std::string why; !ValidLabel(o.label, &why))
        return Fail(kExitUsage, why);
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Write, true))
        return rc;
    if (image.info.version != 2)
        return HeaderFailure(HeaderStatus::NeedsVersion2, image.path);
    PassphraseSource source(o.secret.passphraseFile);
    if (int rc = OpenWithSecret(g, &image, o.secret.keyFile, &source, o.allowAbove))
        return rc;
    uint8_t newHeader[kHeaderSize];
    HeaderStatus status = SetLabel(image.header, *image.Master(), o.label.c_str(), newHeader);
    if (status != HeaderStatus::Ok)
        return HeaderFailure(status, image.path);
    return CommitHeader(image, newHeader);
}

// Writes two hex digits for each byte, high half first: 0xa7 becomes "a7". Hyphens before bytes 4,
// 6, 8 and 10 give groups of 8, 4, 4 and 4 digits, followed by the rest.
std::string ImageIdText(const HeaderInfo& info)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < kImageIdSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[info.id[i] >> 4];
        text += digits[info.id[i] & 15];
    }
    return text;
}

// Reads the file directly, with no hold, no prompt and no message. False covers a file that cannot
// be opened, is too short, is not regular or has no version-2 header. id and label are then empty,
// while unlock keeps its old value.
bool ReadImageIdentity(const std::string& image, std::string* id, std::string* label, std::string* unlock)
{
    id->clear();
    label->clear();
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the S_ISREG test then turns away.
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    uint8_t header[kHeaderSize];
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, header, kHeaderSize, 0) == kHeaderSize;
    close(fd);
    HeaderInfo info;
    if (!ok || ReadHeaderInfo(header, &info) != HeaderStatus::Ok || info.version != 2)
        return false;
    *id = ImageIdText(info);
    *label = ShownLabel(info.label);
    if (unlock) {
        // Both kinds of slot present give "header", key files alone "key-file", and everything
        // else, including no used slot, "passphrase".
        bool passphrase = false, keyFile = false;
        for (const SlotInfo& s : info.slots) {
            passphrase = passphrase || s.kind == SlotKind::Passphrase;
            keyFile = keyFile || s.kind == SlotKind::KeyFile;
        }
        *unlock = passphrase && keyFile ? "header" : keyFile ? "key-file" : "passphrase";
    }
    return true;
}

void PrintKeyDetails(const HeaderInfo& info)
{
    if (info.version == 2) {
        std::printf("image id:       %s\n", ImageIdText(info).c_str());
        std::printf("label:          %s\n", ShownLabel(info.label).c_str());
        // The clear fields are read without a secret: anyone who can write the file may have
        // changed them.
        std::printf("header MAC:     not checked (test-passphrase checks it)\n");
        if (info.flags & kFlagReencrypting)
            std::printf("state:          re-encryption interrupted (run veldractl reencrypt --resume)\n");
    }
    // Version 1 has a single slot, so the loop stops after slot 0; version 2 lists the empty slots
    // too.
    for (int i = 0; i < kKeySlots; ++i) {
        const SlotInfo& s = info.slots[i];
        if (s.kind == SlotKind::Empty)
            std::printf("key slot %d:     empty\n", i);
        else
            std::printf("key slot %d:     %s, Argon2id, %u passes, %u KiB, %u lane%s\n", i, SlotKindName(s.kind),
                        s.kdf.opsLimit, s.kdf.memLimitKiB, s.kdf.parallelism, s.kdf.parallelism == 1 ? "" : "s");
        if (info.version == 1)
            break;
    }
}

// The JSON counterpart of PrintKeyDetails. mac_checked is always false because no secret is at
// hand here.
void AddKeyDetails(const HeaderInfo& info, nlohmann::json* out)
{
    if (info.version == 2) {
        (*out)["id"] = ImageIdText(info);
        (*out)["label"] = ShownLabel(info.label);
        (*out)["mac_checked"] = false;
        (*out)["reencrypting"] = (info.flags & kFlagReencrypting) != 0;
    }
    nlohmann::json slots = nlohmann::json::array();
    for (int i = 0; i < (info.version == 1 ? 1 : kKeySlots); ++i) {
        const SlotInfo& s = info.slots[i];
        nlohmann::json slot = {{"slot", i}, {"kind", SlotKindName(s.kind)}};
        // An empty slot carries only its number and kind, so readers must not expect the
        // derivation fields in every entry.
        if (s.kind != SlotKind::Empty) {
            slot["passes"] = s.kdf.opsLimit;
            slot["memory_kib"] = s.kdf.memLimitKiB;
            slot["parallelism"] = s.kdf.parallelism;
        }
        slots.push_back(slot);
    }
    (*out)["slots"] = slots;
}

}  // namespace veldractl
