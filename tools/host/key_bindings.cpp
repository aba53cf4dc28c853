/*
 * Follows keys and disks through the calls the server carries, and frees keys that have lost their
 * disk or their connection. A key starts in the unbound list, tagged with its connection; a
 * successful create moves it into the letter's slot, and a delete, the connection's end or the
 * shutdown frees it. The image lock runs alongside: Before opens and locks the image and stages
 * the descriptor, and After hands it to the disk or closes it, so a create needs both calls. The
 * shared state is g_table with its one mutex, which After and Ended hold while they call the
 * helpers.
 */
#include "key_bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "drive_letter.h"
#include "driver_requests.h"
#include "host_log.h"
#include "image_format/image_lock.h"
#include "korrin/protocol.h"
#include "nbd_tags.h"
#include "take_down.h"
#include "veldra_disk/protocol.h"

namespace veldrahost {
namespace {

using tools_common::HostMountEntry;
using tools_common::HostRelease;

// A key made over a connection and not yet given to a disk.
struct Unbound {
    // Ended compares this number to find the keys that go with a connection.
    uint64_t connection;
    uint32_t key;
    int32_t algorithm;
    // True when the request's KeyLength was kKeyBytes; carried over to the disk for VisibleMounts.
    bool raw;
};

// One drive letter's slot. The defaults are the empty slot, and assigning Disk{} restores them;
// there is no destructor, so lockFd must be closed before a slot is overwritten, or the descriptor
// leaks.
struct Disk {
    bool used = false;
    uint32_t key = 0;  // 0 once the key was freed under the disk
    int32_t algorithm = 0;
    bool raw = false;
    uint32_t uid = 0;
    std::string image;
    uint32_t options = 0;
    uint32_t dataOffset = veldra::kImageHeaderBytes;
    // -1 when the host could not open the image itself; HeldImageOfDisk then answers NoDisk
    // although the disk is in use.
    int lockFd = -1;
};

// The arrays are indexed by Slot's number, 0 for A to 25 for Z. The mutex is not recursive, so
// helpers that run under it must not take it again.
struct Table {
    std::mutex lock;
    UserClient local{};
    UcHandle crypto = 0;
    std::vector<Unbound> unbound;
    Disk disks[26];
    int staged[26];  // the lock taken before a create, until its answer
    HostRelease released[26];
    // Not set in the constructor: g_table has static storage, so these begin at 0, root's uid.
    uint32_t releasedUid[26];
    Table()
    {
        // 0 is a valid descriptor, so an empty entry has to be -1; left at zero, CloseLock would
        // close descriptor 0.
        for (int& fd : staged)
            fd = -1;
        for (HostRelease& r : released)
            r = {tools_common::kReleaseNone, 0};
    }
};

Table g_table;

// The host path (UTF-8) of an executive name "Z:\..." (Z: is the host's root); empty for any
// other name.
std::string HostImagePath(const std::u16string& dosPath)
{
    if (dosPath.size() < 3 || (dosPath[0] != u'Z' && dosPath[0] != u'z') || dosPath[1] != u':' || dosPath[2] != u'\\')
        return "";
    std::string out;
    // Starts at the backslash after the colon, which becomes the leading slash: Z:\img\a.bin gives
    // /img/a.bin.
    for (size_t i = 2; i < dosPath.size(); ++i) {
        uint32_t cp = dosPath[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < dosPath.size()) {
            // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (dosPath[++i] - 0xDC00);
        } else if (cp == u'\\') {
            cp = '/';
        }
        // UTF-8 in one to four bytes, with six bits in each trailing byte: U+20AC becomes E2 82
        // AC, and U+1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The table index of a letter in either case ('c' and 'C' give 2), or -1, which callers must test
// before indexing. Units from 0x80 up are turned away before the cast to char, which would cut
// 0x0143 down to 0x43, 'C'.
int Slot(char16_t letter)
{
    char upper = letter < 0x80 ? tools_common::UpcaseLetter(static_cast<char>(letter)) : 0;
    return upper ? upper - 'A' : -1;
}

// Frees a key through the host's own handle on the crypto service. Under the table's lock.
NTSTATUS Free(uint32_t key)
{
    // There is no handle before StartKeyBindings has opened the service, nor after TakeDownAll has
    // closed it.
    if (!g_table.crypto)
        return STATUS_DEVICE_NOT_READY;
    return tools_common::FreeKey(g_table.local, g_table.crypto, key);
}

// Closing the descriptor is how the table lets go of a lock; no separate unlock is made. The -1
// makes a second call do nothing.
void CloseLock(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Takes the image lock before a disk is made of it; an image another host (or this one)
// serves is refused. An image the host cannot open itself goes unlocked: the disk driver opens
// it with the client's rights.
NTSTATUS BeforeCreate(const veldra::DiskRequest& r, uint32_t options)
{
    int slot = Slot(r.DriveLetter);
    if (slot < 0)
        return STATUS_SUCCESS;
    // The scan is bounded because a path that fills the array has no terminator.
    size_t n = 0;
    while (n < veldra::kImagePathChars && r.ImagePath[n])
        ++n;
    std::string path = HostImagePath(std::u16string(r.ImagePath, n));
    if (path.empty())
        return STATUS_SUCCESS;
    const bool readOnly = (options & veldra::kCreateOptionReadOnly) != 0;
    // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer. The type is then
    // tested on the open descriptor, so it is that of the very file that gets locked.
    int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        if (fd >= 0)
            close(fd);
        return STATUS_SUCCESS;
    }
    // Only InUse refuses the mount; after any other result the descriptor is kept and staged.
    if (tools_common::LockImage(fd, readOnly) == tools_common::LockResult::InUse) {
        close(fd);
        LogF("veldra-host: %s is locked by another host: not mounted", path.c_str());
        return STATUS_SHARING_VIOLATION;
    }
    // Taken only now, so that opening and locking the image do not hold up other users of the
    // table.
    std::lock_guard<std::mutex> guard(g_table.lock);
    // A descriptor still staged for this letter is closed first, or it would leak.
    CloseLock(&g_table.staged[slot]);
    g_table.staged[slot] = fd;
    return STATUS_SUCCESS;
}

// Every request that makes a disk from a key: a key it takes over must be bound, or the host
// would free it when the connection that made it ends.
bool IsCreate(ULONG code) { return code == veldra::kIoctlCreate; }

// Runs ahead of the driver, and a failure status refuses the create. Options follow the request
// directly; when the input is too short to hold them they count as 0, so the image is opened for
// writing.
NTSTATUS Before(void*, uint64_t, KsIdentity, ULONG code, const void* input, ULONG inputLength)
{
    if (IsCreate(code) && input && inputLength >= sizeof(veldra::DiskRequest)) {
        veldra::DiskRequest r;
        std::memcpy(&r, input, sizeof r);
        uint32_t options = 0;
        if (inputLength >= veldra::kCreateRequestWithOptionsBytes)
            std::memcpy(&options, static_cast<const uint8_t*>(input) + sizeof r, sizeof options);
        return BeforeCreate(r, options);
    }
    return STATUS_SUCCESS;
}

void AfterCreateKey(uint64_t connection, const void* input, ULONG inputLength, const void* output, ULONG outputLength)
{
    // Only the fields the table needs are read; the key bytes are not touched.
    constexpr size_t kRecord = sizeof(korrin::CreateKeyRequest);
    if (!input || !output || inputLength < kRecord || outputLength < kRecord)
        return;
    const auto* in = static_cast<const korrin::CreateKeyRequest*>(input);
    const auto* out = static_cast<const korrin::CreateKeyRequest*>(output);
    // The service reports errors in its own header too, so a good status alone is not enough.
    // Handle 0 is passed over because 0 stands for "no key" in Disk.
    if (out->Header.ErrorCode != korrin::kErrorNone || out->KeyHandle == 0)
        return;
    // The handle comes from the answer, the algorithm and key length from the request.
    g_table.unbound.push_back({connection, out->KeyHandle, in->Algorithm, in->KeyLength == korrin::kKeyBytes});
}

// Drops a key that a client freed itself. A disk using it stays in the table with key 0, so
// neither its deletion nor the shutdown frees the handle a second time.
void ForgetKey(uint32_t key)
{
    for (auto it = g_table.unbound.begin(); it != g_table.unbound.end();)
        it = it->key == key ? g_table.unbound.erase(it) : it + 1;
    for (Disk& d : g_table.disks)
        if (d.used && d.key == key)
            d.key = 0;
}

void AfterCreateDisk(KsIdentity who, const veldra::DiskRequest& r, uint32_t options, uint32_t dataOffset,
                     NTSTATUS status)
{
    int slot = Slot(r.DriveLetter);
    if (slot < 0)
        return;
    int fd = g_table.staged[slot];
    // Ownership moves to fd, which from here is either closed or stored in the disk.
    g_table.staged[slot] = -1;
    if (!NT_SUCCESS(status)) {
        CloseLock(&fd);
        return;
    }
    Disk d;
    d.used = true;
    d.key = r.KeyHandle;
    d.uid = who.uid;
    d.lockFd = fd;
    d.options = options;
    d.dataOffset = dataOffset;
    size_t n = 0;
    while (n < veldra::kImagePathChars && r.ImagePath[n])
        ++n;
    d.image = HostImagePath(std::u16string(r.ImagePath, n));
    // Leaving the unbound list is what keeps Ended from freeing a key in use. A key not found
    // there leaves algorithm 0 and raw false. The loop must stop after erase, which invalidates
    // the iterator.
    for (auto it = g_table.unbound.begin(); it != g_table.unbound.end(); ++it) {
        if (it->key == r.KeyHandle) {
            d.algorithm = it->algorithm;
            d.raw = it->raw;
            g_table.unbound.erase(it);
            break;
        }
    }
    // If the slot still holds a descriptor, it is closed before the copy overwrites it.
    CloseLock(&g_table.disks[slot].lockFd);
    g_table.disks[slot] = d;
    LogF("veldra-host: mounted %c: from %s", 'A' + slot, d.image.c_str());
}

// A deleted disk's key is freed at once, whoever deleted it.
void AfterDeleteDisk(int slot)
{
    Disk& d = g_table.disks[slot];
    if (!d.used)
        return;
    // Stays kReleaseNoKey when the key was already freed under the disk; otherwise it tells
    // whether Free worked, with its status on failure.
    HostRelease result{tools_common::kReleaseNoKey, STATUS_SUCCESS};
    if (d.key) {
        NTSTATUS s = Free(d.key);
        result = NT_SUCCESS(s) ? HostRelease{tools_common::kReleaseFreed, STATUS_SUCCESS}
                               : HostRelease{tools_common::kReleaseFailed, s};
        if (!NT_SUCCESS(s))
            LogF("veldra-host: the key of %c:'s deleted disk could not be freed (%08X)", 'A' + slot,
                 static_cast<unsigned>(s));
    }
    // Saved for LastRelease, with the owner's uid, before the slot is cleared.
    g_table.released[slot] = result;
    g_table.releasedUid[slot] = d.uid;
    LogF("veldra-host: unmounted %c: (%s)", 'A' + slot, d.image.c_str());
    CloseLock(&d.lockFd);
    d = Disk{};
}

void After(void*, uint64_t connection, KsIdentity who, ULONG code, const void* input, ULONG inputLength,
           const void* output, ULONG outputLength, ULONG, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_table.lock);
    switch (code) {
    case korrin::kIoctlCreateKey:
        if (NT_SUCCESS(status))
            AfterCreateKey(connection, input, inputLength, output, outputLength);
        return;
    case korrin::kIoctlFreeKey:
        // The freed handle is read from the answer, so a call without a full output buffer changes
        // nothing.
        if (NT_SUCCESS(status) && output && outputLength >= sizeof(korrin::KeyHandleRequest)) {
            const auto* r = static_cast<const korrin::KeyHandleRequest*>(output);
            if (r->Header.ErrorCode == korrin::kErrorNone)
                ForgetKey(r->KeyHandle);
        }
        return;
    // Status is not tested here, because a failed create must also give back the lock that Before
    // staged.
    case veldra::kIoctlCreate:
        if (input && inputLength >= sizeof(veldra::DiskRequest)) {
            veldra::DiskRequest r;
            std::memcpy(&r, input, sizeof r);
            auto* bytes = static_cast<const uint8_t*>(input);
            uint32_t options = 0, dataOffset = veldra::kImageHeaderBytes;
            if (inputLength >= veldra::kCreateRequestWithOptionsBytes)
                std::memcpy(&options, bytes + sizeof r, sizeof options);
            // The data offset lies right after the options; shorter requests keep the default of
            // kImageHeaderBytes.
            if (inputLength >= veldra::kCreateRequestWithLayoutBytes)
                std::memcpy(&dataOffset, bytes + veldra::kCreateRequestWithOptionsBytes, sizeof dataOffset);
            AfterCreateDisk(who, r, options, dataOffset, status);
        }
        return;
    case veldra::kIoctlDelete:
        if (NT_SUCCESS(status) && input && inputLength >= veldra::kLetterRequestBytes) {
            // A letter request may be shorter than a DiskRequest, so the rest is zeroed and only
            // the letter is used.
            veldra::DiskRequest r{};
            std::memcpy(&r, input, veldra::kLetterRequestBytes);
            if (int slot = Slot(r.DriveLetter); slot >= 0) {
                AfterDeleteDisk(slot);
                // Runs with the table's mutex held, as NoteNbdTag does, so neither may call
                // VisibleMounts or another function here that locks it.
                ForgetNbdDisk(slot);
            }
        }
        return;
    case tools_common::kIoctlHostTagNbd:
        // The host's device cannot see which connection called; the observer can.
        if (NT_SUCCESS(status) && input && inputLength >= sizeof(tools_common::NbdTag)) {
            tools_common::NbdTag tag;
            std::memcpy(&tag, input, sizeof tag);
            // The bound comes before the cast, which would narrow 0x10041 to 0x41 and take it for
            // 'A'.
            int slot = tag.letter < 128 ? Slot(static_cast<char16_t>(tag.letter)) : -1;
            if (slot >= 0 && g_table.disks[slot].used)
                NoteNbdTag(connection, slot, tag.id);
        }
        return;
    default:
        return;
    }
}

// Keys a connection made and never gave to a disk have no owner left once it ends.
void Ended(void*, uint64_t connection)
{
    ForgetNbdConnection(connection);
    std::lock_guard<std::mutex> guard(g_table.lock);
    for (auto it = g_table.unbound.begin(); it != g_table.unbound.end();) {
        if (it->connection != connection) {
            ++it;
            continue;
        }
        NTSTATUS s = Free(it->key);
        if (!NT_SUCCESS(s))
            LogF("veldra-host: a key left by an ended connection could not be freed (%08X)", static_cast<unsigned>(s));
        // The entry goes even when Free failed, so the shutdown does not try that key again.
        it = g_table.unbound.erase(it);
    }
}

const VrCallObserver kObserver = {nullptr, Before, After, Ended};

}  // namespace

NTSTATUS StartHostDevice();

// Each step runs only if the one before succeeded. The crypto handle is opened before the device
// starts, since Free depends on it.
NTSTATUS StartKeyBindings()
{
    NTSTATUS s = UcConnectLocal("veldra-host", nullptr, &g_table.local);
    if (NT_SUCCESS(s))
        s = tools_common::OpenCryptoService(g_table.local, &g_table.crypto);
    if (NT_SUCCESS(s))
        s = StartHostDevice();
    return s;
}

const VrCallObserver* KeyBindingObserver() { return &kObserver; }

std::vector<HostMountEntry> VisibleMounts(uint32_t uid)
{
    std::lock_guard<std::mutex> guard(g_table.lock);
    std::vector<HostMountEntry> out;
    for (int slot = 0; slot < 26; ++slot) {
        const Disk& d = g_table.disks[slot];
        if (!d.used || (uid != 0 && uid != d.uid))
            continue;
        HostMountEntry e{};
        e.letter = static_cast<uint32_t>('A' + slot);
        e.algorithm = d.algorithm;
        e.raw = d.raw ? 1 : 0;
        e.uid = d.uid;
        e.options = d.options;
        e.dataOffset = d.dataOffset;
        // The entry was zeroed and the last byte is left alone, so a longer path is cut but still
        // terminated.
        std::strncpy(e.image, d.image.c_str(), sizeof e.image - 1);
        out.push_back(e);
    }
    return out;
}

// The record outlives a new mount of the letter and changes only with its next tracked deletion. A
// caller who is neither root nor that disk's owner gets the same answer as when nothing was
// released.
HostRelease LastRelease(char letter, uint32_t uid)
{
    int slot = Slot(static_cast<char16_t>(letter));
    std::lock_guard<std::mutex> guard(g_table.lock);
    if (slot < 0 || (uid != 0 && uid != g_table.releasedUid[slot]))
        return {tools_common::kReleaseNone, 0};
    return g_table.released[slot];
}

HeldDiskImage HeldImageOfDisk(char letter, int* fd, std::string* path)
{
    int slot = Slot(static_cast<char16_t>(letter));
    // Held across the duplication, so a delete cannot close the descriptor in between; the
    // caller's duplicate then outlasts the disk.
    std::lock_guard<std::mutex> guard(g_table.lock);
    const int held = slot >= 0 && g_table.disks[slot].used ? g_table.disks[slot].lockFd : -1;
    if (held < 0)
        return HeldDiskImage::NoDisk;
    *path = g_table.disks[slot].image;
    // Judged by the descriptor's own access mode, which BeforeCreate chose from the read-only
    // option.
    if ((fcntl(held, F_GETFL) & O_ACCMODE) != O_RDWR)
        return HeldDiskImage::ReadOnly;
    *fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
    return *fd >= 0 ? HeldDiskImage::Held : HeldDiskImage::NoDisk;
}

// The order matters: disks go first, then the keys they used, then the crypto handle that Free
// needs, and last the connection. A key whose Free fails is not counted. Returns what
// DeleteAllDisks reports.
int TakeDownAll(int* keys)
{
    *keys = 0;
    int disks = DeleteAllDisks(g_table.local);
    std::lock_guard<std::mutex> guard(g_table.lock);
    for (Disk& d : g_table.disks) {
        if (d.used && d.key && NT_SUCCESS(Free(d.key)))
            ++*keys;
        CloseLock(&d.lockFd);
        d = Disk{};
    }
    for (const Unbound& u : g_table.unbound)
        if (NT_SUCCESS(Free(u.key)))
            ++*keys;
    g_table.unbound.clear();
    if (g_table.crypto)
        UcClose(g_table.local, g_table.crypto);
    g_table.crypto = 0;
    UcDisconnect(g_table.local);
    return disks;
}

}  // namespace veldrahost
