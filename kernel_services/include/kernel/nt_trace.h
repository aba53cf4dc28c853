// Debugger output.
#pragma once

#include <cstdarg>

#include "kernel/nt_types.h"

// printf-like; knows %ws and %S (16-bit text), %wZ (UNICODE_STRING*), %wC (16-bit character),
// %p, %s, %c, %d, %i, %u, %x, %X with flags, width, precision and l/ll/I64 sizes.
KSAPI ULONG DbgPrint(const char* format, ...);
// The same with an argument list; component and level are accepted and ignored.
KSAPI ULONG vDbgPrintEx(ULONG componentId, ULONG level, const char* format, va_list args);
