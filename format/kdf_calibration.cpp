#include "image_format/kdf_calibration.h"

#include <argon2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace veldractl {
namespace {

constexpr uint32_t kProbeMemKiB = 64 * 1024;
constexpr uint32_t kMinCalibratedPasses = 2;

uint64_t MemInfoKiB(const char* field)
{
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return 0;
    char line[256];
    uint64_t value = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtoull(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

// The control group's memory limit (cgroup v2), 0 when there is none.
uint64_t ControlGroupLimitKiB()
{
    FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "re");
    if (!f)
        return 0;
    char text[64] = {};
    bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read || std::strncmp(text, "max", 3) == 0)
        return 0;
    return std::strtoull(text, nullptr, 10) / 1024;
}

// Whole MiB per lane, at least the format's minimum per lane.
uint32_t LaneAligned(uint64_t kib, uint32_t lanes)
{
    const uint64_t step = 1024ull * lanes;
    uint64_t aligned = kib / step * step;
    return static_cast<uint32_t>(std::max<uint64_t>(aligned, uint64_t(kKdfMinLaneMemKiB) * lanes));
}

// A derivation first touches its memory, which costs about one pass more: time = (passes + 1)
// times one pass. onePassMs is the time of a derivation of one pass.
uint32_t PassesFor(double timeMs, double onePassMs, uint32_t least)
{
    double passes = onePassMs > 0 ? 2 * timeMs / onePassMs - 1 : kAcceptedKdfCap.maxOps;
    passes = std::clamp(passes + 0.5, double(least), double(kAcceptedKdfCap.maxOps));
    return static_cast<uint32_t>(passes);
}

}  // namespace

MachineMemory ReadMachineMemory()
{
    uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
    uint64_t available = MemInfoKiB("MemAvailable");
    if (uint64_t limit = ControlGroupLimitKiB(); limit && limit < physical)
        physical = limit;
    if (available == 0 || available > physical)
        available = physical;
    return {physical, available};
}

uint32_t OnlineProcessors()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<uint32_t>(n);
}

uint64_t CalibrationMemoryBoundKiB(const MachineMemory& memory)
{
    return std::min<uint64_t>({kKdfDefaultMaxMemKiB, memory.physicalKiB / 4, memory.availableKiB / 2});
}

double MeasureArgon2id(const KdfParameters& kdf)
{
    uint8_t out[32], salt[16] = {};
    auto start = std::chrono::steady_clock::now();
    if (argon2id_hash_raw(kdf.opsLimit, kdf.memLimitKiB, kdf.parallelism, "calibration", 11, salt, sizeof salt, out,
                          sizeof out) != ARGON2_OK)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool CalibrateKdf(const CalibrationGoal& goal, const MeasureKdf& measure, KdfParameters* kdf)
{
    const uint32_t lanes = std::max<uint32_t>(goal.lanes, 1);
    const uint32_t maxMem = LaneAligned(std::min<uint64_t>(goal.maxMemKiB, kAcceptedKdfCap.maxMemKiB), lanes);
    if (goal.memoryKiB && goal.passes) {
        *kdf = {goal.passes, goal.memoryKiB, lanes};
        return true;
    }
    if (goal.memoryKiB) {
        double ms = measure({1, goal.memoryKiB, lanes});
        if (ms < 0)
            return false;
        *kdf = {PassesFor(goal.timeMs, ms, 1), goal.memoryKiB, lanes};
        return true;
    }
    // Time grows about linearly with memory times (passes + 1), the first touch of the memory
    // costing about a pass.
    const uint32_t probeMem = std::min(LaneAligned(kProbeMemKiB, lanes), maxMem);
    double probeMs = measure({1, probeMem, lanes});
    if (probeMs < 0)
        return false;
    const double kibPassesPerMs = probeMs > 0 ? 2 * probeMem / probeMs : double(maxMem) * kAcceptedKdfCap.maxOps;
    const uint32_t passes = goal.passes ? goal.passes : kMinCalibratedPasses;
    const double wanted = goal.timeMs * kibPassesPerMs / (passes + 1);
    if (wanted < maxMem || goal.passes) {
        *kdf = {passes, LaneAligned(static_cast<uint64_t>(std::min<double>(wanted, maxMem)), lanes), lanes};
        return true;
    }
    // Enough time for the most memory: measure one pass of it, then add passes.
    double fullMs = measure({1, maxMem, lanes});
    if (fullMs < 0)
        return false;
    *kdf = {PassesFor(goal.timeMs, fullMs, kMinCalibratedPasses), maxMem, lanes};
    return true;
}

}  // namespace veldractl
