// The sector transform: each piece of up to 512 bytes is whitened with the key's whitening
// block and transformed by the key's module, as if by one module call per piece.
//
// Where a module's transform of several whole pieces at once gives the same bytes as one call
// per piece (block ciphers in ECB, whose blocks divide a piece), all whole pieces of a request go
// in one call, and a module with a masked transform whitens them in the same pass; the stored
// form is the same. The key's lock is taken only for a module whose calls write its session. The
// modules of this service keep no per-call state in their sessions (Blowfish and Triple DES work
// in the caller's buffer, Twofish reads its subkeys in either order, RC4 builds its state on
// the stack), so requests for one key, from several disk workers, run in parallel. The
// reference taken by FindInList keeps the entry alive while a free-key overtakes a request.
// Keys of the tweaked modes skip all of this: one call over the whole request, numbered from
// the start value.
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "key_table.h"

namespace {

constexpr uint32_t kPiece = 512;

// XORs the first 4 * (n / 4) bytes of the piece with the whitening block; the last n mod 4
// bytes are left alone. Whole 32-byte lanes go through AVX2 where the processor has it.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint32_t WhitenWide(unsigned char* piece, const unsigned char* whitening,
                                                    uint32_t bytes)
{
    uint32_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece + i));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(whitening + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(piece + i), _mm256_xor_si256(a, w));
    }
    return i;
}

const bool g_wideWhiten = __builtin_cpu_supports("avx2");
#endif

void Whiten(unsigned char* piece, const unsigned char* whitening, uint32_t n)
{
    uint32_t bytes = n & ~3u;
    uint32_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (g_wideWhiten)
        i = WhitenWide(piece, whitening, bytes);
#endif
    for (; i < bytes; i += 4) {
        uint32_t a, w;
        std::memcpy(&a, piece + i, 4);
        std::memcpy(&w, whitening + i, 4);
        a ^= w;
        std::memcpy(piece + i, &a, 4);
    }
}

// A module that did nothing with its data must not let them pass as transformed.
NTSTATUS Produced(uint32_t produced) { return produced ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES; }

// Whitens `length` bytes piece by piece; the last piece may be short.
void WhitenPieces(unsigned char* data, const unsigned char* whitening, uint32_t length)
{
    for (uint32_t offset = 0; offset < length; offset += kPiece)
        Whiten(data + offset, whitening, length - offset < kPiece ? length - offset : kPiece);
}

// One module call over `length` bytes, whitened piece by piece before an encryption and after
// a decryption.
NTSTATUS ModuleCall(const KeyEntry* entry, unsigned char* data, uint32_t length, bool encrypt)
{
    uint32_t produced = 0;
    if (encrypt) {
        WhitenPieces(data, entry->Whitening, length);
        entry->Module->EncryptData(entry->Session, data, length, data, &produced);
    } else {
        entry->Module->DecryptData(entry->Session, data, length, data, &produced);
        WhitenPieces(data, entry->Whitening, length);
    }
    return Produced(produced);
}

// `length` bytes of whole pieces: whitened and transformed in one pass where the module has a
// masked transform, else in one module call.
NTSTATUS TransformTogether(const KeyEntry* entry, unsigned char* data, uint32_t length, bool encrypt)
{
    const cipher::MaskedTransform masked = encrypt ? entry->Traits.encryptMasked : entry->Traits.decryptMasked;
    if (!masked)
        return ModuleCall(entry, data, length, encrypt);
    masked(entry->Session, entry->Whitening, kPiece, data, length);
    return STATUS_SUCCESS;
}

// A tweaked key: the start value is the number of the first sector, no whitening, no lock
// (its session is only read). A length that is not whole sectors is refused unchanged.
NTSTATUS TweakedCall(const KeyEntry* entry, const uint8_t* startValue, unsigned char* data, uint32_t length,
                     bool encrypt)
{
    uint64_t firstSector = 0;
    for (int i = 7; i >= 0; --i)
        firstSector = (firstSector << 8) | startValue[i];
    const bool done = encrypt ? entry->Tweaked->EncryptSectors(entry->Session, firstSector, data, length)
                              : entry->Tweaked->DecryptSectors(entry->Session, firstSector, data, length);
    return done ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS TransformSectors(uint32_t handle, const uint8_t* startValue, unsigned char* source, unsigned char* destination,
                          uint32_t length, bool encrypt)
{
    KeyEntry* entry = FindInList(&g_keyList, handle);
    if (!entry)
        DbgPrint("KH: %08X not found\n", handle);
    if (length == 0) {
        ReleaseKey(entry);
        return STATUS_SUCCESS;
    }
    // The entry found above stays referenced for the whole request, so it is tested as it is;
    // a handle that was not found goes through the full test and its traces.
    if (!entry || !HasModule(entry)) {
        TestKey(handle);
        ReleaseKey(entry);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A sealed key's sectors move only with their tags (the seal and unseal requests).
    if (entry->TagState) {
        ReleaseKey(entry);
        return STATUS_INVALID_PARAMETER;
    }
    if (source != destination)
        std::memmove(destination, source, length);
    if (entry->Tweaked) {
        const NTSTATUS status = TweakedCall(entry, startValue, destination, length, encrypt);
        ReleaseKey(entry);
        return status;
    }
    const bool serialise = !entry->Traits.callsMayOverlap;
    if (serialise)
        ExAcquireFastMutex(&entry->Lock);
    // Every whole piece in one module call where the module's transform of the pieces one by
    // one and of all of them at once are the same bytes; then what remains piece by piece.
    const uint32_t cutUnit = entry->Traits.cutUnit;
    const uint32_t together = cutUnit && kPiece % cutUnit == 0 ? length - length % kPiece : 0;
    NTSTATUS status = together ? TransformTogether(entry, destination, together, encrypt) : STATUS_SUCCESS;
    for (uint32_t offset = together; NT_SUCCESS(status) && offset < length; offset += kPiece) {
        uint32_t n = length - offset < kPiece ? length - offset : kPiece;
        status = ModuleCall(entry, destination + offset, n, encrypt);
    }
    if (serialise)
        ExReleaseFastMutex(&entry->Lock);
    ReleaseKey(entry);
    return status;
}

}  // namespace

NTSTATUS EncryptSectors(uint32_t handle, const uint8_t* startValue, unsigned char* source, unsigned char* destination,
                        uint32_t length)
{
    return TransformSectors(handle, startValue, source, destination, length, true);
}

NTSTATUS DecryptSectors(uint32_t handle, const uint8_t* startValue, unsigned char* source, unsigned char* destination,
                        uint32_t length)
{
    return TransformSectors(handle, startValue, source, destination, length, false);
}
