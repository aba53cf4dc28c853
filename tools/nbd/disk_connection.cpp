#include "disk_connection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "drive_letter.h"
#include "driver_requests.h"
#include "host_bindings.h"
#include "status_errno.h"
#include "veldra_disk/disk_records.h"
#include "veldra_disk/protocol.h"
#include "veldra_remote/client.h"

namespace nbd_plugin {

namespace {

constexpr uint32_t kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr char kApplicationName[] = "nbdkit-veldra";

// Spare lanes unused this long are closed, so that a client at rest holds one host connection.
constexpr auto kSpareRest = std::chrono::seconds(2);
// Host connections this process holds at most: spare lanes are made only below it, so that a
// server at full load leaves the user's other places in the host (96 by default) for veldractl.
constexpr uint32_t kHostConnectionBudget = 80;
// After the host refused a spare lane, none is tried for this long.
constexpr auto kSpareBackOff = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// Requests one lane carries at once before a spare is made: the host serves the requests of
// one connection in parallel, so one lane takes a whole NBD connection's queue depth.
constexpr uint32_t kRequestsPerLane = 64;
// Bytes one lane carries at once, unless it carries nothing else: the data of one lane's
// replies is read off its socket by one thread at a time, so large transfers go on lanes of
// their own, in parallel, as small ones need not.
constexpr uint64_t kBytesPerLane = 128u << 10;

struct Lane {
    UserClient client;
    UcHandle handle;
    bool primary;              // made with the connection; held until it closes
    uint32_t users;            // requests on it now
    uint64_t bytes;            // and the bytes they move
    Clock::time_point rested;  // when it last became idle
};

std::atomic<uint32_t> g_hostConnections{0};

using tools_common::StatusText;

using tools_common::ErrnoFromTransferStatus;
using tools_common::StatusMeansGone;
using tools_common::TrimRecord;

}  // namespace

struct DiskConnection {
    std::string socketPath;
    char letter;
    uint32_t access;
    uint32_t maxClients;
    uint64_t id;  // tags every lane, so that the host counts them as one NBD client
    DiskFacts facts;
    std::atomic<bool> gone{false};
    Lane primary{};                                   // its client and handle, also the first of open
    int imageFd = -1;                                 // the image file, read-only, for its holes; -1 when not at hand
    uint32_t dataOffset = veldra::kImageHeaderBytes;  // image offset of the volume

    std::mutex lock;
    std::condition_variable laneFree;
    std::vector<Lane*> open;  // lanes made, in use or not
    uint32_t lanes = 0;       // made or being made
    Clock::time_point noSpareUntil{};
};

// Fills *why only on failure. EPERM is kept for a refused user, since OpenDiskConnection takes it
// as the cue to retry read-only; every other failure is ESHUTDOWN.
int ConnectHost(const std::string& socketPath, UserClient* client, std::string* why)
{
    NTSTATUS status = UcConnectRemoteNamed(socketPath.c_str(), kApplicationName, client);
    if (NT_SUCCESS(status))
        return 0;
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        *why = "no host runs at " + socketPath;
        return ESHUTDOWN;
    }
    if (status == STATUS_ACCESS_DENIED) {
        *why = "the host at " + socketPath + " refuses this user";
        return EPERM;
    }
    *why = "cannot connect to the host at " + socketPath + " (status " + StatusText(status) + ")";
    return ESHUTDOWN;
}

namespace {

// A new lane: a client with the disk open. 0 or an errno.
int MakeLane(DiskConnection* c, Lane* lane, std::string* why)
{
    int error = ConnectHost(c->socketPath, &lane->client, why);
    if (error)
        return error;
    std::u16string name = tools_common::DiskDeviceName(c->letter);
    NTSTATUS status = UcOpen(lane->client, name.c_str(), c->access, kShareReadWrite, &lane->handle);
    if (!NT_SUCCESS(status)) {
        UcDisconnect(lane->client);
        *why = status == STATUS_OBJECT_NAME_NOT_FOUND ? std::string("no disk is mounted at ") + c->letter + ":"
               : status == STATUS_ACCESS_DENIED
                   ? std::string("this user may not open ") + c->letter + ": (status " + StatusText(status) + ")"
                   : std::string("cannot open ") + c->letter + ": (status " + StatusText(status) + ")";
        return status == STATUS_ACCESS_DENIED ? EPERM : ENOENT;
    }
    // Only informs the host's count of NBD clients: a host that keeps none refuses, and the
    // lane serves all the same.
    tools_common::TagNbdClient(lane->client, c->letter, c->id);
    return 0;
}

void DropLane(Lane* lane)
{
    UcClose(lane->client, lane->handle);
    UcDisconnect(lane->client);
    g_hostConnections.fetch_sub(1, std::memory_order_relaxed);
}

// A spare lane, made while every other is busy. The disk of the letter could have been deleted
// and another mounted on it since the connection began: the primary lane still answering after
// the spare opened shows that the spare holds the same disk (no two disks hold one letter at
// once, and a deleted disk answers nothing again).
bool MakeSpare(DiskConnection* c, Lane* lane)
{
    if (g_hostConnections.fetch_add(1, std::memory_order_relaxed) >= kHostConnectionBudget) {
        g_hostConnections.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    std::string ignored;
    if (MakeLane(c, lane, &ignored)) {
        g_hostConnections.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    veldra::GetLengthInformation length{};
    ULONG returned = 0;
    NTSTATUS status = UcDeviceIoControl(c->primary.client, c->primary.handle, veldra::kIoctlDiskGetLengthInfo, nullptr,
                                        0, &length, sizeof length, &returned);
    if (!NT_SUCCESS(status)) {
        if (StatusMeansGone(status))
            c->gone.store(true, std::memory_order_relaxed);
        DropLane(lane);
        return false;
    }
    lane->primary = false;
    return true;
}

// Under c->lock: the open lane with the fewest bytes under way that has room for a request of
// length bytes, or null.
Lane* LeastUsed(DiskConnection* c, uint32_t length)
{
    Lane* best = nullptr;
    for (Lane* lane : c->open)
        if (lane->users < kRequestsPerLane && (!lane->users || lane->bytes + length <= kBytesPerLane) &&
            (!best || lane->bytes < best->bytes))
            best = lane;
    return best;
}

// Takes the least used lane; when every lane is full, makes a spare if it may, else waits.
Lane* TakeLane(DiskConnection* c, uint32_t length)
{
    std::unique_lock<std::mutex> guard(c->lock);
    Lane* lane = LeastUsed(c, length);
    while (!lane && c->lanes < c->maxClients && Clock::now() >= c->noSpareUntil) {
        c->lanes++;
        guard.unlock();
        auto* spare = new (std::nothrow) Lane{};
        bool made = spare && MakeSpare(c, spare);
        guard.lock();
        if (made) {
            c->open.push_back(spare);
            lane = spare;
            break;
        }
        delete spare;
        c->lanes--;
        c->noSpareUntil = Clock::now() + kSpareBackOff;
        lane = LeastUsed(c, length);
    }
    if (!lane)
        c->laneFree.wait(guard, [c, &lane, length] { return (lane = LeastUsed(c, length)) != nullptr; });
    lane->users++;
    lane->bytes += length;
    return lane;
}

void ReturnLane(DiskConnection* c, Lane* lane, uint32_t length)
{
    {
        std::lock_guard<std::mutex> guard(c->lock);
        lane->bytes -= length;
        if (--lane->users == 0)
            lane->rested = Clock::now();
    }
    c->laneFree.notify_all();
}

// Every open connection, for the thread that closes spare lanes at rest.
std::mutex g_registryLock;
std::condition_variable g_registryChanged;
std::vector<DiskConnection*> g_connections;
std::thread g_reaper;
bool g_stopReaper = false;

void ReapSpares()
{
    std::unique_lock<std::mutex> guard(g_registryLock);
    while (!g_stopReaper) {
        g_registryChanged.wait_for(guard, std::chrono::milliseconds(500));
        Clock::time_point now = Clock::now();
        std::vector<Lane*> rested;
        for (DiskConnection* c : g_connections) {
            std::lock_guard<std::mutex> laneGuard(c->lock);
            for (auto it = c->open.begin(); it != c->open.end();) {
                if (!(*it)->primary && (*it)->users == 0 && now - (*it)->rested >= kSpareRest) {
                    rested.push_back(*it);
                    it = c->open.erase(it);
                    c->lanes--;
                } else {
                    ++it;
                }
            }
        }
        // Dropped with the registry held, so that no connection closes under the sweep; they
        // are closed off every connection's own lock.
        for (Lane* lane : rested) {
            DropLane(lane);
            delete lane;
        }
    }
}

void Register(DiskConnection* c)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    g_connections.push_back(c);
    if (!g_reaper.joinable()) {
        g_stopReaper = false;
        g_reaper = std::thread(ReapSpares);
    }
}

void Unregister(DiskConnection* c)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    std::erase(g_connections, c);
}

int Finish(DiskConnection* c, NTSTATUS status, ULONG transferred, uint32_t length)
{
    if (NT_SUCCESS(status))
        return transferred == length ? 0 : EIO;
    if (StatusMeansGone(status))
        c->gone.store(true, std::memory_order_relaxed);
    return ErrnoFromTransferStatus(status);
}

}  // namespace

int OpenDiskConnection(const std::string& socketPath, char letter, bool readOnly, uint32_t maxClients,
                       DiskConnection** connection, std::string* why)
{
    static std::atomic<uint32_t> connections{0};
    auto* c = new DiskConnection;
    c->socketPath = socketPath;
    c->id = static_cast<uint64_t>(getpid()) << 32 | connections.fetch_add(1, std::memory_order_relaxed);
    c->letter = letter;
    c->maxClients = maxClients < 1 ? 1 : maxClients > 64 ? 64 : maxClients;
    c->access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;

    Lane first{};
    int error = MakeLane(c, &first, why);
    if (error == EPERM && !readOnly) {
        // Not allowed to write: serve it read-only.
        c->access = GENERIC_READ;
        error = MakeLane(c, &first, why);
    }
    if (error) {
        delete c;
        return error;
    }
    NTSTATUS status =
        tools_common::ProbeDiskFacts(first.client, first.handle, (c->access & GENERIC_WRITE) != 0, &c->facts);
    if (!NT_SUCCESS(status)) {
        *why = std::string(1, letter) + ": is not a disk (its length request answered " + StatusText(status) + ")";
        DropLane(&first);
        delete c;
        return ENOENT;
    }
    c->imageFd = OpenImageForExtents(first.client, letter, &c->dataOffset);
    first.primary = true;
    c->primary = first;
    c->lanes = 1;
    g_hostConnections.fetch_add(1, std::memory_order_relaxed);
    try {
        c->open.reserve(c->maxClients);
        c->open.push_back(&c->primary);
        Register(c);
    } catch (...) {
        DropLane(&first);
        delete c;
        *why = "cannot start a thread";
        return ENOMEM;
    }
    *connection = c;
    return 0;
}

void CloseDiskConnection(DiskConnection* c)
{
    if (!c)
        return;
    Unregister(c);
    // nbdkit closes a connection only after its last request returned: every lane is idle.
    for (Lane* lane : c->open) {
        DropLane(lane);
        if (lane != &c->primary)
            delete lane;
    }
    if (c->imageFd >= 0)
        close(c->imageFd);
    delete c;
}

std::vector<VolumeExtent> DiskExtents(DiskConnection* c, uint64_t offset, uint64_t length)
{
    if (c->imageFd < 0)
        return {{offset, length, false}};
    return ImageExtents(c->imageFd, c->dataOffset, offset, length);
}

void StopSpareReaper()
{
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        g_stopReaper = true;
    }
    g_registryChanged.notify_all();
    if (g_reaper.joinable())
        g_reaper.join();
}

DiskFacts QueryDiskFacts(const DiskConnection* c) { return c->facts; }

namespace {

// Payload bytes this process has at the host at once, over all connections: below the host's
// own budget (256 MiB by default), so that the host does not turn a request of this server
// away for want of room. A request past it waits here for others to finish; one alone always
// goes.
constexpr uint64_t kBytesInFlight = 128ull << 20;
std::mutex g_bytesLock;
std::condition_variable g_bytesFreed;
uint64_t g_bytes = 0;

struct InFlight {
    uint64_t bytes;
    explicit InFlight(uint64_t n) : bytes(n)
    {
        std::unique_lock<std::mutex> guard(g_bytesLock);
        g_bytesFreed.wait(guard, [n] { return g_bytes == 0 || g_bytes + n <= kBytesInFlight; });
        g_bytes += n;
    }
    ~InFlight()
    {
        {
            std::lock_guard<std::mutex> guard(g_bytesLock);
            g_bytes -= bytes;
        }
        g_bytesFreed.notify_all();
    }
};

}  // namespace

int ReadDisk(DiskConnection* c, void* buffer, uint32_t length, uint64_t offset)
{
    if (c->gone.load(std::memory_order_relaxed))
        return ESHUTDOWN;
    InFlight held(length);
    Lane* lane = TakeLane(c, length);
    ULONG transferred = 0;
    NTSTATUS status = UcRead(lane->client, lane->handle, buffer, length, static_cast<int64_t>(offset), &transferred);
    ReturnLane(c, lane, length);
    return Finish(c, status, transferred, length);
}

int WriteDisk(DiskConnection* c, const void* buffer, uint32_t length, uint64_t offset)
{
    if (c->gone.load(std::memory_order_relaxed))
        return ESHUTDOWN;
    InFlight held(length);
    Lane* lane = TakeLane(c, length);
    ULONG transferred = 0;
    NTSTATUS status = UcWrite(lane->client, lane->handle, buffer, length, static_cast<int64_t>(offset), &transferred);
    ReturnLane(c, lane, length);
    return Finish(c, status, transferred, length);
}

int ZeroDisk(DiskConnection* c, uint64_t length, uint64_t offset)
{
    // Zeros in untouched memory: its pages stay the kernel's one zero page.
    static uint8_t zeros[4u << 20];
    while (length) {
        uint32_t piece = length < sizeof zeros ? static_cast<uint32_t>(length) : static_cast<uint32_t>(sizeof zeros);
        if (int error = WriteDisk(c, zeros, piece, offset))
            return error;
        length -= piece;
        offset += piece;
    }
    return 0;
}

int TrimDisk(DiskConnection* c, uint64_t length, uint64_t offset)
{
    if (c->gone.load(std::memory_order_relaxed))
        return ESHUTDOWN;
    veldra::TrimOneRange trim = TrimRecord(length, offset);
    Lane* lane = TakeLane(c, 0);
    ULONG returned = 0;
    NTSTATUS status = UcDeviceIoControl(lane->client, lane->handle, veldra::kIoctlStorageManageDataSetAttributes, &trim,
                                        sizeof trim, nullptr, 0, &returned);
    ReturnLane(c, lane, 0);
    return Finish(c, status, 0, 0);
}

int FlushDisk(DiskConnection* c)
{
    if (c->gone.load(std::memory_order_relaxed))
        return ESHUTDOWN;
    Lane* lane = TakeLane(c, 0);
    NTSTATUS status = UcFlush(lane->client, lane->handle);
    ReturnLane(c, lane, 0);
    return Finish(c, status, 0, 0);
}

}  // namespace nbd_plugin
