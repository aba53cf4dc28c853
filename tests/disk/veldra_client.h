// A management application for the disk driver, for tests: the crypto service and the disk
// driver loaded, the control devices of both open, helpers for keys, images, disks and the
// stored form of sectors.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes.h"
#include "file_bytes.h"
#include "kernel_fixture.h"
#include "korrin/protocol.h"
#include "stored_form.h"
#include "veldra_disk/protocol.h"

template <size_t N>
std::array<uint8_t, N> RandomArray(uint32_t seed)
{
    Bytes v = RandomBytes(N, seed);
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), v.data(), N);
    return a;
}

// How DbgPrint shows a pointer.
inline std::string PointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

inline Bytes ReadHostFile(const std::string& path) { return ReadWholeFile(path); }

inline void WriteHostFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Key material as the crypto service keeps it: create-key clears the byte at KeyLength.
struct KeyMaterial {
    int32_t algorithm;
    std::array<uint8_t, 64> key;
    std::array<uint8_t, 512> whitening;
    uint32_t keyLength = 16;

    std::array<uint8_t, 64> StoredKey() const
    {
        auto k = key;
        if (keyLength < 64)
            k[keyLength] = 0;
        return k;
    }

    // The create-key record that asks the crypto service for this key.
    korrin::CreateKeyRequest Record() const
    {
        korrin::CreateKeyRequest r;
        korrin::FillCreateKeyRequest(&r, algorithm, keyLength, key.data(), whitening.data());
        return r;
    }
};

inline Bytes StoredForm(const KeyMaterial& m, const Bytes& plain)
{
    return StoredSectors(m.algorithm, m.StoredKey(), m.whitening, plain);
}

struct Reply {
    NTSTATUS status;
    ULONG returned;
};

// How a disk's image is opened: without intermediate buffering (the create record alone), or
// with the host's caching (the record and the cached-image option).
enum class CacheMode {
    None,
    Writeback
};

inline const char* CacheModeName(CacheMode m) { return m == CacheMode::None ? "none" : "writeback"; }

class VeldraTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (HasFatalFailure())
            return;
        if (withKorrin_)
            LoadKorrin();
        if (workersPerDisk_) {
            ASSERT_EQ(KsSetServiceParameter(u"Veldra", u"WorkersPerDisk", workersPerDisk_), STATUS_SUCCESS);
        }
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(KsLoadDriver(ModulePath("veldra").c_str(), u"Veldra", &driver), STATUS_SUCCESS);
        driver_ = driver;
        controlDevice_ = driver->DeviceObject;
        DbgPrint("\n");  // closes the build-time line, which has no line end
        loadTraces_ = Traces();
        app_ = Connect("manager");
        ASSERT_EQ(UcOpen(app_, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control_), STATUS_SUCCESS);
        controlOpen_ = true;
        if (withKorrin_) {
            ASSERT_EQ(UcOpen(app_, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin_), STATUS_SUCCESS);
        }
        Traces();
    }

    // The driver stays loaded until shutdown, and so do the worker threads of disks that are
    // not deleted: take every disk down as the management tool would.
    void TearDown() override
    {
        if (controlOpen_ ||
            NT_SUCCESS(UcOpen(app_, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control_))) {
            for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
                Remove(letter);
            for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
                while (Delete(letter) == STATUS_SUCCESS) {
                }
        }
        KernelTest::TearDown();
    }

    void CloseControl()
    {
        ASSERT_EQ(UcClose(app_, control_), STATUS_SUCCESS);
        controlOpen_ = false;
    }

    // ---- keys ----------------------------------------------------------------------------
    static KeyMaterial Material(int32_t algorithm, uint32_t seed)
    {
        return {algorithm, RandomArray<64>(seed), RandomArray<512>(seed + 1)};
    }

    uint32_t CreateKey(const KeyMaterial& m)
    {
        korrin::CreateKeyRequest r = m.Record();
        ULONG returned = 0;
        EXPECT_EQ(UcDeviceIoControl(app_, korrin_, korrin::kIoctlCreateKey, &r, sizeof r, &r, sizeof r, &returned),
                  STATUS_SUCCESS);
        EXPECT_NE(r.KeyHandle, 0u);
        Traces();  // the crypto service's own lines
        return r.KeyHandle;
    }

    // ---- images --------------------------------------------------------------------------
    // An image of the given size: a header of random bytes, then zeros. Returns the host path.
    std::string MakeImage(int64_t size, const char* name = "disk.img")
    {
        if (imageDir_.empty())
            imageDir_ = TempDir();
        std::string path = imageDir_ + "/" + name;
        Bytes bytes(static_cast<size_t>(size), 0);
        Bytes header = RandomBytes(512, 77);
        std::memcpy(bytes.data(), header.data(), std::min<size_t>(512, bytes.size()));
        WriteHostFile(path, bytes);
        return path;
    }

    static std::u16string DosPath(const std::string& hostPath)
    {
        std::u16string dos;
        EXPECT_TRUE(KsHostPathToDosPath(hostPath.c_str(), &dos));
        return dos;
    }

    // ---- control requests ----------------------------------------------------------------
    Reply Control(ULONG code, void* buffer, ULONG inLength, ULONG outLength)
    {
        Reply r{};
        r.status = UcDeviceIoControl(app_, control_, code, buffer, inLength, buffer, outLength, &r.returned);
        return r;
    }

    static veldra::DiskRequest Request(char16_t letter, const std::u16string& path = u"", int64_t size = 0,
                                       uint32_t keyHandle = 0)
    {
        veldra::DiskRequest r{};
        r.DiskSize = size;
        r.DriveLetter = letter;
        std::memcpy(r.ImagePath, path.c_str(), std::min<size_t>(path.size(), 260) * sizeof(char16_t));
        r.KeyHandle = keyHandle;
        return r;
    }

    // Disks are created in cacheMode_: a create of the record alone for none, the record and
    // the options word for writeback.
    NTSTATUS CreateDisk(char16_t letter, const std::u16string& path, int64_t size, uint32_t keyHandle)
    {
        auto r = Request(letter, path, size, keyHandle);
        if (cacheMode_ == CacheMode::None)
            return Control(veldra::kIoctlCreate, &r, sizeof r, 0).status;
        uint8_t record[veldra::kCreateRequestWithOptionsBytes];
        uint32_t options = veldra::kCreateOptionCachedImage;
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        return Control(veldra::kIoctlCreate, record, sizeof record, 0).status;
    }

    NTSTATUS CreateDisk(char16_t letter, const std::string& hostPath, int64_t size, uint32_t keyHandle)
    {
        return CreateDisk(letter, DosPath(hostPath), size, keyHandle);
    }

    NTSTATUS Remove(char16_t letter)
    {
        auto r = Request(letter);
        return Control(veldra::kIoctlRemove, &r, veldra::kLetterRequestBytes, 0).status;
    }

    NTSTATUS Delete(char16_t letter)
    {
        auto r = Request(letter);
        return Control(veldra::kIoctlDelete, &r, veldra::kLetterRequestBytes, 0).status;
    }

    uint32_t Mask()
    {
        uint32_t mask = 0xFFFFFFFF;
        Reply r = Control(veldra::kIoctlMask, &mask, 0, sizeof mask);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, 4u);
        return mask;
    }

    // 1 or 0 as the driver answers; -1 when the request fails.
    int CheckImage(char16_t letter, const std::u16string& path)
    {
        auto r = Request(letter, path);
        Reply reply = Control(veldra::kIoctlCheckImage, &r, sizeof r, sizeof r);
        if (reply.status != STATUS_SUCCESS || reply.returned != 1)
            return -1;
        return reinterpret_cast<uint8_t*>(&r)[0];
    }

    // ---- disks ---------------------------------------------------------------------------
    UcHandle OpenDisk(char16_t letter, const UserClient* client = nullptr)
    {
        std::u16string name = u"\\\\.\\";
        name += letter;
        name += u':';
        UcHandle h = 0;
        EXPECT_EQ(UcOpen(client ? *client : app_, name.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &h),
                  STATUS_SUCCESS);
        return h;
    }

    Reply WriteDisk(UcHandle h, const Bytes& data, int64_t offset, const UserClient* client = nullptr)
    {
        Reply r{};
        r.status =
            UcWrite(client ? *client : app_, h, data.data(), static_cast<ULONG>(data.size()), offset, &r.returned);
        return r;
    }

    Reply ReadDisk(UcHandle h, Bytes* data, int64_t offset, const UserClient* client = nullptr)
    {
        Reply r{};
        r.status =
            UcRead(client ? *client : app_, h, data->data(), static_cast<ULONG>(data->size()), offset, &r.returned);
        return r;
    }

    // The disk device of a letter, seen from kernel mode; null when there is none.
    static PDEVICE_OBJECT DiskDevice(char16_t letter)
    {
        std::u16string text = veldra::kDiskDevicePrefix;
        text += letter;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text.c_str());
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0, &file, &device)))
            return nullptr;
        ObfDereferenceObject(file);
        return device;
    }

    static PDEVICE_OBJECT CryptoDevice()
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, korrin::kDeviceName);
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0, &file, &device)))
            return nullptr;
        ObfDereferenceObject(file);
        return device;
    }

    std::string ClosingTrace(ULONG code, NTSTATUS status) const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(status));
        return "ManageDeviceControl: PDO " + PointerText(controlDevice_) + " Code " +
               std::to_string(static_cast<int>(code)) + " Return: " + text;
    }

    bool withKorrin_ = true;
    CacheMode cacheMode_ = CacheMode::None;
    // Workers per disk the driver is loaded with; 0 leaves its default.
    ULONG workersPerDisk_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT controlDevice_ = nullptr;
    std::vector<std::string> loadTraces_;
    UserClient app_{};
    UcHandle control_ = 0;
    bool controlOpen_ = false;
    UcHandle korrin_ = 0;
    std::string imageDir_;
};

// Live pool blocks of the tags that disk traffic uses.
struct PoolSnapshot {
    uint64_t ddk, irp, mdl, sysb, hostFiles;

    static PoolSnapshot Take()
    {
        return {KsQueryPoolTag(PoolTag("Ddk ")).blocks, KsQueryPoolTag(PoolTag("Irp ")).blocks,
                KsQueryPoolTag(PoolTag("Mdl ")).blocks, KsQueryPoolTag(PoolTag("SysB")).blocks,
                KsQueryPoolTag(PoolTag("HFil")).blocks};
    }
    bool operator==(const PoolSnapshot&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PoolSnapshot& s)
{
    return out << "Ddk " << s.ddk << " Irp " << s.irp << " Mdl " << s.mdl << " SysB " << s.sysb << " HFil "
               << s.hostFiles;
}
