// Counted strings and 16-bit text.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

// Initializes, copies, compares and folds 16-bit text, both as counted strings and as
// zero-terminated ones, and fills buffers with random bytes. The counted-string lengths are in
// bytes, so loops and terminator writes divide by the size of a WCHAR. Case folding comes in two
// forms: RtlEqualUnicodeString goes through RtlUpcaseUnicodeChar, while _wcsicmp lowers letters by
// itself. Nothing here keeps state between calls.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    destination->Buffer = const_cast<PWSTR>(source);
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = wcslen16(source) * sizeof(WCHAR);
    // Length is 16 bits wide and MaximumLength must still hold the terminator on top. For 40000
    // characters, 80000 bytes become 65532, and MaximumLength becomes 65534.
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, const UNICODE_STRING* source)
{
    if (!source || !source->Buffer) {
        destination->Length = 0;
        return;
    }
    USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    // Rounding down to even keeps whole characters. With 10 source bytes and a MaximumLength of 7,
    // 6 bytes are copied, and no terminator follows because 8 exceeds 7.
    bytes &= ~1;
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive)
{
    if (a->Length != b->Length)
        return FALSE;
    for (USHORT i = 0; i < a->Length / sizeof(WCHAR); ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y)
            return FALSE;
    }
    return TRUE;
}

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length)
{
    // The result is the number of leading bytes that match, not an order, so equal blocks return
    // the full length without the byte loop.
    if (std::memcmp(a, b, length) == 0)
        return length;
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i])
        ++i;
    return i;
}

SIZE_T wcslen16(PCWSTR s)
{
    SIZE_T n = 0;
    while (s[n])
        ++n;
    return n;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    if (c >= u'a' && c <= u'z')
        return static_cast<WCHAR>(c - u'a' + u'A');
    // Latin-1 small letters, except the two without a capital in that range.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<WCHAR>(c - 0x20);
    return c;
}

// The case chosen for folding decides the order of characters between Z and a: '_' (0x5F) sorts
// before 'A' here, because 'A' is compared as 0x61. Letters outside A to Z are compared as they
// are.
int _wcsicmp(PCWSTR a, PCWSTR b)
{
    for (;; ++a, ++b) {
        // Like the platform, compare in lower case.
        WCHAR x = *a, y = *b;
        if (x >= u'A' && x <= u'Z')
            x = static_cast<WCHAR>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<WCHAR>(y - u'A' + u'a');
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int wcscmp16(PCWSTR a, PCWSTR b)
{
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (!*a)
            return 0;
    }
}

PWSTR wcscpy16(PWSTR destination, PCWSTR source)
{
    PWSTR d = destination;
    while ((*d++ = *source++))
        ;
    return destination;
}

PWSTR wcscat16(PWSTR destination, PCWSTR source)
{
    wcscpy16(destination + wcslen16(destination), source);
    return destination;
}

NTSTATUS BCryptGenRandom(PVOID, UCHAR* buffer, ULONG length, ULONG)
{
    ULONG done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked, so the loop continues from what is done; a
        // call interrupted by a signal is repeated.
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += static_cast<ULONG>(n);
    }
    return STATUS_SUCCESS;
}
