// The AES-NI implementation. Every function that uses the instructions carries its own target
// attribute, so the rest of the build needs no special flags and this code runs only after
// CPUID has confirmed the instructions. Nothing here indexes a table with secret data: the
// S-box steps of the key expansion use AESENCLAST and the decryption schedule uses AESIMC.
#include "aes/rijndael_backend.h"
#include "aes/rijndael_path.h"
#include "aes/rijndael_xts.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

#include <atomic>
#include <cstring>
#include <immintrin.h>

#include "cipher/wipe.h"

#define VELDRA_AESNI __attribute__((target("aes,sse4.1")))

namespace {

// Reverses the bytes of each 32-bit lane: converts between the big-endian packed round-key
// words of the schedule and the byte order the instructions work on.
VELDRA_AESNI inline __m128i SwapWords(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

VELDRA_AESNI inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

VELDRA_AESNI inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Round key i converted from the record as it is needed. The parallel loops use this instead of
// a copy, so no key material is stored on the stack there; the loads cannot be hoisted out of the
// loops because the output may alias the record.
VELDRA_AESNI inline __m128i RecordKey(const uint32_t* rk, int i)
{
    return SwapWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i)));
}

// Round keys in instruction byte order for the serial modes, which reuse them for many
// dependent encryptions; wiped when the holder goes out of scope.
struct RoundKeys {
    __m128i k[15];
    int rounds;

    VELDRA_AESNI RoundKeys(const uint32_t* rk, int nr) : rounds(nr)
    {
        for (int i = 0; i <= nr; ++i)
            k[i] = RecordKey(rk, i);
    }
    ~RoundKeys() { cipher::SecureWipe(k, sizeof(__m128i) * (rounds + 1), 0); }
    RoundKeys(const RoundKeys&) = delete;
    RoundKeys& operator=(const RoundKeys&) = delete;
};

VELDRA_AESNI inline __m128i EncryptOne(__m128i b, const RoundKeys& keys)
{
    b = _mm_xor_si128(b, keys.k[0]);
    for (int r = 1; r < keys.rounds; ++r)
        b = _mm_aesenc_si128(b, keys.k[r]);
    return _mm_aesenclast_si128(b, keys.k[keys.rounds]);
}

VELDRA_AESNI inline __m128i DecryptOne(__m128i b, const RoundKeys& keys)
{
    b = _mm_xor_si128(b, keys.k[0]);
    for (int r = 1; r < keys.rounds; ++r)
        b = _mm_aesdec_si128(b, keys.k[r]);
    return _mm_aesdeclast_si128(b, keys.k[keys.rounds]);
}

// Eight independent blocks in flight hide the latency of the round instructions.
#define VELDRA_EIGHT(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7)

VELDRA_AESNI void EcbEncryptNarrow(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        const __m128i k0 = RecordKey(rk, 0);
#define LOAD(i) __m128i b##i = _mm_xor_si128(Load(in + 16 * (i)), k0);
        VELDRA_EIGHT(LOAD)
#undef LOAD
        for (int r = 1; r < rounds; ++r) {
            const __m128i kr = RecordKey(rk, r);
#define ROUND(i) b##i = _mm_aesenc_si128(b##i, kr);
            VELDRA_EIGHT(ROUND)
#undef ROUND
        }
        const __m128i kl = RecordKey(rk, rounds);
#define LAST(i) Store(out + 16 * (i), _mm_aesenclast_si128(b##i, kl));
        VELDRA_EIGHT(LAST)
#undef LAST
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(Load(in), RecordKey(rk, 0));
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesenc_si128(b, RecordKey(rk, r));
        Store(out, _mm_aesenclast_si128(b, RecordKey(rk, rounds)));
    }
}

VELDRA_AESNI void EcbDecryptNarrow(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        const __m128i k0 = RecordKey(rk, 0);
#define LOAD(i) __m128i b##i = _mm_xor_si128(Load(in + 16 * (i)), k0);
        VELDRA_EIGHT(LOAD)
#undef LOAD
        for (int r = 1; r < rounds; ++r) {
            const __m128i kr = RecordKey(rk, r);
#define ROUND(i) b##i = _mm_aesdec_si128(b##i, kr);
            VELDRA_EIGHT(ROUND)
#undef ROUND
        }
        const __m128i kl = RecordKey(rk, rounds);
#define LAST(i) Store(out + 16 * (i), _mm_aesdeclast_si128(b##i, kl));
        VELDRA_EIGHT(LAST)
#undef LAST
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(Load(in), RecordKey(rk, 0));
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesdec_si128(b, RecordKey(rk, r));
        Store(out, _mm_aesdeclast_si128(b, RecordKey(rk, rounds)));
    }
}

// The wide ECB path: VAES works on two blocks per 256-bit register. Sixteen blocks in eight
// registers keep both AES units busy through the four-cycle latency of each round instruction,
// twice the blocks in flight of the 128-bit loop above. Each round key is broadcast into both
// lanes straight from the record as the round needs it (a load and a shuffle per round for all
// sixteen blocks), so no key material is copied to the stack.
#define VELDRA_VAES __attribute__((target("vaes,avx2,aes,sse4.1")))

VELDRA_VAES inline __m256i WideKey(const uint32_t* rk, int i)
{
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                          11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i)));
    return _mm256_shuffle_epi8(k, swap);
}

VELDRA_VAES inline __m256i LoadWide(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELDRA_VAES inline void StoreWide(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

struct WideEncrypt {
    static constexpr bool kDecrypt = false;
    VELDRA_VAES static __m256i Round(__m256i b, __m256i k) { return _mm256_aesenc_epi128(b, k); }
    VELDRA_VAES static __m256i Last(__m256i b, __m256i k) { return _mm256_aesenclast_epi128(b, k); }
};

struct WideDecrypt {
    static constexpr bool kDecrypt = true;
    VELDRA_VAES static __m256i Round(__m256i b, __m256i k) { return _mm256_aesdec_epi128(b, k); }
    VELDRA_VAES static __m256i Last(__m256i b, __m256i k) { return _mm256_aesdeclast_epi128(b, k); }
};

// Blocks in groups of `Lanes` registers (two blocks each); every input block of a group is read
// before any output block is written, so in may be out. With a mask, the group's blocks are
// XORed with the mask's blocks at the same positions before encryption, or after decryption:
// the XOR is folded into the first round's key addition or into the last round's key.
template <class Op, int Lanes, bool Masked>
VELDRA_VAES inline void WideGroup(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, const uint8_t* mask)
{
    __m256i b[Lanes];
    __m256i k = WideKey(rk, 0);
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i) {
        b[i] = LoadWide(in + 32 * i);
        if (Masked && !Op::kDecrypt)
            b[i] = _mm256_xor_si256(b[i], LoadWide(mask + 32 * i));
        b[i] = _mm256_xor_si256(b[i], k);
    }
    for (int r = 1; r < rounds; ++r) {
        k = WideKey(rk, r);
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i)
            b[i] = Op::Round(b[i], k);
    }
    k = WideKey(rk, rounds);
#pragma GCC unroll 8
    for (int i = 0; i < Lanes; ++i)
        StoreWide(out + 32 * i,
                  Op::Last(b[i], Masked && Op::kDecrypt ? _mm256_xor_si256(k, LoadWide(mask + 32 * i)) : k));
}

// mask, when given, holds maskBlocks blocks (a multiple of 16) and repeats over the data.
template <class Op, bool Masked>
VELDRA_VAES void EcbWide(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                         const uint8_t* mask, size_t maskBlocks)
{
    size_t at = 0;  // block position within the mask
    auto maskAt = [&](size_t group) {
        const uint8_t* m = mask + 16 * at;
        at += group;
        if (at == maskBlocks)
            at = 0;
        return m;
    };
    for (; blocks >= 16; blocks -= 16, in += 256, out += 256)
        WideGroup<Op, 8, Masked>(rk, rounds, in, out, Masked ? maskAt(16) : nullptr);
    if (blocks >= 8) {
        WideGroup<Op, 4, Masked>(rk, rounds, in, out, Masked ? maskAt(8) : nullptr);
        blocks -= 8, in += 128, out += 128;
    }
    if (blocks >= 4) {
        WideGroup<Op, 2, Masked>(rk, rounds, in, out, Masked ? maskAt(4) : nullptr);
        blocks -= 4, in += 64, out += 64;
    }
    if (blocks >= 2) {
        WideGroup<Op, 1, Masked>(rk, rounds, in, out, Masked ? maskAt(2) : nullptr);
        blocks -= 2, in += 32, out += 32;
    }
    if (blocks) {
        // The last odd block in the low lane; the high lane's result is dropped.
        const uint8_t* m = Masked ? maskAt(1) : nullptr;
        __m128i b = Load(in);
        if (Masked && !Op::kDecrypt)
            b = _mm_xor_si128(b, Load(m));
        b = _mm_xor_si128(b, RecordKey(rk, 0));
        for (int r = 1; r < rounds; ++r)
            b = _mm256_castsi256_si128(Op::Round(_mm256_castsi128_si256(b), WideKey(rk, r)));
        b = _mm256_castsi256_si128(Op::Last(_mm256_castsi128_si256(b), WideKey(rk, rounds)));
        if (Masked && Op::kDecrypt)
            b = _mm_xor_si128(b, Load(m));
        Store(out, b);
    }
}

#undef VELDRA_VAES

// ECX of CPUID leaf 1, the basic feature flags; 0 where the leaf is missing.
unsigned FeatureFlags()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) ? ecx : 0;
}

bool CpuHasWideAes()
{
    unsigned eax = 0, ebx = 0, ecx = FeatureFlags(), edx = 0;
    constexpr unsigned kOsXsave = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    if ((ecx & (kOsXsave | kAvx)) != (kOsXsave | kAvx))
        return false;
    // The operating system saves the SSE and AVX register state.
    unsigned xcrLow = 0, xcrHigh = 0;
    __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 6u) != 6u)
        return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    constexpr unsigned kAvx2 = 1u << 5;  // EBX
    constexpr unsigned kVaes = 1u << 9;  // ECX
    return (ebx & kAvx2) && (ecx & kVaes);
}

// VPCLMULQDQ (carry-less multiplication on 256-bit registers), CPUID leaf 7 ECX bit 10.
bool CpuHasVpclmulqdq()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 10));
}

// Whether ECB takes the wide path: decided once, or forced to the 128-bit loop by tests.
std::atomic<bool> g_wide{CpuHasWideAes()};

VELDRA_AESNI void EcbEncrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    if (g_wide.load(std::memory_order_relaxed))
        EcbWide<WideEncrypt, false>(rk, rounds, in, out, blocks, nullptr, 0);
    else
        EcbEncryptNarrow(rk, rounds, in, out, blocks);
}

VELDRA_AESNI void EcbDecrypt(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks)
{
    if (g_wide.load(std::memory_order_relaxed))
        EcbWide<WideDecrypt, false>(rk, rounds, in, out, blocks, nullptr, 0);
    else
        EcbDecryptNarrow(rk, rounds, in, out, blocks);
}

// The fused mask loops exist on the wide path only; elsewhere the caller XORs the mask itself.
template <class Op>
bool EcbMasked(const uint32_t* rk, int rounds, const uint8_t* mask, size_t maskBlocks, const uint8_t* in, uint8_t* out,
               size_t blocks)
{
    if (!g_wide.load(std::memory_order_relaxed) || maskBlocks == 0 || maskBlocks % 16 != 0)
        return false;
    EcbWide<Op, true>(rk, rounds, in, out, blocks, mask, maskBlocks);
    return true;
}

VELDRA_AESNI void CbcEncrypt(const uint32_t* rk, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                             size_t blocks)
{
    RoundKeys keys(rk, rounds);
    __m128i chain = Load(iv);
    for (; blocks; --blocks, in += 16, out += 16) {
        chain = EncryptOne(_mm_xor_si128(chain, Load(in)), keys);
        Store(out, chain);
    }
}

VELDRA_AESNI void CbcDecrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out,
                             size_t blocks)
{
    __m128i previous = Load(iv);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        const __m128i k0 = RecordKey(rk, 0);
        // All eight ciphertext blocks are read before any output is written (in may be out).
#define LOAD(i)                                                                                                        \
    const __m128i c##i = Load(in + 16 * (i));                                                                          \
    __m128i b##i = _mm_xor_si128(c##i, k0);
        VELDRA_EIGHT(LOAD)
#undef LOAD
        for (int r = 1; r < rounds; ++r) {
            const __m128i kr = RecordKey(rk, r);
#define ROUND(i) b##i = _mm_aesdec_si128(b##i, kr);
            VELDRA_EIGHT(ROUND)
#undef ROUND
        }
        const __m128i kl = RecordKey(rk, rounds);
#define LAST(i) b##i = _mm_aesdeclast_si128(b##i, kl);
        VELDRA_EIGHT(LAST)
#undef LAST
        Store(out, _mm_xor_si128(b0, previous));
        Store(out + 16, _mm_xor_si128(b1, c0));
        Store(out + 32, _mm_xor_si128(b2, c1));
        Store(out + 48, _mm_xor_si128(b3, c2));
        Store(out + 64, _mm_xor_si128(b4, c3));
        Store(out + 80, _mm_xor_si128(b5, c4));
        Store(out + 96, _mm_xor_si128(b6, c5));
        Store(out + 112, _mm_xor_si128(b7, c6));
        previous = c7;
    }
    if (blocks) {
        RoundKeys keys(rk, rounds);
        for (; blocks; --blocks, in += 16, out += 16) {
            const __m128i c = Load(in);
            Store(out, _mm_xor_si128(DecryptOne(c, keys), previous));
            previous = c;
        }
    }
    Store(iv, previous);
}

#undef VELDRA_EIGHT

inline uint64_t LoadBig64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

inline void StoreBig64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// One-bit feedback keeps the 128-bit chaining value as two big-endian halves in general
// registers, where the shift is cheap, and rebuilds the vector for each encryption.
struct Cfb1Chain {
    uint64_t high;
    uint64_t low;

    explicit Cfb1Chain(const uint8_t* iv) : high(LoadBig64(iv)), low(LoadBig64(iv + 8)) {}
    void Save(uint8_t* iv) const
    {
        StoreBig64(iv, high);
        StoreBig64(iv + 8, low);
    }
    void ShiftIn(unsigned bit)
    {
        high = (high << 1) | (low >> 63);
        low = (low << 1) | bit;
    }
    // Top bit of the first byte of E(chain), as 0 or 1.
    VELDRA_AESNI unsigned StreamBit(const RoundKeys& keys) const
    {
        const __m128i v = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                                         static_cast<long long>(__builtin_bswap64(high)));
        return (static_cast<unsigned>(_mm_cvtsi128_si32(EncryptOne(v, keys))) >> 7) & 1;
    }
};

VELDRA_AESNI void Cfb1Encrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks)
{
    RoundKeys keys(rk, rounds);
    Cfb1Chain chain(iv);
    for (; blocks; --blocks, in += 16, out += 16) {
        uint64_t half[2] = {LoadBig64(in), LoadBig64(in + 8)};
        for (int k = 0; k < 128; ++k) {
            const int shift = 63 - (k & 63);
            uint64_t& h = half[k >> 6];
            h ^= uint64_t{chain.StreamBit(keys)} << shift;
            chain.ShiftIn(static_cast<unsigned>(h >> shift) & 1);
        }
        StoreBig64(out, half[0]);
        StoreBig64(out + 8, half[1]);
    }
    chain.Save(iv);
}

VELDRA_AESNI void Cfb1Decrypt(const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks)
{
    RoundKeys keys(rk, rounds);
    Cfb1Chain chain(iv);
    for (; blocks; --blocks, in += 16, out += 16) {
        uint64_t half[2] = {LoadBig64(in), LoadBig64(in + 8)};
        for (int k = 0; k < 128; ++k) {
            const int shift = 63 - (k & 63);
            uint64_t& h = half[k >> 6];
            const unsigned stream = chain.StreamBit(keys);
            chain.ShiftIn(static_cast<unsigned>(h >> shift) & 1);
            h ^= uint64_t{stream} << shift;
        }
        StoreBig64(out, half[0]);
        StoreBig64(out + 8, half[1]);
    }
    chain.Save(iv);
}

// SubWord through AESENCLAST: with the word in all four columns ShiftRows moves nothing, so
// the result is SubBytes of the word, whatever its byte order.
VELDRA_AESNI uint32_t SubWordAesni(uint32_t w)
{
    const __m128i v = _mm_set1_epi32(static_cast<int>(w));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aesenclast_si128(v, _mm_setzero_si128())));
}

int KeySetupEnc(uint32_t* rk, const uint8_t* key, int keyBits)
{
    return rijndael_expandKey(rk, key, keyBits, SubWordAesni);
}

VELDRA_AESNI void InvMixColumnsAesni(uint32_t* rk, int rounds)
{
    for (int i = 1; i < rounds; ++i) {
        auto* p = reinterpret_cast<__m128i*>(rk + 4 * i);
        _mm_storeu_si128(p, SwapWords(_mm_aesimc_si128(SwapWords(_mm_loadu_si128(p)))));
    }
}

int KeySetupDec(uint32_t* rk, const uint8_t* key, int keyBits)
{
    const int rounds = KeySetupEnc(rk, key, keyBits);
    if (rounds == 0)
        return 0;
    rijndael_reverseRoundKeys(rk, rounds);
    InvMixColumnsAesni(rk, rounds);
    return rounds;
}

constexpr RijndaelBackend kAesniBackend = {
    KeySetupEnc,
    KeySetupDec,
    EcbEncrypt,
    EcbDecrypt,
    CbcEncrypt,
    CbcDecrypt,
    Cfb1Encrypt,
    Cfb1Decrypt,
    EcbMasked<WideEncrypt>,
    EcbMasked<WideDecrypt>,
};

}  // namespace

const RijndaelBackend* RijndaelAesniBackend() { return &kAesniBackend; }

bool RijndaelCpuHasWideAes() { return CpuHasWideAes(); }

bool RijndaelCpuHasVpclmulqdq() { return CpuHasVpclmulqdq(); }

void RijndaelForceNarrowAesni(bool force) { g_wide.store(!force && CpuHasWideAes(), std::memory_order_relaxed); }

bool RijndaelWideAesniActive() { return g_wide.load(std::memory_order_relaxed); }

bool RijndaelCpuHasAesni()
{
    const unsigned ecx = FeatureFlags();
    constexpr unsigned kSsse3 = 1u << 9;
    constexpr unsigned kSse41 = 1u << 19;
    constexpr unsigned kAes = 1u << 25;
    return (ecx & (kSsse3 | kSse41 | kAes)) == (kSsse3 | kSse41 | kAes);
}

#else

const RijndaelBackend* RijndaelAesniBackend() { return nullptr; }
bool RijndaelCpuHasAesni() { return false; }
bool RijndaelCpuHasWideAes() { return false; }
bool RijndaelCpuHasVpclmulqdq() { return false; }
void RijndaelForceNarrowAesni(bool) {}
bool RijndaelWideAesniActive() { return false; }

#endif
