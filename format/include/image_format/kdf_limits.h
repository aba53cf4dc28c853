// The costs of the passphrase derivation (Argon2id) the tool stores and accepts. One home for
// these numbers: the header format, the --kdf-* options and the check before an unlock all
// read them from here.
#pragma once

#include <cstdint>

namespace veldractl {

// Cost of the memory-hard derivation of one key slot.
struct KdfParameters {
    uint32_t opsLimit;         // passes over the memory
    uint32_t memLimitKiB;      // memory of the whole derivation, all lanes together
    uint32_t parallelism = 1;  // lanes, each derived on its own thread with memLimitKiB / parallelism
};

// What a header may hold at all: outside these it is damaged. A lane needs at least 8 MiB.
constexpr uint32_t kKdfMinOps = 1;
constexpr uint32_t kKdfMaxOps = 16;
constexpr uint32_t kKdfMinLaneMemKiB = 8 * 1024;
constexpr uint32_t kKdfMaxMemKiB = 4u << 20;  // 4 GiB
constexpr uint32_t kKdfMaxParallelism = 16;

// What the tool derives without being asked to go further (--allow-kdf-above): a header that
// asks for more is refused before any memory is taken, so a planted or damaged header cannot
// cost minutes and gigabytes.
struct KdfCap {
    uint32_t maxOps;
    uint32_t maxMemKiB;
    uint32_t maxParallelism;
};
constexpr KdfCap kAcceptedKdfCap{10, 1u << 20 /* 1 GiB */, 8};

inline bool WithinCap(const KdfParameters& kdf, const KdfCap& cap)
{
    return kdf.opsLimit <= cap.maxOps && kdf.memLimitKiB <= cap.maxMemKiB && kdf.parallelism <= cap.maxParallelism;
}

// The work of one derivation in KiB-passes (memory times passes). One unlock attempt, which
// tries a secret on every slot of its kind in turn, does at most the work of one slot at the
// cap: four slots at the cap cost one slot's time, not four.
inline uint64_t KdfWork(const KdfParameters& kdf) { return uint64_t(kdf.opsLimit) * kdf.memLimitKiB; }
inline uint64_t AttemptBudget(const KdfCap& cap) { return uint64_t(cap.maxOps) * cap.maxMemKiB; }

}  // namespace veldractl
