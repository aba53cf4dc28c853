// The XTS-AES-256 sector loops on AES instructions: one with AES-NI on 128-bit registers, eight
// blocks in flight, and one with VAES on 256-bit registers, sixteen blocks (half a 512-byte unit)
// in eight registers in flight. Every function carries its own target attribute and runs only
// after CPUID has confirmed the instructions. Round keys are broadcast from the key record as
// each round needs them, so no key material is copied to the stack.
#include "aes/rijndael_xts.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "aes/rijndael_backend.h"
#include "aes/rijndael_path.h"
#include "xts/xts_units.h"

namespace {

#define VELDRA_XTS_AESNI __attribute__((target("aes,sse4.1")))

VELDRA_XTS_AESNI inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

VELDRA_XTS_AESNI inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

VELDRA_XTS_AESNI inline __m128i Key(const uint8_t (*k)[16], int r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k[r]));
}

// The tweak times alpha: a one-bit shift of the little-endian 128-bit number, the bit shifted
// out folded back as 0x87.
VELDRA_XTS_AESNI inline __m128i MulAlpha(__m128i t)
{
    const __m128i carries = _mm_shuffle_epi32(_mm_srli_epi64(t, 63), 0x4E);
    const __m128i fold = _mm_and_si128(_mm_sub_epi64(_mm_setzero_si128(), carries), _mm_set_epi64x(1, 0x87));
    return _mm_xor_si128(_mm_slli_epi64(t, 1), fold);
}

struct NarrowEncrypt {
    VELDRA_XTS_AESNI static const uint8_t (*Keys(const RijndaelXtsKeys* k))[16] { return k->dataEnc; }
    VELDRA_XTS_AESNI static __m128i Round(__m128i b, __m128i k) { return _mm_aesenc_si128(b, k); }
    VELDRA_XTS_AESNI static __m128i Last(__m128i b, __m128i k) { return _mm_aesenclast_si128(b, k); }
};

struct NarrowDecrypt {
    VELDRA_XTS_AESNI static const uint8_t (*Keys(const RijndaelXtsKeys* k))[16] { return k->dataDec; }
    VELDRA_XTS_AESNI static __m128i Round(__m128i b, __m128i k) { return _mm_aesdec_si128(b, k); }
    VELDRA_XTS_AESNI static __m128i Last(__m128i b, __m128i k) { return _mm_aesdeclast_si128(b, k); }
};

// The tweaks of up to eight consecutive units, encrypted side by side.
VELDRA_XTS_AESNI inline void EightUnitTweaksNarrow(const RijndaelXtsKeys* keys, uint64_t first, __m128i t[8])
{
    const __m128i k0 = Key(keys->tweakEnc, 0);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        t[i] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(first + i)), k0);
    for (int r = 1; r < kXtsAesRounds; ++r) {
        const __m128i kr = Key(keys->tweakEnc, r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            t[i] = _mm_aesenc_si128(t[i], kr);
    }
    const __m128i kl = Key(keys->tweakEnc, kXtsAesRounds);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        t[i] = _mm_aesenclast_si128(t[i], kl);
}

// The last round's key addition is a XOR, so the closing tweak XOR folds into its key.
template <class Op>
VELDRA_XTS_AESNI void NarrowUnits(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    const uint8_t(*k)[16] = Op::Keys(keys);
    while (units > 0) {
        __m128i tweaks[8];
        EightUnitTweaksNarrow(keys, firstUnit, tweaks);
        const size_t here = units < 8 ? units : 8;
        for (size_t u = 0; u < here; ++u) {
            __m128i tweak = tweaks[u];
            for (uint32_t group = 0; group < xts::kBlocksPerUnit / 8; ++group, data += 128) {
                __m128i t[8], b[8];
                const __m128i k0 = Key(k, 0);
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    t[i] = tweak;
                    tweak = MulAlpha(tweak);
                    b[i] = _mm_xor_si128(_mm_xor_si128(Load(data + 16 * i), t[i]), k0);
                }
                for (int r = 1; r < kXtsAesRounds; ++r) {
                    const __m128i kr = Key(k, r);
#pragma GCC unroll 8
                    for (int i = 0; i < 8; ++i)
                        b[i] = Op::Round(b[i], kr);
                }
                const __m128i kl = Key(k, kXtsAesRounds);
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i)
                    Store(data + 16 * i, Op::Last(b[i], _mm_xor_si128(kl, t[i])));
            }
        }
        firstUnit += here;
        units -= here;
    }
}

#define VELDRA_XTS_VAES __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,sse4.1")))

VELDRA_XTS_VAES inline __m256i WideKey(const uint8_t (*k)[16], int r)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k[r])));
}

VELDRA_XTS_VAES inline __m256i LoadWide(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELDRA_XTS_VAES inline void StoreWide(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Each 128-bit lane times alpha^k for the shift counts in `by` (per 64-bit half, both halves of
// a lane alike, 0 to 56): the lane shifted left as a 128-bit number, the bits shifted out of
// its top folded back by a carry-less multiplication with 0x87.
VELDRA_XTS_VAES inline __m256i MulAlphaPow(__m256i t, __m256i by)
{
    const __m256i out = _mm256_srlv_epi64(t, _mm256_sub_epi64(_mm256_set1_epi64x(64), by));
    const __m256i crossed = _mm256_shuffle_epi32(out, 0x4E);  // swap the halves of each lane
    const __m256i folded = _mm256_clmulepi64_epi128(crossed, _mm256_set1_epi64x(0x87), 0x00);
    // Low half: the fold of the high half's top bits; high half: the low half's top bits.
    const __m256i carry = _mm256_blend_epi32(folded, crossed, 0xCC);
    return _mm256_xor_si256(_mm256_sllv_epi64(t, by), carry);
}

struct WideEncrypt {
    VELDRA_XTS_VAES static const uint8_t (*Keys(const RijndaelXtsKeys* k))[16] { return k->dataEnc; }
    VELDRA_XTS_VAES static __m256i Round(__m256i b, __m256i k) { return _mm256_aesenc_epi128(b, k); }
    VELDRA_XTS_VAES static __m256i Last(__m256i b, __m256i k) { return _mm256_aesenclast_epi128(b, k); }
};

struct WideDecrypt {
    VELDRA_XTS_VAES static const uint8_t (*Keys(const RijndaelXtsKeys* k))[16] { return k->dataDec; }
    VELDRA_XTS_VAES static __m256i Round(__m256i b, __m256i k) { return _mm256_aesdec_epi128(b, k); }
    VELDRA_XTS_VAES static __m256i Last(__m256i b, __m256i k) { return _mm256_aesdeclast_epi128(b, k); }
};

// Sixteen blocks of a unit in eight registers, register i holding the two blocks whose tweaks
// are the pair (T * alpha^(2 * (first + i)), T * alpha^(2 * (first + i) + 1)), `pair` being
// (T, T * alpha).
template <class Op>
VELDRA_XTS_VAES inline void WideGroup(const uint8_t (*k)[16], __m256i pair, int first, uint8_t* data)
{
    __m256i t[8], b[8];
    const __m256i k0 = WideKey(k, 0);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[i] = MulAlphaPow(pair, _mm256_set1_epi64x(2 * (first + i)));
        b[i] = _mm256_xor_si256(_mm256_xor_si256(LoadWide(data + 32 * i), t[i]), k0);
    }
    for (int r = 1; r < kXtsAesRounds; ++r) {
        const __m256i kr = WideKey(k, r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            b[i] = Op::Round(b[i], kr);
    }
    const __m256i kl = WideKey(k, kXtsAesRounds);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        StoreWide(data + 32 * i, Op::Last(b[i], _mm256_xor_si256(kl, t[i])));
}

// The tweaks of up to eight consecutive units, two per register (unit first + 2i in the low
// lane of register i, first + 2i + 1 in its high lane): four independent encryptions that hide
// each other's latency.
VELDRA_XTS_VAES inline void EightUnitTweaks(const RijndaelXtsKeys* keys, uint64_t first, __m256i t[4])
{
    const __m256i base = _mm256_set_epi64x(0, static_cast<long long>(first + 1), 0, static_cast<long long>(first));
    const __m256i k0 = WideKey(keys->tweakEnc, 0);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        t[i] = _mm256_xor_si256(_mm256_add_epi64(base, _mm256_set_epi64x(0, 2 * i, 0, 2 * i)), k0);
    for (int r = 1; r < kXtsAesRounds; ++r) {
        const __m256i kr = WideKey(keys->tweakEnc, r);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            t[i] = _mm256_aesenc_epi128(t[i], kr);
    }
    const __m256i kl = WideKey(keys->tweakEnc, kXtsAesRounds);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        t[i] = _mm256_aesenclast_epi128(t[i], kl);
}

template <class Op>
VELDRA_XTS_VAES void WideUnits(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    const uint8_t(*k)[16] = Op::Keys(keys);
    while (units > 0) {
        __m256i tweaks[4];
        EightUnitTweaks(keys, firstUnit, tweaks);
        const size_t here = units < 8 ? units : 8;
        for (size_t u = 0; u < here; ++u, data += xts::kUnitBytes) {
            // This unit's tweak in both lanes, then (T, T * alpha).
            const __m256i both = u % 2 ? _mm256_permute2x128_si256(tweaks[u / 2], tweaks[u / 2], 0x11)
                                       : _mm256_permute2x128_si256(tweaks[u / 2], tweaks[u / 2], 0x00);
            const __m256i pair = MulAlphaPow(both, _mm256_set_epi64x(1, 1, 0, 0));
            WideGroup<Op>(k, pair, 0, data);
            WideGroup<Op>(k, pair, 8, data + 256);
        }
        firstUnit += here;
        units -= here;
    }
}

constexpr RijndaelXtsLoops kAesniLoops = {NarrowUnits<NarrowEncrypt>, NarrowUnits<NarrowDecrypt>};
constexpr RijndaelXtsLoops kVaesLoops = {WideUnits<WideEncrypt>, WideUnits<WideDecrypt>};

const bool g_aesni = RijndaelCpuHasAesni();
const bool g_vaes = g_aesni && RijndaelCpuHasWideAes() && RijndaelCpuHasVpclmulqdq();

}  // namespace

const RijndaelXtsLoops* RijndaelXtsAesniLoops() { return g_aesni ? &kAesniLoops : nullptr; }

const RijndaelXtsLoops* RijndaelXtsVaesLoops() { return g_vaes ? &kVaesLoops : nullptr; }

#else

const RijndaelXtsLoops* RijndaelXtsAesniLoops() { return nullptr; }
const RijndaelXtsLoops* RijndaelXtsVaesLoops() { return nullptr; }

#endif
