// Counted strings, 16-bit text and memory comparison.
#pragma once

#include "kernel/nt_types.h"

KSAPI void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Copies as much of source as fits in destination's buffer; null source gives length 0.
KSAPI void RtlCopyUnicodeString(PUNICODE_STRING destination, const UNICODE_STRING* source);
KSAPI BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive);
// Number of leading bytes that are equal.
KSAPI SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

// 16-bit text helpers (the host's wchar_t is 32 bits wide, so these work on WCHAR).
KSAPI SIZE_T wcslen16(PCWSTR s);
KSAPI int _wcsicmp(PCWSTR a, PCWSTR b);
KSAPI int wcscmp16(PCWSTR a, PCWSTR b);
KSAPI PWSTR wcscpy16(PWSTR destination, PCWSTR source);
KSAPI PWSTR wcscat16(PWSTR destination, PCWSTR source);
KSAPI WCHAR RtlUpcaseUnicodeChar(WCHAR c);

// A 32-bit registry value under a key, for a driver the "Parameters" key below the registry
// path given to its DriverEntry. STATUS_OBJECT_NAME_NOT_FOUND when the value is not set.
KSAPI NTSTATUS RtlQueryRegistryUlong(const UNICODE_STRING* keyPath, PCWSTR valueName, ULONG* value);

// Random bytes from the host's cryptographic generator; algorithm and flags as the platform's
// system-preferred generator takes them (null, 2).
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
KSAPI NTSTATUS BCryptGenRandom(PVOID algorithm, UCHAR* buffer, ULONG length, ULONG flags);
