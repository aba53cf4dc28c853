// The verbs that work on an image file: create, passwd, header-backup, header-restore, info.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/device_calls.h"
#include "host/host_connect.h"
#include "host/image_device.h"
#include "host/image_guard.h"
#include "host/mount_ops.h"
#include "host/mounted_image.h"
#include "image/image_file.h"
#include "image/image_path.h"
#include "image_format/header_copy.h"
#include "image_format/image_header.h"
#include "image_format/image_layout.h"
#include "image_format/reencrypt_journal.h"
#include "prompts/label_text.h"
#include "prompts/messages.h"
#include "prompts/passphrase.h"
#include "prompts/progress.h"
#include "prompts/unlock_prompt.h"
#include "socket_path.h"
#include "verbs/cipher_names.h"
#include "verbs/commands.h"
#include "verbs/exit_codes.h"
#include "verbs/key_options.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

// Writes every volume sector as zeros through a disk of the image, so the image holds their
// encrypted form. Returns an exit code; on a full file system, kExitNoSpace.
int Fill(const Globals& g, const CreateOptions& o, const std::string& image, const std::u16string& dos,
         int64_t imageSize, int32_t algorithm, uint32_t dataOffset, ImageSecrets* secrets)
{
    UserClient client;
    std::string error;
    int code = kExitFailure;
    if (!ConnectHost(g.socketPath, g.autostart, &client, &error, &code))
        return Fail(code, "--fill: " + error);
    char letter = FreeLetter(client, &error);
    MountPlan plan{
        letter, image, dos, imageSize, algorithm, CipherKeyLength(algorithm), secrets->keyMaterial, secrets->whitening,
        false};
    plan.dataOffset = dataOffset;
    plan.allowSwapSecrets = g.allowSwapSecrets;
    if (!letter || !MountImage(client, plan, &error)) {
        UcDisconnect(client);
        return Fail("--fill: " + error);
    }
    UcHandle disk = 0;
    NTSTATUS status = OpenDisk(client, letter, &disk);
    const int64_t volume = imageSize - static_cast<int64_t>(dataOffset);
    constexpr uint32_t kChunk = 1u << 20;
    std::vector<uint8_t> zeros(kChunk, 0);
    ProgressStyle style = ProgressStyle::Auto;
    ParseProgressStyle(o.progress, &style);
    ProgressReporter progress("filling", volume, style);
    int64_t done = 0;
    while (NT_SUCCESS(status) && done < volume) {
        uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kChunk, volume - done));
        ULONG written = 0;
        status = UcWrite(client, disk, zeros.data(), n, done, &written);
        if (NT_SUCCESS(status) && written != n)
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
            done += n;
        progress.Update(done);
    }
    progress.Finish(NT_SUCCESS(status));
    if (disk)
        UcClose(client, disk);
    std::string unmountError;
    bool unmounted = UnmountLetter(client, letter, &unmountError);
    UcDisconnect(client);
    if (status == STATUS_DISK_FULL)
        return Fail(kExitNoSpace, NoSpaceText(image));
    if (!NT_SUCCESS(status))
        return Fail("--fill: writing through the disk failed: " + StatusWords(status));
    if (!unmounted)
        return Fail("--fill: " + unmountError);
    return kExitOk;
}

// Resolves the image path, holds the image (held_image.h; for writing when use is Finish) and
// reads its header and its clear fields. Returns an exit code, with a message on failure. A
// journal left alone is reported on standard error by a read-only verb; a writing verb refuses
// to change a header beside a journal it does not trust.
// With mounted, an image the host at the socket serves is read through that host instead.
int LoadImageHeader(const Globals& g, const std::string& imageArg, HeldImage* held, std::string* image,
                    uint8_t header[kHeaderSize], HeaderInfo* info, int64_t* size, std::string* error,
                    JournalUse use = JournalUse::Finish, MountedImage* mounted = nullptr)
{
    if (!AbsoluteImagePath(imageArg, image, error))
        return kExitFailure;
    auto access = use == JournalUse::Finish ? HeldImage::Access::Write : HeldImage::Access::Read;
    std::string notice;
    if (int code = HoldImage(g, *image, access, held, error)) {
        if (code != kExitInUse || !mounted)
            return code;
        mounted->allowUserFolders = UserFoldersAllowed();
        if (int rc = ReadMountedHeader(g, *image, mounted, header, size, error))
            return rc;
    } else if (!ReadImageHeader(*held, header, size, error, use, &notice)) {
        return kExitFailure;
    }
    if (!notice.empty() && use == JournalUse::Finish) {
        *error = notice;
        return kExitFailure;
    }
    if (!notice.empty())
        std::fprintf(stderr, "veldractl: note: %s\n", notice.c_str());
    Fault fault = HeaderFault(ReadHeaderInfo(header, info), *image);
    *error = fault.text;
    return fault.code;
}

}  // namespace

int RunCreate(const Globals& g, const CreateOptions& o)
{
    int32_t algorithm;
    if (!CipherFromName(o.cipher.c_str(), &algorithm))
        return Fail(kExitUsage, "unknown cipher '" + o.cipher + "'; choose " + CipherChoices());
    if (std::string refusal = InsecureCipherRefusal(algorithm, o.insecureCipher); !refusal.empty())
        return Fail(kExitUsage, refusal);
    if (o.integrity && !SealedAlgorithmOf(algorithm, &algorithm))
        return Fail(kExitUsage, "--integrity needs --cipher aes-xts or twofish-xts");
    const bool sealed = CipherIsSealed(algorithm);
    // On a block device the volume is the whole device after the header area.
    const bool device = IsBlockDevice(o.image);
    if (sealed && device)
        return Fail(kExitUsage, "--integrity makes image files only, not block devices");
    uint32_t dataOffset = NewImageDataOffset(algorithm);
    std::string sizeError;
    int64_t volume = -1;
    if (device) {
        volume = DeviceVolumeBytes(o.image, &sizeError);
        if (volume < 0)
            return Fail(ExitCodeOfErrno(errno), sizeError);
        volume -= static_cast<int64_t>(dataOffset - kHeaderSize);
        if (volume < static_cast<int64_t>(kHeaderSize))
            return Fail(kExitUsage, o.image + " is too small for a volume");
        if (!o.size.empty() && ParseSize(o.size) != volume)
            return Fail(kExitUsage, "the volume of a block device is all of it after the header, " +
                                        std::to_string(volume) + " bytes for " + o.image + ": leave out --size");
    } else if (o.size.empty()) {
        return Fail(kExitUsage, "--size is required (on a block device the volume is the whole device)");
    } else {
        volume = ParseVolumeSize(o.size, &sizeError);
        if (volume < 0)
            return Fail(kExitUsage, sizeError);
    }
    if (sealed) {
        // The tag area before the volume: 48 bytes for each sector, in 4 KiB blocks.
        dataOffset = SealedImageDataOffset(volume);
        if (dataOffset == 0)
            return Fail(kExitUsage, "--integrity volumes are at most 43 GiB");
    }
    std::string image, error;
    std::u16string dos;
    if (!AbsoluteImagePath(o.image, &image, &error) || !ExecutiveImagePath(image, &dos, &error))
        return Fail(error);
    if (device && !o.force)
        return Fail(image + " is a block device: create writes the header over its first 512 bytes and the volume "
                            "over the rest, so that what it holds is lost (use --force to do so)");
    // The folder of an image file is held from here: the file is made in this folder whatever
    // happens to its path during the prompt, and root hears before the prompt that the folder is
    // refused. A block device is written by its node, opened exclusively.
    HeldFolder folder;
    if (!device && !folder.Open(image, true, &error))
        return Fail(ExitCodeOfErrno(folder.failure()), error);
    if (!device && !o.force && access(image.c_str(), F_OK) == 0)
        return Fail(image + " exists (use --force to replace it)");
    if (device) {
        int fd = OpenDeviceExclusively(image, &error);
        if (fd < 0)
            return Fail(error);
        close(fd);  // opened again to write the header, once the secret is known
    }
    if (std::string busy = ImageInUse(g, image); !busy.empty())
        return Fail(kExitInUse, busy);

    KdfParameters kdf;
    if (!ResolveKdf(o.kdf, &kdf, &error))
        return Fail(kExitUsage, error);
    if (std::string why; !ValidLabel(o.label, &why))
        return Fail(kExitUsage, why);
    if (!o.keyFile.empty() && !o.passphraseFile.empty())
        return Fail(kExitUsage, "--key-file and --passphrase-file exclude each other");

    PassphraseSource source(o.passphraseFile);
    SecretBuffer secretBuffer(kMaxKeyFile + 1);
    SlotSecret secret{};
    if (!o.keyFile.empty()) {
        if (!ReadSlotSecret(o.keyFile, &source, "", false, &secretBuffer, &secret, &error))
            return Fail(error);
    } else {
        long length = 0;
        if (int code = AskNewPassphrase(source, PassphrasePrompt(image, "New passphrase").c_str(), o.forcePassword,
                                        &secretBuffer, &length, &error))
            return Fail(code, error);
        secret = {secretBuffer.chars(), static_cast<size_t>(length), SlotKind::Passphrase};
    }
    SecretBuffer secrets(sizeof(ImageSecrets)), master(sizeof(MasterSecret));
    if (!secrets.ok() || !master.ok())
        return Fail(NoSecretMemoryText());
    uint8_t header[kHeaderSize];
    HeaderStatus hs = CreateImageHeader(secret, algorithm, kdf, o.label.c_str(), header, master.as<MasterSecret>(),
                                        dataOffset, !device);
    if (hs != HeaderStatus::Ok)
        return Fail(std::string("cannot make the header: ") + HeaderStatusText(hs));
    DeriveImageSecrets(*master.as<MasterSecret>(), secrets.as<ImageSecrets>());
    if (device ? !WriteHeaderToDevice(image, header, &error)
               : !CreateImageFile(folder, header, volume, o.force, &error, dataOffset))
        return Fail(error);
    // A sealed sector never written has no tag and would read as an error: all are written.
    if (!o.fill && !sealed)
        return kExitOk;
    int code = Fill(g, o, image, dos, volume + static_cast<int64_t>(dataOffset), algorithm, dataOffset,
                    secrets.as<ImageSecrets>());
    // A half-filled image is of no use: take back what this verb made.
    if (code != kExitOk && !device && unlink(image.c_str()) == 0)
        std::fprintf(stderr, "veldractl: removed the incomplete %s\n", image.c_str());
    return code;
}

int RunPasswd(const Globals& g, const PasswdOptions& o)
{
    std::string image, error;
    HeldImage held;
    uint8_t header[kHeaderSize];
    HeaderInfo info;
    int64_t size;
    MountedImage mounted;
    if (int code =
            LoadImageHeader(g, o.image, &held, &image, header, &info, &size, &error, JournalUse::Finish, &mounted))
        return Fail(code, error);
    KdfParameters kdf;
    if (!ResolveKdf(o.kdf, &kdf, &error, info.version == 1 ? 1 : kKdfMaxParallelism))
        return Fail(kExitUsage, error);
    PassphraseSource oldSource(o.passphraseFile);
    bool shared = !o.passphraseFile.empty() && o.passphraseFile == o.newPassphraseFile;
    PassphraseSource newSource(shared ? std::string() : o.newPassphraseFile);
    PassphraseSource& next = shared ? oldSource : newSource;
    SecretBuffer oldPass(kMaxPassphrase + 1), newPass(kMaxPassphrase + 1);
    SecretBuffer secrets(sizeof(ImageSecrets));
    if (!secrets.ok())
        return Fail(NoSecretMemoryText());
    // The old passphrase is checked before the new one is asked for.
    long oldLength = 0, newLength = 0;
    if (int code = AskAndUnlock(oldSource, image, header, &oldPass, &oldLength, secrets.as<ImageSecrets>(), &error))
        return Fail(code, error);
    if (int code = AskNewPassphrase(next, "New passphrase: ", o.forcePassword, &newPass, &newLength, &error))
        return Fail(code, error);
    uint8_t newHeader[kHeaderSize];
    if (Fault fault = HeaderFault(RewrapHeader(header, oldPass.chars(), static_cast<size_t>(oldLength), newPass.chars(),
                                               static_cast<size_t>(newLength), kdf, newHeader),
                                  image))
        return Fail(fault.code, fault.text);
    if (mounted.letter) {
        if (int code = ReplaceMountedHeader(mounted, header, newHeader, &error))
            return Fail(code, error);
    } else if (!ReplaceHeader(held, header, newHeader, &error)) {
        return Fail(error);
    }
    return kExitOk;
}

int RunHeaderBackup(const std::string& imageArg, const std::string& file, bool force)
{
    std::string image, error;
    HeldImage held;
    uint8_t header[kHeaderSize];
    HeaderInfo info;
    int64_t size;
    if (int code =
            LoadImageHeader(Globals{}, imageArg, &held, &image, header, &info, &size, &error, JournalUse::Report))
        return Fail(code, error);
    return WriteHeaderFile(file, header, force, &error) ? 0 : Fail(error);
}

namespace {

// A header in a few words, for the question before it is overwritten: "version 2, aes, image ID
// ..., label "...", 2 key slots", or what is wrong with it.
std::string DescribeHeader(const uint8_t header[kHeaderSize])
{
    HeaderInfo info;
    if (HeaderStatus status = ReadHeaderInfo(header, &info); status != HeaderStatus::Ok)
        return std::string("a header that cannot be read: ") + HeaderStatusText(status);
    std::string text = "version " + std::to_string(info.version) + ", " + CipherName(info.algorithm);
    if (info.version >= 2)
        text += ", image ID " + ImageIdText(info) + ", label \"" + ShownLabel(info.label) + "\", " +
                std::to_string(info.usedSlots) + " key slot" + (info.usedSlots == 1 ? "" : "s");
    return text;
}

}  // namespace

int RunHeaderRestore(const Globals& g, const RestoreOptions& o)
{
    std::string image, error;
    if (!AbsoluteImagePath(o.image, &image, &error))
        return Fail(error);
    uint8_t backup[kHeaderSize], current[kHeaderSize];
    if (Fault fault = ImageFileFault(o.backup, false))
        return Fail(fault.code, fault.text);
    if (!ReadHeaderFile(o.backup, backup, &error))
        return Fail(error);
    HeaderInfo theirs;
    if (Fault fault = HeaderFault(ReadHeaderInfo(backup, &theirs), o.backup))
        return Fail(fault.code, fault.text);
    if (theirs.version >= 2 && (theirs.flags & kFlagReencrypting))
        return Fail(o.backup + " was taken during a re-encryption; it cannot be restored");
    HeldImage held;
    if (int code = HoldImage(g, image, HeldImage::Access::Write, &held, &error))
        return Fail(code, error);
    int64_t size;
    std::string notice;
    if (!ReadImageHeader(held, current, &size, &error, JournalUse::Finish, &notice))
        return Fail(error);
    if (!notice.empty())
        return Fail(notice);
    // The volume is half under the old key and half under the new one: only the resume may
    // write the header.
    HeaderInfo mine{};
    bool mineRead = ReadHeaderInfo(current, &mine) == HeaderStatus::Ok;
    struct stat st;
    if (held.folder().StatEntry(kReencryptJournalSuffix, &st) || (mineRead && (mine.flags & kFlagReencrypting)))
        return Fail(kExitInUse, image + " is being re-encrypted; finish it with veldractl reencrypt --resume " + image +
                                    " before restoring a header");
    if (mineRead && mine.version >= 2 && theirs.version < 2 && !o.force)
        return Fail(o.backup + " is a version-1 header: restoring it would turn the version-2 header of " + image +
                    " back into version 1 (--force writes it anyway)");

    // Opening the backup checks its seal and MAC: nothing unauthenticated is written.
    PassphraseSource source(o.passphraseFile);
    SecretBuffer secretBuffer(kMaxKeyFile + 1), master(sizeof(MasterSecret));
    if (!master.ok())
        return Fail(NoSecretMemoryText());
    SlotSecret secret{};
    OpenOptions options;
    options.cap = UnlockCap(g, false);
    int slot = 0;
    if (int code = AskAndOpen(source, o.keyFile, o.backup, backup, options, &secretBuffer, &secret,
                              master.as<MasterSecret>(), &slot, &error))
        return Fail(code, error);
    std::string reason;
    BackupFit fit = FitOfBackup(backup, current, secret, *master.as<MasterSecret>(), options, &reason);
    if (fit == BackupFit::OtherKey)
        return Fail(o.backup + " does not belong to " + image + ": " + reason + "; nothing was written");
    if (fit == BackupFit::Unknown && !o.force)
        return Fail(o.backup + " is not shown to belong to " + image + ": " + reason + " (--force writes it anyway)");
    if (!o.yes && !ConfirmOnTerminal("Replace the header of " + image + " (" + DescribeHeader(current) + ") with " +
                                         o.backup + " (" + DescribeHeader(backup) + ")?",
                                     &error))
        return Fail(error);
    // The partition type belongs to the volume, not to the backup.
    uint8_t restored[kHeaderSize];
    std::memcpy(restored, backup, kHeaderSize);
    std::memcpy(restored + kPartitionTypeOffset, current + kPartitionTypeOffset, 4);
    return ReplaceHeader(held, current, restored, &error) ? 0 : Fail(error);
}

int RunInfo(const std::string& imageArg, bool json)
{
    std::string image, error;
    HeldImage held;
    uint8_t header[kHeaderSize];
    HeaderInfo info;
    int64_t size;
    if (int code =
            LoadImageHeader(Globals{}, imageArg, &held, &image, header, &info, &size, &error, JournalUse::Report))
        return Fail(code, error);
    const int64_t volume = size - static_cast<int64_t>(info.dataOffset);
    const bool copy = HeaderHasCopy(header);
    size += copy ? kHeaderCopyArea : 0;  // the zero sector and the second copy after the volume
    if (json) {
        nlohmann::json out = {
            {"image", image},
            {"header_version", info.version},
            {"cipher", CipherName(info.algorithm)},
            {"algorithm", info.algorithm},
            {"kdf", {{"name", "argon2id"}, {"passes", info.kdf.opsLimit}, {"memory_kib", info.kdf.memLimitKiB}}},
            {"partition_type", info.partitionType},
            {"image_size", size},
            {"volume_offset", info.dataOffset},
            {"volume_size", volume},
            {"header_copy", copy},
        };
        AddKeyDetails(info, &out);
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    std::printf("image:          %s\n", image.c_str());
    std::printf("header version: %u\n", info.version);
    std::printf("cipher:         %s (algorithm %d)\n", CipherName(info.algorithm), info.algorithm);
    PrintKeyDetails(info);
    std::printf("partition type: 0x%02X\n", info.partitionType);
    std::printf("image size:     %" PRId64 " bytes\n", size);
    std::printf("volume offset:  %u bytes\n", info.dataOffset);
    std::printf("volume size:    %" PRId64 " bytes\n", volume);
    std::printf("header copies:  %s\n", copy ? "2 (offset 0 and the last 512 bytes)" : "1 (offset 0)");
    return kExitOk;
}

}  // namespace veldractl
