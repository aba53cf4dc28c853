// Everything at once: 26 disks under reads and writes from local and remote applications, keys
// made, used and freed beside them, control requests from clients that contend for the control
// device, and disks taken down while requests are queued on them. Afterwards every pool is back
// at its starting count.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "counted_requests.h"
#include "veldra_client.h"
#include "veldra_remote/client.h"
#include "veldra_remote/remote_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDisks = 26;
constexpr int kDoomed = 6;  // U to Z: taken down under load, then made and taken down again
constexpr int kSteady = kDisks - kDoomed;
constexpr uint32_t kSteadyMask = (1u << kSteady) - 1;
constexpr int kThreadsPerDisk = 2;
constexpr uint32_t kRegionSectors = 64;  // each thread's own part of a disk
// The threads' parts, then one more for the kernel-mode requests of a take-down, which the
// disk's workers may serve while the threads still check what they read.
constexpr uint32_t kTakeDownSector = kThreadsPerDisk * kRegionSectors;
constexpr int64_t kSize = 512 + int64_t{kTakeDownSector + kRegionSectors} * 512;
constexpr int kRounds = 100;     // write-and-read rounds of a thread on a steady disk
constexpr int kChurnRounds = 4;  // makings and take-downs of each doomed letter after the first
constexpr int kKeyCycles = 40;   // create, use, free cycles of each key thread
constexpr int kRaceKeys = 24;    // keys freed while other threads use them
constexpr int kControlBursts = 40;

const char kPoolTags[][5] = {"Ddk ", "Irp ", "Mdl ", "SysB", "HFil", "Obj ", "EFS2"};

std::vector<uint64_t> PoolBlocks()
{
    std::vector<uint64_t> blocks;
    for (const auto& tag : kPoolTags)
        blocks.push_back(KsQueryPoolTag(PoolTag(tag)).blocks);
    return blocks;
}

std::string PoolText(const std::vector<uint64_t>& blocks)
{
    std::string text;
    for (size_t i = 0; i < blocks.size(); ++i)
        text += std::string(kPoolTags[i]) + "=" + std::to_string(blocks[i]) + " ";
    return text;
}

// Failures seen by the worker threads: counted, the first few reported, and any of them stops
// the threads that would otherwise wait for something that will not come.
class Failures {
public:
    void Add(const std::string& what)
    {
        if (count_.fetch_add(1) < 20)
            ADD_FAILURE() << what;
        abort_ = true;
    }
    bool Aborted() const { return abort_; }
    int Count() const { return count_; }

private:
    std::atomic<int> count_{0};
    std::atomic<bool> abort_{false};
};

struct DiskSetup {
    char16_t letter;
    KeyMaterial material;
    uint32_t key;
    std::string image;
    std::u16string path;
    std::atomic<int> started{0};  // threads whose first write of their region is done
};

// A client whose single control-device handle is shared by the threads that use it at the
// moment; the device admits one open handle at a time, so clients take turns.
struct ControlClient {
    UserClient client{};
    std::mutex lock;
    UcHandle handle = 0;
    int users = 0;
    std::atomic<uint64_t> busy{0};  // opens refused while another client held the device
};

std::string LetterText(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

std::u16string DiskUserName(char16_t letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

// The host's files are reached through Z:, which a disk needs too: during the test they are
// reached through a link of another name to the same host volume.
constexpr char16_t kHostVolume[] = u"\\Device\\HostVolumeZ";
constexpr char16_t kImagesName[] = u"StressImages";

NTSTATUS Link(const std::u16string& link, PCWSTR target)
{
    UNICODE_STRING linkName, targetName;
    RtlInitUnicodeString(&linkName, link.c_str());
    RtlInitUnicodeString(&targetName, target);
    return IoCreateSymbolicLink(&linkName, &targetName);
}

NTSTATUS Unlink(const std::u16string& link)
{
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, link.c_str());
    return IoDeleteSymbolicLink(&linkName);
}

class StressTest : public VeldraTest {
protected:
    // Several workers on every disk, whatever the machine's default.
    void SetUp() override
    {
        workersPerDisk_ = 4;
        VeldraTest::SetUp();
    }

    void TearDown() override
    {
        DisconnectAll();
        StopServer();
        VeldraTest::TearDown();
    }

    // Moves the host volume from Z: to the images name; MoveHostVolumeBack undoes it.
    void FreeLetterZ()
    {
        ASSERT_EQ(Link(std::u16string(u"\\DosDevices\\") + kImagesName, kHostVolume), STATUS_SUCCESS);
        ASSERT_EQ(Unlink(u"\\DosDevices\\Z:"), STATUS_SUCCESS);
    }

    void MoveHostVolumeBack()
    {
        EXPECT_EQ(Link(u"\\DosDevices\\Z:", kHostVolume), STATUS_SUCCESS);
        EXPECT_EQ(Unlink(std::u16string(u"\\DosDevices\\") + kImagesName), STATUS_SUCCESS);
    }

    // The image path that names a host file through the images link.
    static std::u16string ImagePath(const std::string& hostPath)
    {
        std::u16string dos = DosPath(hostPath);  // "Z:\..."
        return kImagesName + dos.substr(2);
    }

    void StartServer()
    {
        socketPath_ = TempDir() + "/run/veldra.sock";
        ASSERT_EQ(VrStartServer(socketPath_.c_str(), nullptr, &server_), STATUS_SUCCESS);
    }

    void StopServer()
    {
        if (server_)
            VrStopServer(server_);
        server_ = nullptr;
    }

    // An application in this process or, with remote, one connected through the socket.
    UserClient Attach(bool remote, const char* name)
    {
        UserClient c{};
        NTSTATUS status =
            remote ? UcConnectRemoteNamed(socketPath_.c_str(), name, &c) : UcConnectLocal(name, nullptr, &c);
        if (status != STATUS_SUCCESS) {
            failures_.Add(std::string("connect ") + name + " " + Hex8(static_cast<uint32_t>(status)));
            return c;
        }
        std::lock_guard<std::mutex> guard(attachedLock_);
        attached_.push_back(c);
        return c;
    }

    void DisconnectAll()
    {
        std::lock_guard<std::mutex> guard(attachedLock_);
        for (auto& c : attached_)
            UcDisconnect(c);
        attached_.clear();
    }

    // ---- control requests of any client ---------------------------------------------------
    static Reply ControlOf(const UserClient& c, UcHandle h, ULONG code, void* buffer, ULONG in, ULONG out)
    {
        Reply r{};
        r.status = UcDeviceIoControl(c, h, code, buffer, in, buffer, out, &r.returned);
        return r;
    }

    static NTSTATUS CreateOf(const UserClient& c, UcHandle h, char16_t letter, const std::u16string& path, uint32_t key)
    {
        auto r = Request(letter, path, kSize, key);
        return ControlOf(c, h, veldra::kIoctlCreate, &r, sizeof r, 0).status;
    }

    static NTSTATUS LetterOf(const UserClient& c, UcHandle h, ULONG code, char16_t letter)
    {
        auto r = Request(letter);
        return ControlOf(c, h, code, &r, veldra::kLetterRequestBytes, 0).status;
    }

    UcHandle Acquire(ControlClient* cc)
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(cc->lock);
                if (cc->users > 0) {
                    ++cc->users;
                    return cc->handle;
                }
                UcHandle h = 0;
                NTSTATUS status = UcOpen(cc->client, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &h);
                if (status == STATUS_SUCCESS) {
                    cc->handle = h;
                    cc->users = 1;
                    return h;
                }
                // Held by another client: refused by the executive, or by the driver when the
                // two opens met there.
                if (status != STATUS_ACCESS_DENIED && status != STATUS_DEVICE_BUSY) {
                    failures_.Add("control open " + Hex8(static_cast<uint32_t>(status)));
                    return 0;
                }
            }
            ++cc->busy;
            if (failures_.Aborted())
                return 0;
            std::this_thread::sleep_for(200us);
        }
    }

    void Release(ControlClient* cc)
    {
        std::lock_guard<std::mutex> guard(cc->lock);
        if (--cc->users == 0) {
            if (UcClose(cc->client, cc->handle) != STATUS_SUCCESS)
                failures_.Add("control close");
            cc->handle = 0;
        }
    }

    // ---- reads and writes ------------------------------------------------------------------
    // Writes the thread's whole region, then rounds of a write and a read of random runs of
    // sectors, every read checked against what this thread last wrote. On a doomed disk the
    // rounds go on until the disk is gone: from the first STATUS_DEVICE_NOT_READY on, every
    // request must be refused the same way.
    void Exercise(const UserClient& c, DiskSetup* disk, int part, bool doomed)
    {
        std::string where = LetterText(disk->letter) + "/" + std::to_string(part);
        std::u16string name = DiskUserName(disk->letter);
        UcHandle h = 0;
        NTSTATUS status = UcOpen(c, name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &h);
        if (status != STATUS_SUCCESS) {
            failures_.Add("open " + where);
            ++disk->started;
            return;
        }
        const int64_t base = int64_t{part} * kRegionSectors * 512;
        std::mt19937 rng(disk->letter * 31u + static_cast<uint32_t>(part));
        Bytes model = RandomBytes(kRegionSectors * 512, static_cast<uint32_t>(rng()));
        bool gone = false;
        int refusedAfterGone = 0;
        // Answers whether to go on.
        auto check = [&](NTSTATUS s, const char* op) {
            if (s == STATUS_SUCCESS && !gone)
                return true;
            if (doomed && s == STATUS_DEVICE_NOT_READY) {
                gone = true;
                return ++refusedAfterGone < 3;
            }
            failures_.Add(std::string(op) + " " + where + ": " + Hex8(static_cast<uint32_t>(s)) +
                          (gone ? " after the disk was gone" : ""));
            return false;
        };
        bool go = check(UcWrite(c, h, model.data(), static_cast<ULONG>(model.size()), base, nullptr), "write");
        ++disk->started;
        for (int round = 0; go && (doomed || round < kRounds) && !failures_.Aborted(); ++round) {
            uint32_t sectors = 1 + rng() % 8;
            uint32_t at = rng() % (kRegionSectors - sectors + 1);
            Bytes data = RandomBytes(sectors * 512, static_cast<uint32_t>(rng()));
            status = UcWrite(c, h, data.data(), static_cast<ULONG>(data.size()), base + at * 512, nullptr);
            if (!(go = check(status, "write")))
                break;
            if (status == STATUS_SUCCESS)
                std::copy(data.begin(), data.end(), model.begin() + at * 512);
            sectors = 1 + rng() % 8;
            at = rng() % (kRegionSectors - sectors + 1);
            Bytes back(sectors * 512);
            status = UcRead(c, h, back.data(), static_cast<ULONG>(back.size()), base + at * 512, nullptr);
            go = check(status, "read");
            if (status == STATUS_SUCCESS && !std::equal(back.begin(), back.end(), model.begin() + at * 512))
                failures_.Add("read " + where + " does not return what was written");
        }
        if (doomed && !gone && !failures_.Aborted())
            failures_.Add("disk " + where + " was never taken down");
        if (UcClose(c, h) != STATUS_SUCCESS)
            failures_.Add("close " + where);
    }

    // ---- keys ------------------------------------------------------------------------------
    static NTSTATUS CreateKeyOf(const UserClient& c, UcHandle korrin, const KeyMaterial& m, uint32_t* handle)
    {
        korrin::CreateKeyRequest r = m.Record();
        NTSTATUS status = UcDeviceIoControl(c, korrin, korrin::kIoctlCreateKey, &r, sizeof r, &r, sizeof r, nullptr);
        *handle = r.Header.ErrorCode == korrin::kErrorNone ? r.KeyHandle : 0;
        return status;
    }

    static NTSTATUS KeyRequestOf(const UserClient& c, UcHandle korrin, ULONG code, uint32_t handle,
                                 korrin::KeyHandleRequest* reply)
    {
        korrin::KeyHandleRequest request{};
        std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
        request.KeyHandle = handle;
        *reply = request;
        return UcDeviceIoControl(c, korrin, code, &request, sizeof request, reply, sizeof *reply, nullptr);
    }

    static NTSTATUS TransformOf(const UserClient& c, UcHandle korrin, ULONG code, uint32_t handle, Bytes* data)
    {
        korrin::TransformRequest request{};
        std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
        request.KeyHandle = handle;
        request.Length = static_cast<uint32_t>(data->size());
        return UcDeviceIoControl(c, korrin, code, &request, sizeof request, data->data(),
                                 static_cast<ULONG>(data->size()), nullptr);
    }

    // Keys of their own: made, checked against the stored form, tested, freed, and refused
    // once freed.
    void KeyCycles(const UserClient& c, uint32_t seed)
    {
        UcHandle korrin = 0;
        if (UcOpen(c, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin) != STATUS_SUCCESS)
            return failures_.Add("open korrin");
        for (int i = 0; i < kKeyCycles && !failures_.Aborted(); ++i) {
            KeyMaterial m = Material(i % 2 ? korrin::kXor : korrin::kAes, seed + 2 * i);
            uint32_t handle = 0;
            if (CreateKeyOf(c, korrin, m, &handle) != STATUS_SUCCESS || handle == 0) {
                failures_.Add("create-key");
                break;
            }
            Bytes plain = RandomBytes(1024, seed + i);
            Bytes data = plain;
            if (TransformOf(c, korrin, korrin::kIoctlEncrypt, handle, &data) != STATUS_SUCCESS ||
                data != StoredForm(m, plain))
                failures_.Add("encrypt with key " + Hex8(handle));
            if (TransformOf(c, korrin, korrin::kIoctlDecrypt, handle, &data) != STATUS_SUCCESS || data != plain)
                failures_.Add("decrypt with key " + Hex8(handle));
            korrin::KeyHandleRequest reply{};
            if (KeyRequestOf(c, korrin, korrin::kIoctlTestKey, handle, &reply) != STATUS_SUCCESS ||
                reply.Header.Success != 1)
                failures_.Add("test-key " + Hex8(handle));
            if (KeyRequestOf(c, korrin, korrin::kIoctlFreeKey, handle, &reply) != STATUS_SUCCESS ||
                reply.Header.Success != 1)
                failures_.Add("free-key " + Hex8(handle));
            if (KeyRequestOf(c, korrin, korrin::kIoctlFreeKey, handle, &reply) != STATUS_INSUFFICIENT_RESOURCES ||
                reply.Header.ErrorCode != korrin::kErrorBadHandle || reply.Header.Success != 0)
                failures_.Add("second free-key " + Hex8(handle));
            data = plain;
            if (TransformOf(c, korrin, korrin::kIoctlEncrypt, handle, &data) != STATUS_INSUFFICIENT_RESOURCES ||
                data != plain)
                failures_.Add("encrypt with freed key " + Hex8(handle));
        }
        UcClose(c, korrin);
    }

    // The key that the freer hands to the users, and what they saw of it.
    struct RacedKey {
        std::mutex lock;
        uint32_t handle = 0;
        KeyMaterial material{};
        bool freed = false;
        int usesBefore = 0;  // requests begun before the free
        int usesAfter = 0;   // requests begun after the free had returned
        bool done = false;
    };

    // Makes keys one after another and frees each while the users keep encrypting with it.
    void Freer(const UserClient& c, RacedKey* shared)
    {
        UcHandle korrin = 0;
        if (UcOpen(c, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin) != STATUS_SUCCESS)
            failures_.Add("open korrin");
        for (int i = 0; korrin && i < kRaceKeys && !failures_.Aborted(); ++i) {
            KeyMaterial m = Material(i % 2 ? korrin::kAes : korrin::kXor, 7000 + 2 * i);
            uint32_t handle = 0;
            if (CreateKeyOf(c, korrin, m, &handle) != STATUS_SUCCESS || handle == 0) {
                failures_.Add("create-key for the race");
                break;
            }
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                shared->handle = handle;
                shared->material = m;
                shared->freed = false;
                shared->usesBefore = shared->usesAfter = 0;
            }
            auto waitFor = [&](auto ready) {
                for (;;) {
                    {
                        std::lock_guard<std::mutex> guard(shared->lock);
                        if (ready())
                            return;
                    }
                    if (failures_.Aborted())
                        return;
                    std::this_thread::yield();
                }
            };
            waitFor([&] { return shared->usesBefore >= 2; });
            korrin::KeyHandleRequest reply{};
            if (KeyRequestOf(c, korrin, korrin::kIoctlFreeKey, handle, &reply) != STATUS_SUCCESS)
                failures_.Add("free-key of a key in use");
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                shared->freed = true;
            }
            waitFor([&] { return shared->usesAfter >= 2; });
        }
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->done = true;
        if (korrin)
            UcClose(c, korrin);
    }

    // Encrypts with whatever key the freer offers: a request begun before the free is either
    // carried out in full or refused and leaves the data alone; one begun after it is refused.
    void User(const UserClient& c, RacedKey* shared, uint32_t seed)
    {
        UcHandle korrin = 0;
        if (UcOpen(c, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin) != STATUS_SUCCESS)
            return failures_.Add("open korrin");
        for (uint32_t i = 0; !failures_.Aborted(); ++i) {
            uint32_t handle;
            KeyMaterial m;
            bool freed;
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                if (shared->done)
                    break;
                handle = shared->handle;
                m = shared->material;
                freed = shared->freed;
            }
            if (!handle) {
                std::this_thread::yield();
                continue;
            }
            Bytes plain = RandomBytes(512 * (1 + i % 3), seed + i);
            Bytes data = plain;
            NTSTATUS status = TransformOf(c, korrin, korrin::kIoctlEncrypt, handle, &data);
            bool refused = status == STATUS_INSUFFICIENT_RESOURCES && data == plain;
            bool served = status == STATUS_SUCCESS && data == StoredForm(m, plain);
            if (freed ? !refused : !(refused || served))
                failures_.Add("encrypt with key " + Hex8(handle) + (freed ? " after its free" : " during its free") +
                              ": " + Hex8(static_cast<uint32_t>(status)));
            std::lock_guard<std::mutex> guard(shared->lock);
            if (shared->handle == handle)
                ++(freed ? shared->usesAfter : shared->usesBefore);
        }
        UcClose(c, korrin);
    }

    // ---- control bursts --------------------------------------------------------------------
    // Requests whose answers do not depend on which other client went before: while a client
    // holds the control device, the steady disks exist and no doomed letter has a disk
    // being made or taken down.
    void ControlBurst(const UserClient& c, UcHandle h, uint32_t seed, uint32_t* doomedSeen)
    {
        std::mt19937 rng(seed);
        DiskSetup& own = *disks_[rng() % kSteady];
        DiskSetup& other = *disks_[(own.letter - u'A' + 1 + rng() % (kSteady - 1)) % kSteady];
        char16_t doomedLetter = static_cast<char16_t>(u'A' + kSteady + rng() % kDoomed);
        std::string what = " (" + LetterText(own.letter) + ")";

        uint32_t mask = 0;
        Reply r = ControlOf(c, h, veldra::kIoctlMask, &mask, 0, sizeof mask);
        if (r.status != STATUS_SUCCESS || r.returned != 4 || (mask & kSteadyMask) != kSteadyMask ||
            (mask >> kDisks) != 0 || (mask >> kSteady) & ~*doomedSeen)
            failures_.Add("mask " + Hex8(mask) + " after " + Hex8(*doomedSeen << kSteady));
        *doomedSeen &= mask >> kSteady;

        struct Case {
            const char* name;
            std::function<NTSTATUS()> send;
            NTSTATUS expected;
        };
        const Case cases[] = {
            {"create of a letter in use", [&] { return CreateOf(c, h, own.letter, own.path, own.key); },
             STATUS_UNSUCCESSFUL},
            {"create with key handle 0", [&] { return CreateOf(c, h, doomedLetter, own.path, 0); },
             STATUS_UNSUCCESSFUL},
            {"create of a lower-case letter", [&] { return CreateOf(c, h, u'e', own.path, own.key); },
             STATUS_INVALID_PARAMETER},
            {"delete of a disk with its letter", [&] { return LetterOf(c, h, veldra::kIoctlDelete, own.letter); },
             STATUS_UNSUCCESSFUL},
            {"delete of a letter without a removed disk",
             [&] { return LetterOf(c, h, veldra::kIoctlDelete, doomedLetter); }, STATUS_UNSUCCESSFUL},
        };
        for (const Case& k : cases)
            if (NTSTATUS s = k.send(); s != k.expected)
                failures_.Add(std::string(k.name) + what + ": " + Hex8(static_cast<uint32_t>(s)));

        const struct {
            const char* name;
            char16_t letter;
            const std::u16string* path;
            uint8_t expected;
        } checks[] = {
            {"check of a disk's own image", own.letter, &own.path, 1},
            {"check of another disk's image", own.letter, &other.path, 0},
        };
        for (const auto& k : checks) {
            auto request = Request(k.letter, *k.path);
            r = ControlOf(c, h, veldra::kIoctlCheckImage, &request, sizeof request, sizeof request);
            if (r.status != STATUS_SUCCESS || r.returned != 1 || reinterpret_cast<uint8_t*>(&request)[0] != k.expected)
                failures_.Add(std::string(k.name) + what);
        }
    }

    void ControlWorker(ControlClient* cc, uint32_t seed)
    {
        uint32_t doomedSeen = (1u << kDoomed) - 1;
        for (int burst = 0; burst < kControlBursts && !failures_.Aborted(); ++burst) {
            UcHandle h = Acquire(cc);
            if (!h)
                return;
            ControlBurst(cc->client, h, seed + burst, &doomedSeen);
            Release(cc);
            std::this_thread::sleep_for(1ms);
        }
    }

    // ---- taking disks down -----------------------------------------------------------------
    // Removes and deletes the disk of the letter while kernel-mode reads and writes are queued
    // on it and more keep coming; then every one of them must have been completed exactly once,
    // with success or STATUS_DEVICE_NOT_READY, and those sent after the delete with the latter.
    void TakeDownUnderLoad(const UserClient& c, UcHandle control, char16_t letter, uint32_t seed)
    {
        std::string where = LetterText(letter);
        std::u16string deviceText = std::u16string(veldra::kDiskDevicePrefix) + letter;
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, deviceText.c_str());
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (IoGetDeviceObjectPointer(&deviceName, 0, &file, &device) != STATUS_SUCCESS)
            return failures_.Add("no device for " + where);
        {
            CountedBatch batch(device, file);
            auto send = [&](std::mt19937& rng, bool afterDelete) {
                uint32_t sectors = 1 + rng() % 4;
                uint32_t at = kTakeDownSector + rng() % (kRegionSectors - sectors + 1);
                if (!batch.Send(rng() % 2 == 0, at, sectors, rng(), afterDelete))
                    failures_.Add("no packet for " + where);
            };
            std::mt19937 rng(seed);
            for (int i = 0; i < 16; ++i)
                send(rng, false);
            std::atomic<bool> deleted{false};
            std::thread injector([&] {
                std::mt19937 own(seed + 1);
                // At most 20000 requests before the delete returns (several workers serve them as
                // fast as they come, so a slow delete on a busy machine could outlast any number),
                // then the ones after it; a delete that never returns ends the wait after 60 s.
                for (int n = 0, after = 0, waits = 0; after < 3 && !failures_.Aborted();) {
                    bool afterDelete = deleted;
                    if (!afterDelete && n >= 20000) {
                        if (++waits > 60000)
                            break;
                        std::this_thread::sleep_for(1ms);
                        continue;
                    }
                    send(own, afterDelete);
                    ++n;
                    after += afterDelete;
                    std::this_thread::yield();
                }
            });
            NTSTATUS removed = LetterOf(c, control, veldra::kIoctlRemove, letter);
            NTSTATUS again = LetterOf(c, control, veldra::kIoctlRemove, letter);
            NTSTATUS deletedStatus = LetterOf(c, control, veldra::kIoctlDelete, letter);
            deleted = true;
            injector.join();
            if (removed != STATUS_SUCCESS || again != STATUS_UNSUCCESSFUL || deletedStatus != STATUS_SUCCESS)
                failures_.Add("take-down of " + where + ": remove " + Hex8(static_cast<uint32_t>(removed)) +
                              ", again " + Hex8(static_cast<uint32_t>(again)) + ", delete " +
                              Hex8(static_cast<uint32_t>(deletedStatus)));
            if (!batch.WaitAll(60s)) {
                failures_.Add("requests on " + where + " never completed");
            }
            int afterDelete = 0;
            for (const auto& r : batch.Requests()) {
                NTSTATUS s = r->status;
                afterDelete += r->sentAfterDelete;
                if (r->completions != 1)
                    failures_.Add("a request on " + where + " was completed " + std::to_string(r->completions.load()) +
                                  " times");
                else if (s != STATUS_SUCCESS && s != STATUS_DEVICE_NOT_READY)
                    failures_.Add("a request on " + where + " ended with " + Hex8(static_cast<uint32_t>(s)));
                else if (r->sentAfterDelete && s != STATUS_DEVICE_NOT_READY)
                    failures_.Add("a request sent to " + where + " after its delete was served");
                else if (r->returned != STATUS_PENDING && r->returned != s)
                    failures_.Add("a request on " + where + " returned " + Hex8(static_cast<uint32_t>(r->returned)) +
                                  " but completed with " + Hex8(static_cast<uint32_t>(s)));
            }
            if (afterDelete == 0 && !failures_.Aborted())
                failures_.Add("no request reached " + where + " after its delete");
        }
        ObfDereferenceObject(file);
    }

    // Takes each doomed letter down once its threads are busy, then makes and takes down a new
    // disk there a few times, checking on the way that the new disk serves its creator.
    void Churn(ControlClient* cc, const std::vector<DiskSetup*>& letters, uint32_t churnKey)
    {
        const UserClient& c = cc->client;
        uint32_t seed = 100;
        for (DiskSetup* d : letters) {
            while (d->started < kThreadsPerDisk && !failures_.Aborted())
                std::this_thread::sleep_for(1ms);
            UcHandle h = Acquire(cc);
            if (!h)
                return;
            TakeDownUnderLoad(c, h, d->letter, ++seed);
            Release(cc);
            std::string image = MakeChurnImage(d->letter);
            std::u16string path = ImagePath(image);
            for (int round = 0; round < kChurnRounds && !failures_.Aborted(); ++round) {
                h = Acquire(cc);
                if (!h)
                    return;
                std::string where = LetterText(d->letter) + " round " + std::to_string(round);
                if (NTSTATUS s = CreateOf(c, h, d->letter, path, churnKey); s != STATUS_SUCCESS)
                    failures_.Add("create " + where + ": " + Hex8(static_cast<uint32_t>(s)));
                if (LetterOf(c, h, veldra::kIoctlDelete, d->letter) != STATUS_UNSUCCESSFUL)
                    failures_.Add("delete of a disk with its letter " + where);
                std::u16string name = DiskUserName(d->letter);
                UcHandle disk = 0;
                if (UcOpen(c, name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &disk) !=
                    STATUS_SUCCESS) {
                    failures_.Add("open " + where);
                } else {
                    Bytes data = RandomBytes(4096, ++seed);
                    Bytes back(4096);
                    if (UcWrite(c, disk, data.data(), 4096, 8192, nullptr) != STATUS_SUCCESS ||
                        UcRead(c, disk, back.data(), 4096, 8192, nullptr) != STATUS_SUCCESS || back != data)
                        failures_.Add("write and read " + where);
                }
                TakeDownUnderLoad(c, h, d->letter, ++seed);
                if (disk) {
                    Bytes back(4096);
                    if (UcRead(c, disk, back.data(), 4096, 0, nullptr) != STATUS_DEVICE_NOT_READY)
                        failures_.Add("read after the delete " + where);
                    UcClose(c, disk);
                }
                Release(cc);
            }
        }
    }

    std::string MakeChurnImage(char16_t letter)
    {
        std::lock_guard<std::mutex> guard(imageLock_);
        std::string name = "churn-" + LetterText(letter) + ".img";
        return MakeImage(kSize, name.c_str());
    }

    Failures failures_;
    std::vector<std::unique_ptr<DiskSetup>> disks_;
    std::string socketPath_;
    VrServer* server_ = nullptr;
    std::mutex attachedLock_;
    std::vector<UserClient> attached_;
    std::mutex imageLock_;
};

TEST_F(StressTest, TwentySixDisksKeysAndControlRequestsAtOnce)
{
    CloseControl();
    const std::vector<uint64_t> startPools = PoolBlocks();
    StartServer();
    FreeLetterZ();

    // The disks, each with a key of its own; and the key of the disks made during the run.
    for (int i = 0; i < kDisks; ++i) {
        auto d = std::make_unique<DiskSetup>();
        d->letter = static_cast<char16_t>(u'A' + i);
        d->material = Material(i % 2 ? korrin::kXor : korrin::kAes, 1000 + 10 * i);
        d->key = CreateKey(d->material);
        d->image = MakeImage(kSize, ("disk-" + LetterText(d->letter) + ".img").c_str());
        d->path = ImagePath(d->image);
        disks_.push_back(std::move(d));
    }
    uint32_t churnKey = CreateKey(Material(korrin::kXor, 5000));
    ControlClient setup;
    setup.client = Attach(false, "setup");
    UcHandle h = Acquire(&setup);
    ASSERT_NE(h, 0u);
    for (auto& d : disks_)
        ASSERT_EQ(CreateOf(setup.client, h, d->letter, d->path, d->key), STATUS_SUCCESS) << LetterText(d->letter);
    Release(&setup);

    // Reads and writes: every third disk is served to remote applications.
    std::vector<UserClient> io;
    for (int i = 0; i < kDisks * kThreadsPerDisk; ++i)
        io.push_back(Attach(i / kThreadsPerDisk % 3 == 1, "io"));
    UserClient keyClients[] = {Attach(false, "keys"), Attach(true, "keys")};
    UserClient freer = Attach(false, "freer");
    UserClient users[] = {Attach(false, "user"), Attach(true, "user")};
    // Control requests: two threads share one local client's handle, one more local client and
    // a remote one contend with them and with the two that take disks down.
    ControlClient shared, local, remote, churnLocal, churnRemote;
    shared.client = Attach(false, "control");
    local.client = Attach(false, "control");
    remote.client = Attach(true, "control");
    churnLocal.client = Attach(false, "churn");
    churnRemote.client = Attach(true, "churn");
    ASSERT_FALSE(failures_.Aborted());

    std::vector<std::thread> threads;
    for (int i = 0; i < kDisks; ++i)
        for (int part = 0; part < kThreadsPerDisk; ++part)
            threads.emplace_back([this, c = io[i * kThreadsPerDisk + part], i, part] {
                Exercise(c, disks_[i].get(), part, i >= kSteady);
            });
    // Keys of their own, and keys freed while in use.
    threads.emplace_back([&] { KeyCycles(keyClients[0], 3000); });
    threads.emplace_back([&] { KeyCycles(keyClients[1], 4000); });
    RacedKey raced;
    threads.emplace_back([&] { Freer(freer, &raced); });
    threads.emplace_back([&] { User(users[0], &raced, 8000); });
    threads.emplace_back([&] { User(users[1], &raced, 9000); });
    threads.emplace_back([&] { ControlWorker(&shared, 10); });
    threads.emplace_back([&] { ControlWorker(&shared, 20); });
    threads.emplace_back([&] { ControlWorker(&local, 30); });
    threads.emplace_back([&] { ControlWorker(&remote, 40); });
    std::vector<DiskSetup*> firstHalf, secondHalf;
    for (int i = kSteady; i < kDisks; ++i)
        (i < kSteady + kDoomed / 2 ? firstHalf : secondHalf).push_back(disks_[i].get());
    threads.emplace_back([&] { Churn(&churnLocal, firstHalf, churnKey); });
    threads.emplace_back([&] { Churn(&churnRemote, secondHalf, churnKey); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures_.Count(), 0);
    EXPECT_GT(shared.busy + local.busy + remote.busy + churnLocal.busy + churnRemote.busy, 0u)
        << "the clients never had to wait for the control device";

    // Only the steady disks are left; take them down and free every key.
    DisconnectAll();
    StopServer();
    ASSERT_EQ(UcOpen(app_, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control_), STATUS_SUCCESS);
    controlOpen_ = true;
    EXPECT_EQ(Mask(), kSteadyMask);
    for (int i = 0; i < kSteady; ++i) {
        EXPECT_EQ(Remove(disks_[i]->letter), STATUS_SUCCESS);
        EXPECT_EQ(Delete(disks_[i]->letter), STATUS_SUCCESS);
    }
    EXPECT_EQ(Mask(), 0u);
    CloseControl();
    MoveHostVolumeBack();
    std::vector<uint32_t> keys{churnKey};
    for (auto& d : disks_)
        keys.push_back(d->key);
    for (uint32_t key : keys) {
        korrin::KeyHandleRequest reply{};
        EXPECT_EQ(KeyRequestOf(app_, korrin_, korrin::kIoctlFreeKey, key, &reply), STATUS_SUCCESS) << Hex8(key);
    }
    // Worker threads drop their last references just after they signal their end.
    std::vector<uint64_t> endPools;
    WaitUntil([&] { return (endPools = PoolBlocks()) == startPools; });
    EXPECT_EQ(PoolText(endPools), PoolText(startPools));
}

}  // namespace
