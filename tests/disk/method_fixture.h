// Disks served by either transfer method in one executive: the system process acts as nobody,
// so an image that everyone may write is opened by the driver and served through its handle,
// and an image that only the test's user may open is opened in the manager's process and
// served by direct requests to the file system.
#pragma once

#include <sys/stat.h>

#include <ostream>

#include "disk_extension.h"
#include "veldra_client.h"
#include "veldra_disk/disk_records.h"

enum class Method {
    ByHandle,
    Direct
};

inline const char* MethodName(Method m) { return m == Method::ByHandle ? "by handle" : "direct"; }
// Test names show the method, not the enum's bytes.
inline void PrintTo(Method m, std::ostream* out) { *out << MethodName(m); }

inline Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

struct TestDisk {
    char16_t letter = 0;
    std::string image;
    UcHandle handle = 0;
    PDEVICE_OBJECT device = nullptr;
};

class MethodTest : public VeldraTest {
protected:
    void ConfigureExecutive(KsSettings* settings) override { settings->systemIdentity = &nobody_; }

    // A disk at the letter over a fresh image of imageBytes bytes (random header, zero volume),
    // served by the method, opened by the manager. Checks that the image opened as asked.
    // Opens d's disk and expects its worker to have opened the image by the given method.
    void OpenAndExpectMethod(Method method, TestDisk* d)
    {
        d->handle = OpenDisk(d->letter);
        d->device = DiskDevice(d->letter);
        EXPECT_NE(d->device, nullptr);
        // Any answered request means the worker has opened the image.
        EXPECT_EQ(DiskControl(*d, veldra::kIoctlDiskIsWritable, nullptr, 0, 0).status, STATUS_SUCCESS);
        if (d->device) {
            EXPECT_TRUE(DiskOf(d->device)->ImageOpen);
            EXPECT_EQ(DiskOf(d->device)->OpenedAsCreator != 0, method == Method::Direct);
        }
    }

    TestDisk MakeDisk(Method method, char16_t letter, int64_t imageBytes, int64_t diskSize)
    {
        if (!kh_) {
            material_ = Material(korrin::kAes, 91);
            kh_ = CreateKey(material_);
        }
        TestDisk d;
        d.letter = letter;
        std::string name = std::string("disk-") + static_cast<char>(letter) + ".img";
        d.image = MakeImage(imageBytes, name.c_str());
        EXPECT_EQ(chmod(d.image.c_str(), method == Method::ByHandle ? 0666 : 0600), 0);
        EXPECT_EQ(CreateDisk(letter, d.image, diskSize, kh_), STATUS_SUCCESS);
        OpenAndExpectMethod(method, &d);
        Traces();
        return d;
    }

    Reply DiskControl(const TestDisk& d, ULONG code, void* buffer, ULONG inLength, ULONG outLength)
    {
        Reply r{};
        r.status = UcDeviceIoControl(app_, d.handle, code, buffer, inLength, buffer, outLength, &r.returned);
        return r;
    }

    KsIdentity nobody_{65534, 65534};
    KeyMaterial material_{};
    uint32_t kh_ = 0;
};
