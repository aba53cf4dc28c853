// Picks the cost of a new key slot's derivation by measuring this machine: by default Argon2id
// taking about two seconds, with up to 1 GiB and 4 lanes, never more memory than the machine
// can spare, and always within the accepted cap, so that what one machine makes another with
// half its memory still opens.
#pragma once

#include <cstdint>
#include <functional>

#include "image_format/kdf_limits.h"

namespace veldractl {

constexpr uint32_t kKdfDefaultTimeMs = 2000;
constexpr uint32_t kKdfDefaultMaxMemKiB = 1u << 20;  // 1 GiB
constexpr uint32_t kKdfDefaultMaxLanes = 4;

struct MachineMemory {
    uint64_t physicalKiB;   // installed (or the control group's limit, when lower)
    uint64_t availableKiB;  // free for a new allocation now
};

// This machine's memory and online processors.
MachineMemory ReadMachineMemory();
uint32_t OnlineProcessors();

// The most memory a calibrated derivation takes here: 1 GiB, a quarter of the physical memory
// and half of the available memory, whichever is least.
uint64_t CalibrationMemoryBoundKiB(const MachineMemory& memory);

// What the calibration aims at. memoryKiB or passes given (non-zero) are kept; the other is
// picked to take about timeMs.
struct CalibrationGoal {
    uint32_t timeMs = kKdfDefaultTimeMs;
    uint32_t lanes = 1;
    uint32_t memoryKiB = 0;
    uint32_t passes = 0;
    uint64_t maxMemKiB = kKdfDefaultMaxMemKiB;  // for memory that is picked
};

// Milliseconds one derivation of kdf takes; negative when it cannot run (no memory).
using MeasureKdf = std::function<double(const KdfParameters&)>;

// One real Argon2id derivation of kdf, timed.
double MeasureArgon2id(const KdfParameters& kdf);

// Memory first (from 8 MiB per lane up to maxMemKiB, two passes), then passes at that memory
// (up to the cap's passes), from at most two measurements. False when a measurement fails.
bool CalibrateKdf(const CalibrationGoal& goal, const MeasureKdf& measure, KdfParameters* kdf);

}  // namespace veldractl
