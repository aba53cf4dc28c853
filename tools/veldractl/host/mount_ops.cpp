#include "host/mount_ops.h"

#include "host/device_calls.h"
#include "image/image_path.h"
#include "prompts/messages.h"
#include "short_sleep.h"
#include "veldra_disk/protocol.h"
#include "verbs/cipher_names.h"
#include "verbs/exit_codes.h"

namespace veldractl {
namespace {

// Closes what it holds when the operation ends, whichever way it ends.
struct Handles {
    const UserClient& client;
    UcHandle control = 0;
    UcHandle crypto = 0;
    UcHandle disk = 0;
    ~Handles()
    {
        if (disk)
            UcClose(client, disk);
        if (crypto)
            UcClose(client, crypto);
        if (control)
            UcClose(client, control);
    }
};

std::string Letter(char letter) { return std::string(1, letter) + ":"; }

bool OpenControl(Handles* h, std::string* error)
{
    NTSTATUS status = OpenDiskControl(h->client, kControlRetryMs, &h->control);
    if (!NT_SUCCESS(status)) {
        h->control = 0;
        *error = ControlOpenText(status);
        return false;
    }
    return true;
}

bool OpenCrypto(Handles* h, std::string* error)
{
    NTSTATUS status = OpenCryptoService(h->client, &h->crypto);
    if (!NT_SUCCESS(status)) {
        h->crypto = 0;
        *error = "cannot open the crypto service: " + StatusWords(status);
        return false;
    }
    return true;
}

// The worker opens the image before it serves the first request, so the answer to one read
// tells whether the image opened.
NTSTATUS FirstRead(const UserClient& client, char letter)
{
    UcHandle disk = 0;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (int attempt = 0; attempt < 50 && status == STATUS_OBJECT_NAME_NOT_FOUND; ++attempt) {
        status = OpenDisk(client, letter, &disk);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            tools_common::SleepMs(20);
    }
    if (!NT_SUCCESS(status))
        return status;
    uint8_t sector[512];
    ULONG transferred = 0;
    status = UcRead(client, disk, sector, sizeof sector, 0, &transferred);
    UcClose(client, disk);
    // A sealed sector that fails its check was read from an open image.
    if (status == STATUS_DATA_CHECKSUM_ERROR)
        return STATUS_SUCCESS;
    if (NT_SUCCESS(status) && transferred != sizeof sector)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

}  // namespace

bool HostKeepsKeysOffSwap(const UserClient& client, bool allow, std::string* error)
{
    HostProcessInfo info{};
    if (allow || !NT_SUCCESS(QueryHostProcess(client, &info)) || info.memoryLocked)
        return true;
    *error = "the host's memory is not locked, so keys could reach swap: give it an unlimited RLIMIT_MEMLOCK "
             "(LimitMEMLOCK=infinity in its unit, ulimit -l unlimited before it starts), or pass "
             "--allow-swap-secrets";
    return false;
}

bool DiskMayDiscard(const MountPlan& plan, std::string* why)
{
    // A read-only disk takes no trim, as it takes no write.
    if (plan.readOnly) {
        *why = "--allow-discards and --read-only exclude each other: a read-only disk changes nothing";
        return false;
    }
    // A sealed sector is its ciphertext and its tags; a hole in place of the ciphertext would
    // read as a tampered sector.
    if (CipherIsSealed(plan.algorithm)) {
        *why = "--allow-discards is refused for an image with --integrity: a discarded sector would fail its check";
        return false;
    }
    return true;
}

bool MountImage(const UserClient& client, const MountPlan& plan, std::string* error, int* code)
{
    int ignored = 0;
    int& exitCode = code ? *code : ignored;
    exitCode = kExitFailure;
    if (!UsableLetter(plan.letter)) {
        exitCode = kExitUsage;
        *error = BadLetterText(std::string(1, plan.letter));
        return false;
    }
    if (plan.allowDiscards && !DiskMayDiscard(plan, error)) {
        exitCode = kExitUsage;
        return false;
    }
    Handles h{client};
    if (!OpenControl(&h, error))
        return false;
    uint32_t mask = 0;
    if (NTSTATUS s = LetterMask(client, h.control, &mask); !NT_SUCCESS(s)) {
        *error = DriverSilentText(s);
        return false;
    }
    if (mask & (1u << (plan.letter - 'A'))) {
        exitCode = kExitInUse;
        *error = LetterInUseText(plan.letter);
        return false;
    }
    // One image, one disk: a second disk of it would keep a second view of the same sectors.
    for (char other = 'A'; other <= 'Z'; ++other) {
        bool same = false;
        if ((mask & (1u << (other - 'A'))) && NT_SUCCESS(CheckImage(client, h.control, other, plan.dosPath, &same)) &&
            same) {
            exitCode = kExitInUse;
            *error = ImageMountedText(plan.image, other);
            return false;
        }
    }
    if (!HostKeepsKeysOffSwap(client, plan.allowSwapSecrets, error) || !OpenCrypto(&h, error))
        return false;
    uint32_t keyHandle = 0;
    NTSTATUS status = CreateKey(client, h.crypto, plan.algorithm, plan.keyLength, plan.key, plan.whitening, &keyHandle);
    if (!NT_SUCCESS(status)) {
        *error = "the crypto service refused the key: " + StatusWords(status);
        return false;
    }
    // A tweaked key needs the full number of each transfer's first sector.
    status = CreateDisk(client, h.control, plan.letter, plan.dosPath, plan.imageSize, keyHandle,
                        (plan.cachedImage ? veldra::kCreateOptionCachedImage : 0) |
                            (plan.readOnly ? veldra::kCreateOptionReadOnly : 0) |
                            (plan.allowDiscards ? veldra::kCreateOptionAllowDiscards : 0) |
                            (CipherIsTweaked(plan.algorithm) ? veldra::kCreateOptionFullSectorNumbers : 0) |
                            (CipherIsSealed(plan.algorithm) ? veldra::kCreateOptionIntegrity : 0),
                        plan.dataOffset);
    if (!NT_SUCCESS(status)) {
        FreeKey(client, h.crypto, keyHandle);
        // The host holds an exclusive lock on every image it serves.
        if (status == STATUS_SHARING_VIOLATION) {
            exitCode = kExitInUse;
            *error = ImageMountedText(plan.image, 0);
        } else {
            *error = "the disk driver refused to create " + Letter(plan.letter) + ": " + StatusWords(status);
        }
        return false;
    }
    status = FirstRead(client, plan.letter);
    if (!NT_SUCCESS(status)) {
        // Deleting the disk makes the host free its key.
        RemoveLetter(client, h.control, plan.letter);
        DeleteDisk(client, h.control, plan.letter);
        Fault fault = ImageOpenFault(plan.image, plan.readOnly);
        exitCode = fault.code;
        *error = fault.text;
        return false;
    }
    exitCode = kExitOk;
    return true;
}

bool UnmountLetter(const UserClient& client, char letter, std::string* error, UnmountReport* report)
{
    UnmountReport none;
    UnmountReport& r = report ? *report : none;
    if (!UsableLetter(letter)) {
        *error = BadLetterText(std::string(1, letter));
        return false;
    }
    Handles h{client};
    if (!OpenControl(&h, error))
        return false;
    uint32_t mask = 0;
    LetterMask(client, h.control, &mask);
    bool linked = mask & (1u << (letter - 'A'));
    // Asked under the same hold of the control device that then removes the disk, so no tool
    // of this host mounts or unmounts in between.
    if (linked && NT_SUCCESS(OpenCount(client, h.control, letter, &r.opens)) && r.opens > 0) {
        QueryNbdUse(client, letter, &r.nbd);
        if (r.refuseOpen) {
            r.inUse = true;
            *error = DiskInUseText(letter, r.opens, r.nbd.clients, r.nbd.handles);
            return false;
        }
    }
    // What the disk holds in the host's page cache is made durable before the disk goes; a
    // failing flush keeps the disk mounted unless the unmount is forced. (A disk that cannot be
    // opened for writing has nothing of its own to flush.)
    UcHandle disk = 0;
    if (linked && NT_SUCCESS(OpenDisk(client, letter, &disk))) {
        NTSTATUS flushed = UcFlush(client, disk);
        UcClose(client, disk);
        if (!NT_SUCCESS(flushed) && r.refuseOpen) {
            *error = "cannot flush " + Letter(letter) + " to its image: " + StatusWords(flushed) +
                     "; nothing was unmounted (--force unmounts anyway, and what was not flushed may be lost)";
            return false;
        }
    }
    NTSTATUS removed = linked ? RemoveLetter(client, h.control, letter) : STATUS_SUCCESS;
    if (!NT_SUCCESS(removed)) {
        *error = "cannot remove " + Letter(letter) + ": " + StatusWords(removed);
        return false;
    }
    // Also takes down a disk whose letter an interrupted unmount already removed.
    NTSTATUS deleted = DeleteDisk(client, h.control, letter);
    if (!linked && !NT_SUCCESS(deleted)) {
        r.notMounted = true;
        *error = NotMountedText(letter);
        return false;
    }
    if (!NT_SUCCESS(deleted)) {
        *error = "cannot delete the disk of " + Letter(letter) + ": " + StatusWords(deleted);
        return false;
    }
    HostRelease release;
    NTSTATUS asked = QueryKeyRelease(client, letter, &release);
    if (!NT_SUCCESS(asked)) {
        *error = "the disk of " + Letter(letter) +
                 " is deleted, but the host does not say whether its key is freed: " + StatusWords(asked);
        return false;
    }
    switch (release.state) {
    case kReleaseFreed:
    case kReleaseNoKey:
        return true;
    case kReleaseFailed:
        *error = "the disk of " + Letter(letter) +
                 " is deleted, but its key could not be freed: " + StatusWords(release.status) +
                 "; it stays in the host until the host stops";
        return false;
    default:
        *error = "the disk of " + Letter(letter) +
                 " is deleted, but the host knew no key for it; a key made for it stays in the host until the host "
                 "stops";
        return false;
    }
}

bool ListMounts(const UserClient& client, std::vector<MountedDisk>* disks, std::string* error)
{
    disks->clear();
    Handles h{client};
    if (!OpenControl(&h, error))
        return false;
    uint32_t mask = 0;
    if (NTSTATUS s = LetterMask(client, h.control, &mask); !NT_SUCCESS(s)) {
        *error = DriverSilentText(s);
        return false;
    }
    std::vector<HostMount> known;
    QueryHostMounts(client, &known);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!(mask & (1u << (letter - 'A'))))
            continue;
        MountedDisk d{letter, false, {}};
        for (const HostMount& m : known)
            if (m.letter == letter)
                d = MountedDisk{letter, true, m};
        disks->push_back(d);
    }
    return true;
}

int CheckMount(const UserClient& client, char letter, const std::u16string& dosPath, std::string* error)
{
    Handles h{client};
    if (!OpenControl(&h, error))
        return -1;
    uint32_t mask = 0;
    if (NTSTATUS s = LetterMask(client, h.control, &mask); !NT_SUCCESS(s)) {
        *error = DriverSilentText(s);
        return -1;
    }
    // The driver's check answers for a disk without a letter too, so the letter must be in use.
    if (!UsableLetter(letter) || !(mask & (1u << (letter - 'A'))))
        return 1;
    bool same = false;
    if (NTSTATUS s = CheckImage(client, h.control, letter, dosPath, &same); !NT_SUCCESS(s)) {
        *error = DriverSilentText(s);
        return -1;
    }
    return same ? 0 : 1;
}

char FreeLetter(const UserClient& client, std::string* error)
{
    Handles h{client};
    if (!OpenControl(&h, error))
        return 0;
    uint32_t mask = 0;
    if (NTSTATUS s = LetterMask(client, h.control, &mask); !NT_SUCCESS(s)) {
        *error = DriverSilentText(s);
        return 0;
    }
    for (char letter = 'D'; letter <= 'Y'; ++letter)
        if (!(mask & (1u << (letter - 'A'))))
            return letter;
    *error = "every letter is in use";
    return 0;
}

}  // namespace veldractl
