// Tagged pools and memory descriptor lists.
#pragma once

#include "kernel/nt_types.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
};

// Four characters in the order they are written, as the platform packs them.
constexpr ULONG PoolTag(const char (&t)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

// Null when memory is short (or an injected fault says so). Cache-aligned kinds are aligned
// for the host's direct I/O.
KSAPI PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
KSAPI void ExFreePool(PVOID block);
KSAPI void ExFreePoolWithTag(PVOID block, ULONG tag);

// Memory descriptor list: describes a caller buffer that a driver may map into system space.
struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
typedef MDL* PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_IO_SPACE 0x0800

#define KS_PAGE_SIZE 4096

enum LOCK_OPERATION {
    IoReadAccess = 0,
    IoWriteAccess = 1,
    IoModifyAccess = 2
};
enum MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1
};
enum MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
};

inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }

struct IRP;
KSAPI PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
KSAPI void IoFreeMdl(PMDL mdl);
KSAPI void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
KSAPI void MmUnlockPages(PMDL mdl);
KSAPI void MmBuildMdlForNonPagedPool(PMDL mdl);
KSAPI PVOID MmMapLockedPages(PMDL mdl, KPROCESSOR_MODE mode);
KSAPI void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

inline PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    return MmMapLockedPages(mdl, KernelMode);
}
