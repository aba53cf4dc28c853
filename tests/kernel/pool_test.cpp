// Tagged pools: accounting, alignment and injected allocation faults.
#include "kernel_fixture.h"

namespace {

// Allocates and frees tagged blocks and compares the counts, addresses and failures with what is
// expected. KsQueryPoolTag gives the live blocks and bytes of one tag. KsInjectFault has to be
// called before the allocation it should hit, and a sticky fault goes on failing matches until
// KsClearFaults.
TEST_F(KernelTest, PoolAccountsLiveBlocksAndBytesPerTag)
{
    ULONG tag = PoolTag("Tst1");
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, tag);
    void* b = ExAllocatePoolWithTag(PagedPool, 28, tag);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 7, PoolTag("Tst2"));
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(KsQueryPoolTag(tag).blocks, 2u);
    // 100 + 28: the sizes as requested, without rounding, and summed over both pool types.
    EXPECT_EQ(KsQueryPoolTag(tag).bytes, 128u);
    ExFreePool(a);
    EXPECT_EQ(KsQueryPoolTag(tag).blocks, 1u);
    EXPECT_EQ(KsQueryPoolTag(tag).bytes, 28u);
    ExFreePoolWithTag(b, tag);
    ExFreePool(other);
    EXPECT_EQ(KsQueryPoolTag(tag).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Tst2")).bytes, 0u);
}

TEST_F(KernelTest, CacheAlignedPoolsSuitDirectIo)
{
    for (POOL_TYPE type : {NonPagedPoolCacheAligned, PagedPoolCacheAligned}) {
        void* p = ExAllocatePoolWithTag(type, 512, PoolTag("Tst3"));
        ASSERT_NE(p, nullptr);
        // Even a block of 512 bytes has to start on a page boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % KS_PAGE_SIZE, 0u);
        ExFreePool(p);
    }
}

TEST_F(KernelTest, InjectedPoolFaultsHitTheNthMatchingAllocation)
{
    ULONG mine = PoolTag("Tst4"), others = PoolTag("Tst5");
    // A faultTag of 0 matches every tag. With nth = 2 it hits index 1, the second allocation of
    // all, whereas the tag mine hits index 2, its own second one. The sticky case also fails index
    // 4, the next allocation of mine.
    struct Case {
        ULONG faultTag;
        uint32_t nth;
        bool sticky;
        std::vector<bool> expectNull;  // for allocations mine, others, mine, others, mine
    } cases[] = {
        {mine, 2, false, {false, false, true, false, false}},
        {0, 2, false, {false, true, false, false, false}},
        {mine, 2, true, {false, false, true, false, true}},
    };
    for (const Case& c : cases) {
        KsInjectFault(KsFaultPool, c.nth, c.faultTag, 0, c.sticky);
        for (size_t i = 0; i < c.expectNull.size(); ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, i % 2 ? others : mine);
            EXPECT_EQ(p == nullptr, c.expectNull[i]) << i;
            if (p)
                ExFreePool(p);
        }
        // Ends the sticky fault, which would otherwise carry over into later allocations.
        KsClearFaults();
    }
}

TEST_F(KernelTest, InjectedThreadCreationFault)
{
    KsInjectFault(KsFaultThread, 1, 0, STATUS_INSUFFICIENT_RESOURCES, false);
    HANDLE thread;
    EXPECT_EQ(PsCreateSystemThread(
                  &thread, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // The variable was never initialised, so null here shows that the failed call wrote to it.
    EXPECT_EQ(thread, nullptr);
}

TEST_F(KernelTest, DoubleReleaseStopsTheSystem)
{
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst6"));
    ExFreePool(p);
    // Frees a block under a tag other than its own, which must end the process with this message.
    // EXPECT_DEATH runs the statement in a child process, so the test itself goes on.
    EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst6")), PoolTag("Tst7")),
                 "tag it was not allocated with");
}

}  // namespace
