// Memory descriptor lists. Host memory is one address space, so a locked buffer's system
// address is its own address; the flags follow the platform's rules.
#include "internal.h"

void kernel_services::InitializeMdl(PMDL mdl, PVOID virtualAddress, ULONG length)
{
    auto address = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Next = nullptr;
    mdl->Size = sizeof(MDL);
    mdl->MdlFlags = 0;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~uintptr_t(KS_PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(address & (KS_PAGE_SIZE - 1));
    mdl->ByteCount = length;
}

using namespace kernel_services;

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp)
{
    NTSTATUS ignored;
    if (ShouldFail(KsFaultMdl, 0, &ignored))
        return nullptr;
    auto* mdl = static_cast<MDL*>(PacketAlloc(sizeof(MDL), PoolTag("Mdl ")));
    if (!mdl)
        return nullptr;
    InitializeMdl(mdl, virtualAddress, length);
    if (irp) {
        if (!secondaryBuffer) {
            irp->MdlAddress = mdl;
        } else {
            // Walking the address of each link treats an empty chain and a tail alike: for A -> B,
            // p ends at &B->Next.
            PMDL* p = &irp->MdlAddress;
            while (*p)
                p = &(*p)->Next;
            *p = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl)
{
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        BugCheck("IoFreeMdl of an MDL that is still mapped");
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck("IoFreeMdl of an MDL whose pages are still locked");
    // An MDL made inside a packet's block is released with the packet.
    if (mdl->MdlFlags & kMdlEmbedded)
        return;
    InternalFree(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION)
{
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck("MmProbeAndLockPages of locked pages");
    mdl->Process = IoGetCurrentProcess();
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl)
{
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        BugCheck("MmUnlockPages of pages that are not locked");
    // The mapping goes first, since IoFreeMdl refuses an MDL that is still marked mapped.
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    // MDL_MAPPED_TO_SYSTEM_VA stays clear, so IoFreeMdl accepts this MDL without an unmap.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPages(PMDL mdl, KPROCESSOR_MODE)
{
    // Repeated mappings return the same address and are not counted: one unmap ends them all.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        BugCheck("MmMapLockedPages of pages that are not locked");
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || baseAddress != mdl->MappedSystemVa)
        BugCheck("MmUnmapLockedPages of an address that is not mapped");
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
}
