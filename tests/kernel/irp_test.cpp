// Request packets down a stack of three devices and completion back up.
#include <gmock/gmock.h>

#include <thread>

#include "kernel_fixture.h"

namespace {

// Sends device-control packets down three stacked devices and checks the order of completion, the
// choice of routines and who frees the packet. SetUp builds the stack, and Dispatch passes a
// packet along the lower pointers until the bottom device completes it, either at once or on
// g_completer. On the way back up, Record appends to g_seen what it was called with, and the tests
// compare that list with what they expect. This state is shared between tests, so SetUp resets
// g_seen, g_bottomStatus and g_bottomPends before each one.
struct Layer {
    const char* name;
    PDEVICE_OBJECT lower;
    bool routineOnSuccess;  // the routine this layer sets for the layer below
    bool routineOnError;
};

// One entry for each run of Record, in the order of the runs; routine holds the name of the layer
// that set it.
struct Seen {
    std::string routine;
    PDEVICE_OBJECT device;
    bool pendingReturned;
};

std::vector<Seen> g_seen;
// Must stay unchanged until the packet is complete, because a pending packet reads it later, on
// the completing thread.
NTSTATUS g_bottomStatus = STATUS_SUCCESS;
bool g_bottomPends = false;
// The thread that completes a pending packet; joined by the test, so that it has ended (its
// thread-local records of the executive released) before the program exits.
std::thread g_completer;

// Returning STATUS_SUCCESS lets completion go on to the layer above.
NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    g_seen.push_back({static_cast<const char*>(context), device, irp->PendingReturned != 0});
    // Carries the pending mark up into this layer's own stack location. Dispatch hands the lower
    // device's STATUS_PENDING back unchanged, so without this the layer above would get that
    // status but see PendingReturned as false.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// Serves all three devices; a null lower pointer marks the bottom one, which completes the packet.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* layer = static_cast<Layer*>(device->DeviceExtension);
    if (layer->lower) {
        // The copy resets the control flags of the next location, so the completion routine has to
        // be set after it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Record, const_cast<char*>(layer->name), layer->routineOnSuccess,
                               layer->routineOnError, FALSE);
        // The packet may already be completed and released when this call returns, so irp must not
        // be touched after it.
        return IofCallDriver(layer->lower, irp);
    }
    irp->IoStatus.Information = 42;
    if (g_bottomPends) {
        // Marked before the thread starts, since the thread may complete the packet at any moment
        // from then on. A dispatch routine that marks a packet must also return STATUS_PENDING,
        // whatever the final status will be.
        IoMarkIrpPending(irp);
        g_completer = std::thread([irp] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            irp->IoStatus.Status = g_bottomStatus;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = g_bottomStatus;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the global and not the packet's status field, because the packet may be gone once it
    // is completed.
    return g_bottomStatus;
}

NTSTATUS StackEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    return STATUS_SUCCESS;
}

class IrpTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        g_seen.clear();
        g_bottomStatus = STATUS_SUCCESS;
        g_bottomPends = false;
        PDRIVER_OBJECT driver;
        ASSERT_EQ(KsStartBuiltinDriver(u"Stack", StackEntry, &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT lower = nullptr;
        const char* names[] = {"bottom", "middle", "top"};
        // Built from the bottom up, so that each layer can point at the device made just before
        // it: bottom keeps null, middle gets bottom and top gets middle.
        for (int i = 0; i < 3; ++i) {
            PDEVICE_OBJECT d;
            ASSERT_EQ(IoCreateDevice(driver, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d),
                      STATUS_SUCCESS);
            *static_cast<Layer*>(d->DeviceExtension) = {names[i], lower, true, true};
            // One stack location for the device itself and one for each device below it: 1, 2 and
            // 3. A packet built for the top device thus has a location for every layer.
            d->StackSize = static_cast<CCHAR>(i + 1);
            devices_[i] = d;
            lower = d;
        }
    }

    Layer* LayerOf(int i) { return static_cast<Layer*>(devices_[i]->DeviceExtension); }

    // Index 0 is the bottom device and index 2 the top one, where the tests send their packets.
    PDEVICE_OBJECT devices_[3]{};
};

TEST_F(IrpTest, CompletionRoutinesRunBottomUpWithTheDeviceAbove)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_NEITHER, 0), devices_[2], nullptr, 0, nullptr, 0,
                                             FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IofCallDriver(devices_[2], irp), STATUS_SUCCESS);
    // Three layers give two records, as the bottom device sets no routine.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].routine, "middle");  // set by the middle layer, run as the bottom completes
    EXPECT_EQ(g_seen[0].device, devices_[1]);
    EXPECT_EQ(g_seen[1].routine, "top");
    EXPECT_EQ(g_seen[1].device, devices_[2]);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 42u);
    // The executive frees a packet made by IoBuildDeviceIoControlRequest at the end of completion,
    // so the test must not free it.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 0u);
}

TEST_F(IrpTest, InvokeFlagsChooseWhichRoutinesRun)
{
    // Both upper layers get the same flags, so calls is 2 when the flag for the final status is
    // set and 0 when it is not.
    struct Case {
        NTSTATUS status;
        bool onSuccess, onError;
        size_t calls;
    } cases[] = {
        {STATUS_SUCCESS, true, false, 2},
        {STATUS_SUCCESS, false, true, 0},
        {STATUS_IO_DEVICE_ERROR, false, true, 2},
        {STATUS_IO_DEVICE_ERROR, true, false, 0},
    };
    for (const Case& c : cases) {
        g_seen.clear();
        g_bottomStatus = c.status;
        for (int i = 1; i < 3; ++i) {
            LayerOf(i)->routineOnSuccess = c.onSuccess;
            LayerOf(i)->routineOnError = c.onError;
        }
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_NEITHER, 0), devices_[2], nullptr, 0, nullptr,
                                                 0, FALSE, &event, &iosb);
        EXPECT_EQ(IofCallDriver(devices_[2], irp), c.status);
        EXPECT_EQ(g_seen.size(), c.calls);
        EXPECT_EQ(iosb.Status, c.status);
    }
}

// The sender owns a packet whose completion routine returns STATUS_MORE_PROCESSING_REQUIRED:
// completion stops there, nothing is released or signalled, and the sender frees it.
NTSTATUS StopCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletion)
{
    // One location more than the stack needs, 3 + 1 = 4, because the sender takes one for itself.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(devices_[2]->StackSize + 1), FALSE);
    ASSERT_NE(irp, nullptr);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // A value that completion would overwrite, so the check below can tell that the block was left
    // alone.
    iosb.Status = STATUS_PENDING;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    IoSetNextIrpStackLocation(irp);  // the first location is the sender's own
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // No driver above fills this location, so the sender does; the major function is what leads
    // the packet to Dispatch.
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    NTSTATUS seen = STATUS_PENDING;
    IoSetCompletionRoutine(irp, StopCompletion, &seen, TRUE, TRUE, TRUE);
    EXPECT_EQ(IofCallDriver(devices_[2], irp), STATUS_SUCCESS);
    EXPECT_EQ(seen, STATUS_SUCCESS);
    // Both layers' routines ran before the sender's own routine stopped completion.
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 0u);
}

TEST_F(IrpTest, PendingCompletionFromAnotherThread)
{
    g_bottomPends = true;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_NEITHER, 0), devices_[2], nullptr, 0, nullptr, 0,
                                             FALSE, &event, &iosb);
    EXPECT_EQ(IofCallDriver(devices_[2], irp), STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Joined before g_seen is read, since the other thread fills it without a lock.
    g_completer.join();
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 42u);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_TRUE(g_seen[0].pendingReturned);
    // The bottom device's mark gets this far only because Record in the middle layer passed it on.
    EXPECT_TRUE(g_seen[1].pendingReturned);
}

TEST_F(IrpTest, PacketAndMdlAllocationFaults)
{
    // Arms a single failure on the second packet: the first and third allocations succeed.
    KsInjectFault(KsFaultIrp, 2, 0, 0, false);
    PIRP first = IoAllocateIrp(1, FALSE);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    PIRP third = IoAllocateIrp(1, FALSE);
    EXPECT_NE(third, nullptr);
    IoFreeIrp(first);
    IoFreeIrp(third);
    char buffer[64];
    KsInjectFault(KsFaultMdl, 1, 0, 0, false);
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_OUT_DIRECT, 0), devices_[2], buffer, 8, buffer, 64,
                                            FALSE, &event, &iosb),
              nullptr);
    // The failed build must give back what it had already taken, so neither tag may have a live
    // block.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("SysB")).blocks, 0u);
}

}  // namespace
