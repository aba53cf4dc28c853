// The crypto service's side of the cipher seam: non-paged pool with tag "EFS2", zero-filled,
// and traces to the debugger.
#include <cstdarg>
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

void SessionTrace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vDbgPrintEx(0, 0, format, args);
    va_end(args);
}

}  // namespace cipher
