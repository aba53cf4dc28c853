// Disks whose image lives on a test FUSE file system (failing_fs or volatile_fs) mounted over a
// fresh backing directory for each test; the images are written straight into the backing
// directory and opened by the disk through the mount.
#pragma once

#include "method_fixture.h"
#include "test_mount.h"

class FuseDiskTest : public MethodTest {
protected:
    // The test file system to mount (failing_fs unless a test says otherwise).
    virtual const char* Program() const { return VELDRA_FAILING_FS; }

    void SetUp() override
    {
        MethodTest::SetUp();
        if (HasFatalFailure())
            return;
        backing_ = TempDir();
        MOUNT_TEST_FS_OR_SKIP(fs_, Program(), backing_);
        imageDir_ = backing_;  // MakeImage writes the backing file itself
    }

    // Every file on the mount is closed once the executive is down.
    void TearDown() override
    {
        MethodTest::TearDown();
        fs_.Unmount();
    }

    // A disk at the letter over a fresh image of size bytes on the mount (random header, zero
    // volume), served by the method under the key kh_, and opened. *image gets the backing
    // file's path.
    TestDisk MakeFuseDisk(Method method, char16_t letter, std::string* image, int64_t size)
    {
        *image = MakeImage(size, "disk.img");
        EXPECT_EQ(chmod(image->c_str(), method == Method::ByHandle ? 0666 : 0600), 0);
        TestDisk d;
        d.letter = letter;
        d.image = fs_.Path("disk.img");
        EXPECT_EQ(CreateDisk(letter, d.image, size, kh_), STATUS_SUCCESS);
        OpenAndExpectMethod(method, &d);
        return d;
    }

    NTSTATUS CheckVerify(const TestDisk& d)
    {
        ULONG returned = 1;
        NTSTATUS status =
            UcDeviceIoControl(app_, d.handle, veldra::kIoctlDiskCheckVerify, nullptr, 0, nullptr, 0, &returned);
        EXPECT_EQ(returned, 0u);
        return status;
    }

    void TakeDown(const TestDisk& d)
    {
        ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(d.letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(d.letter), STATUS_SUCCESS);
        EXPECT_EQ(DiskDevice(d.letter), nullptr);
    }

    // Puts the stored form of data, written at the volume offset, into an image model.
    void Store(Bytes* image, int64_t offset, const Bytes& data) const
    {
        Bytes stored = StoredForm(material_, data);
        std::copy(stored.begin(), stored.end(), image->begin() + 512 + offset);
    }

    FailingMount fs_;
    std::string backing_;
};
