// Basic types, status codes and list and string records of the kernel interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives the kernel interface its fixed-width types, status codes, list links and counted strings,
// on a host whose own long and wchar_t may have other widths. Exported functions use C linkage and
// default visibility so that separately built modules can find them by plain name. Statuses are
// signed numbers whose top bits give the severity, which the test macros rely on. Lists are
// circular and threaded through the records themselves; their helpers neither allocate nor lock,
// so callers must serialise access.
#define KSAPI extern "C" __attribute__((visibility("default")))

typedef int32_t NTSTATUS;
typedef uint8_t UCHAR;
typedef int8_t CCHAR;
typedef char CHAR;
typedef uint16_t USHORT;
typedef int16_t CSHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint8_t BOOLEAN;
typedef void* PVOID;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
// Text constants therefore need the u"" prefix; L"" literals have the host's wchar_t and don't
// match.
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG DEVICE_TYPE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Informational codes such as STATUS_PENDING (0x103) pass too, so success doesn't mean the request
// has finished. Warnings such as STATUS_DEVICE_BUSY (0x80000011) are negative and fail.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// True only for error severity: 0xC0000001 >> 30 is 3, but the warning 0x80000011 gives 2, so a
// warning fails both this test and NT_SUCCESS. The unsigned cast keeps the shift from copying the
// sign bit downwards.
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// Literals from 0x80000000 up don't fit a signed 32-bit value, so they pass through ULONG first;
// 0xC0000001 becomes -1073741823.
#define KS_STATUS(v) (static_cast<NTSTATUS>(static_cast<ULONG>(v)))
#define STATUS_SUCCESS KS_STATUS(0x00000000)
#define STATUS_WAIT_0 KS_STATUS(0x00000000)
#define STATUS_TIMEOUT KS_STATUS(0x00000102)
#define STATUS_PENDING KS_STATUS(0x00000103)
#define STATUS_REPARSE KS_STATUS(0x00000104)
#define STATUS_MORE_PROCESSING_REQUIRED KS_STATUS(0xC0000016)
#define STATUS_DEVICE_BUSY KS_STATUS(0x80000011)
#define STATUS_VERIFY_REQUIRED KS_STATUS(0x80000016)
#define STATUS_NO_MORE_FILES KS_STATUS(0x80000006)
#define STATUS_UNSUCCESSFUL KS_STATUS(0xC0000001)
#define STATUS_NOT_IMPLEMENTED KS_STATUS(0xC0000002)
#define STATUS_INVALID_HANDLE KS_STATUS(0xC0000008)
#define STATUS_INVALID_PARAMETER KS_STATUS(0xC000000D)
#define STATUS_NO_SUCH_DEVICE KS_STATUS(0xC000000E)
#define STATUS_NO_SUCH_FILE KS_STATUS(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST KS_STATUS(0xC0000010)
#define STATUS_END_OF_FILE KS_STATUS(0xC0000011)
#define STATUS_NO_MEMORY KS_STATUS(0xC0000017)
#define STATUS_ACCESS_DENIED KS_STATUS(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL KS_STATUS(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH KS_STATUS(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID KS_STATUS(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND KS_STATUS(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION KS_STATUS(0xC0000035)
#define STATUS_OBJECT_PATH_INVALID KS_STATUS(0xC0000039)
#define STATUS_OBJECT_PATH_NOT_FOUND KS_STATUS(0xC000003A)
#define STATUS_OBJECT_PATH_SYNTAX_BAD KS_STATUS(0xC000003B)
#define STATUS_SHARING_VIOLATION KS_STATUS(0xC0000043)
#define STATUS_DELETE_PENDING KS_STATUS(0xC0000056)
#define STATUS_DISK_FULL KS_STATUS(0xC000007F)
#define STATUS_INSUFFICIENT_RESOURCES KS_STATUS(0xC000009A)
#define STATUS_MEDIA_WRITE_PROTECTED KS_STATUS(0xC00000A2)
#define STATUS_DEVICE_NOT_READY KS_STATUS(0xC00000A3)
#define STATUS_FILE_IS_A_DIRECTORY KS_STATUS(0xC00000BA)
#define STATUS_NOT_SUPPORTED KS_STATUS(0xC00000BB)
#define STATUS_FILE_FORCED_CLOSED KS_STATUS(0xC00000B6)
#define STATUS_UNEXPECTED_NETWORK_ERROR KS_STATUS(0xC00000C4)
#define STATUS_VIRTUAL_CIRCUIT_CLOSED KS_STATUS(0xC00000D6)
#define STATUS_NOT_A_DIRECTORY KS_STATUS(0xC0000103)
#define STATUS_CANCELLED KS_STATUS(0xC0000120)
#define STATUS_INVALID_DEVICE_STATE KS_STATUS(0xC0000184)
#define STATUS_IO_DEVICE_ERROR KS_STATUS(0xC0000185)
#define STATUS_TOO_MANY_OPENED_FILES KS_STATUS(0xC000011F)
#define STATUS_NAME_TOO_LONG KS_STATUS(0xC0000106)
// A stored sector failed its authentication: changed, moved or torn.
#define STATUS_DATA_CHECKSUM_ERROR KS_STATUS(0xC000047A)

// Processor modes and interrupt levels.
#define KernelMode 0
#define UserMode 1
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;

// Must run before any other use: an empty list is a head that points to itself, not one filled
// with zeros.
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    // In an empty list this is the head itself, so the store to last->Flink below sets the head's
    // forward link without a special case.
    LIST_ENTRY* last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    LIST_ENTRY* first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
// Returns true when the list is now empty, as both neighbours are then the head. The entry keeps
// its old links, so removing it a second time would damage the list.
inline bool RemoveEntryList(LIST_ENTRY* entry)
{
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself, not null, so check IsListEmpty first; treating
// the head as a record would read unrelated memory.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head)
{
    LIST_ENTRY* entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

// Steps back from an embedded field to its record: a field at offset 0x18 found at 0x1018 belongs
// to the record at 0x1000. The address must really be that field, never a bare list head.
#define CONTAINING_RECORD(address, type, field)                                                                        \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Counted 16-bit text; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    // Doesn't count a terminator, and the text need not have one: "abc" has Length 6, and a buffer
    // with room for a terminator has MaximumLength 8.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;

// Two views of one 64-bit value, which rely on little-endian order: QuadPart 0x100000002 reads as
// LowPart 2 and HighPart 1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

// Device-control codes.
#define CTL_CODE(type, function, method, access)                                                                       \
    ((static_cast<ULONG>(type) << 16) | (static_cast<ULONG>(access) << 14) | (static_cast<ULONG>(function) << 2) |     \
     static_cast<ULONG>(method))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
// Undoes the lowest field of CTL_CODE: device type 7, function 1, access 0 and METHOD_NEITHER make
// 0x70007, and & 3 gives back 3.
#define METHOD_FROM_CTL_CODE(code) (static_cast<ULONG>(code) & 3)
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

// Access rights.
#define DELETE 0x00010000
#define SYNCHRONIZE 0x00100000
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS 0x001F01FF
