// The crypto service's side of the cipher seam: non-paged pool with tag "EFS2", zero-filled.
#include <cstring>

#include "cipher/platform.h"
#include "kernel/ntddk.h"

namespace cipher {

void* SessionAlloc(uint32_t size)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, PoolTag("EFS2"));
    if (block)
        std::memset(block, 0, size ? size : 1);
    return block;
}

void SessionFree(void* block)
{
    if (block)
        ExFreePool(block);
}

}  // namespace cipher
