// Names, links, exclusive devices and drivers that fail to start.
#include "probe_driver.h"

namespace {

// Checks how device and link names collide, become free again and are looked up, and how opens of
// an exclusive device are refused. Some tests call the Io routines directly; the others start
// ProbeEntry as a driver and open its device through user clients. Those tests depend on
// g_probeExclusive, which the driver reads as it starts, so it has to be set before
// KsStartBuiltinDriver.
TEST_F(KernelTest, LinkNamesCollideAndCanBeDeleted)
{
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Q:");
    RtlInitUnicodeString(&target, u"\\Device\\Nowhere");
    // Succeeds although the test creates no such device: the target need not exist when the link
    // is made.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    UNICODE_STRING sameInOtherCase;
    RtlInitUnicodeString(&sameInOtherCase, u"\\dosdevices\\q:");
    // Names are compared without regard to case, so this is the same link as above.
    EXPECT_EQ(IoCreateSymbolicLink(&sameInOtherCase, &target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&sameInOtherCase), STATUS_SUCCESS);
    // The one link is already gone, deleted through its other spelling.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING noDirectory;
    RtlInitUnicodeString(&noDirectory, u"\\Missing\\Q:");
    // A missing parent directory gives a different status from a missing last name.
    EXPECT_EQ(IoCreateSymbolicLink(&noDirectory, &target), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(KernelTest, DeviceNamesCollide)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(KsStartBuiltinDriver(
                  u"Plain", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Twice");
    PDEVICE_OBJECT a, b;
    ASSERT_EQ(IoCreateDevice(driver, 16, &name, FILE_DEVICE_DISK, 0, FALSE, &a), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver, 16, &name, FILE_DEVICE_DISK, 0, FALSE, &b), STATUS_OBJECT_NAME_COLLISION);
    // A disk gets a volume parameter block and a zero-filled extension, and starts initialising.
    ASSERT_NE(a->Vpb, nullptr);
    EXPECT_EQ(a->Vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_NE(a->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(std::memcmp(a->DeviceExtension, std::vector<char>(16, 0).data(), 16), 0);
    IoDeleteDevice(a);
    // Deleting the first device freed the name, so the call that collided before now succeeds.
    EXPECT_EQ(IoCreateDevice(driver, 16, &name, FILE_DEVICE_DISK, 0, FALSE, &b), STATUS_SUCCESS);
}

TEST_F(KernelTest, ExclusiveDeviceAdmitsOneOpenAtATime)
{
    g_probeExclusive = true;
    ASSERT_EQ(KsStartBuiltinDriver(u"Probe", ProbeEntry, nullptr), STATUS_SUCCESS);
    UserClient a = Connect("a"), b = Connect("b");
    UcHandle ha, hb;
    ASSERT_EQ(UcOpen(a, u"\\\\.\\PROBE", GENERIC_READ, 0, &ha), STATUS_SUCCESS);
    EXPECT_EQ(UcOpen(b, u"\\\\.\\PROBE", GENERIC_READ, 0, &hb), STATUS_ACCESS_DENIED);
    // The limit holds for the device and not for each client: the holder of the open handle is
    // refused a second one too.
    EXPECT_EQ(UcOpen(a, u"\\\\.\\PROBE", GENERIC_READ, 0, &hb), STATUS_ACCESS_DENIED);
    EXPECT_EQ(UcClose(a, ha), STATUS_SUCCESS);
    EXPECT_EQ(UcOpen(b, u"\\\\.\\PROBE", GENERIC_READ, 0, &hb), STATUS_SUCCESS);
    // The flag outlives the test and ProbeTest::SetUp does not reset it, so it is put back here
    // for later drivers.
    g_probeExclusive = false;
}

TEST_F(KernelTest, FailedDriverEntryLeavesNothingBehind)
{
    // Runs the whole of ProbeEntry first, so the device and its link both exist when the failure
    // is reported and the executive has to remove them.
    auto failing = [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        NTSTATUS s = ProbeEntry(driver, path);
        EXPECT_EQ(s, STATUS_SUCCESS);
        return STATUS_INSUFFICIENT_RESOURCES;
    };
    EXPECT_EQ(KsStartBuiltinDriver(u"Probe", failing, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    UserClient app = Connect();
    UcHandle h;
    EXPECT_EQ(UcOpen(app, u"\\\\.\\PROBE", GENERIC_READ, 0, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    // The names are free again for a driver that starts.
    EXPECT_EQ(KsStartBuiltinDriver(u"Probe", ProbeEntry, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(UcOpen(app, u"\\\\.\\PROBE", GENERIC_READ, 0, &h), STATUS_SUCCESS);
}

TEST_F(KernelTest, ApplicationNamesMustUseTheDevicePrefix)
{
    UserClient app = Connect();
    UcHandle h;
    EXPECT_EQ(UcOpen(app, u"PROBE", GENERIC_READ, 0, &h), STATUS_OBJECT_NAME_INVALID);
    // The prefix with nothing after it is malformed, while a well-formed name that matches nothing
    // is reported as not found.
    EXPECT_EQ(UcOpen(app, u"\\\\.\\", GENERIC_READ, 0, &h), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(UcOpen(app, u"\\\\.\\NOSUCH", GENERIC_READ, 0, &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
