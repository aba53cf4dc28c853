/*
 * Turns the key options of a command line into what sealing or opening a slot needs: a secret in
 * locked memory, derivation parameters and a cost cap. The Add functions bind a verb's options to
 * the caller's fields. Once those are parsed, ResolveKdf checks them, fills in what was not given
 * from the environment or a measurement on this machine, and checks the result again.
 * ReadSlotSecret takes either a key file or the next passphrase. Both return false with a message
 * when they fail.
 */
#include "verbs/key_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_format/kdf_calibration.h"

namespace veldractl {
namespace {

// Reads a key file whole: a regular file of 1 to kMaxKeyFile bytes. Opened without blocking so
// that a FIFO cannot hang the tool.
long ReadKeyFileSecret(const std::string& path, SecretBuffer* buffer, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot open key file " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    struct stat st;
    long length = -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *error = "key file " + path + " is not a regular file";
    else if (st.st_size < 1 || st.st_size > static_cast<off_t>(kMaxKeyFile))
        *error = "key file " + path + " must hold 1 to " + std::to_string(kMaxKeyFile) + " bytes";
    else if (pread(fd, buffer->data(), static_cast<size_t>(st.st_size), 0) != st.st_size)
        *error = "cannot read key file " + path;
    else
        length = static_cast<long>(st.st_size);
    close(fd);
    return length;
}

// The cost that takes the place of the calibration when VELDRACTL_KDF_DEFAULT is set
// ("PASSES:MEMORY_KIB:LANES"): test suites make many images and set it to the cheapest cost.
// False with a message when it is malformed; *given false when it is not set.
bool DefaultFromEnvironment(KdfParameters* kdf, bool* given, std::string* error)
{
    const char* text = std::getenv("VELDRACTL_KDF_DEFAULT");
    *given = text && *text;
    if (!*given)
        return true;
    unsigned passes = 0, kib = 0, lanes = 0;
    // Catches anything after the third number: 3:65536:4x fills end, gives 4 conversions and is
    // refused, where three %u alone would accept it.
    char end = 0;
    if (std::sscanf(text, "%u:%u:%u%c", &passes, &kib, &lanes, &end) != 3 ||
        !ValidKdfParameters({passes, kib, lanes})) {
        *error = "VELDRACTL_KDF_DEFAULT must be PASSES:MEMORY_KIB:LANES within the derivation limits";
        return false;
    }
    *kdf = {passes, kib, lanes};
    return true;
}

bool InRange(int64_t value, int64_t least, int64_t most) { return value >= least && value <= most; }

}  // namespace

// CLI11 writes to these fields while parsing, after this call has returned, so kdf must live until
// then. An option left out keeps kUnset, which is how ResolveKdf tells it from a value.
void AddKdfOptions(CLI::App* verb, KdfOptions* kdf)
{
    verb->add_option("--kdf-memory", kdf->memoryKiB,
                     "Key derivation memory in KiB (default: measured, up to 1 GiB and a quarter of this machine's)");
    verb->add_option("--kdf-passes", kdf->passes, "Key derivation passes (default: measured, 2 to 10)");
    verb->add_option("--kdf-parallelism", kdf->parallelism,
                     "Key derivation lanes, run side by side (default: 4, or fewer processors)");
    verb->add_option("--kdf-time", kdf->timeMs,
                     "Pick the memory and passes not given to take about MS milliseconds here (10 to 30000, "
                     "default 2000)");
    AddAllowKdfAbove(verb, &kdf->allowAbove);
}

void AddAllowSwapSecrets(CLI::App* verb, bool* allow)
{
    verb->add_flag("--allow-swap-secrets", *allow,
                   "Give the key to a host whose memory is not locked (its keys could reach swap)");
}

void AddAllowKdfAbove(CLI::App* verb, bool* allow)
{
    verb->add_flag("--allow-kdf-above", *allow,
                   "Derive key slots costlier than the accepted cap (1 GiB, 10 passes, 8 lanes)");
}

KdfCap UnlockCap(const Globals&, bool allowAbove)
{
    return allowAbove ? KdfCap{kKdfMaxOps, kKdfMaxMemKiB, kKdfMaxParallelism} : kAcceptedKdfCap;
}

// allowAbove alone does not count, as it permits a cost without choosing one.
bool KdfChosen(const KdfOptions& o)
{
    return o.memoryKiB != KdfOptions::kUnset || o.passes != KdfOptions::kUnset || o.parallelism != KdfOptions::kUnset ||
           o.timeMs != KdfOptions::kUnset;
}

bool ResolveKdf(const KdfOptions& o, KdfParameters* kdf, std::string* error, uint32_t laneLimit)
{
    const std::string range = "key derivation out of range: --kdf-passes 1 to " + std::to_string(kKdfMaxOps) +
                              ", --kdf-memory " + std::to_string(kKdfMinLaneMemKiB) + " KiB per lane to " +
                              std::to_string(kKdfMaxMemKiB) + " KiB";
    const bool memoryGiven = o.memoryKiB != KdfOptions::kUnset, passesGiven = o.passes != KdfOptions::kUnset;
    const bool lanesGiven = o.parallelism != KdfOptions::kUnset, timeGiven = o.timeMs != KdfOptions::kUnset;
    if (lanesGiven && !InRange(o.parallelism, 1, kKdfMaxParallelism)) {
        *error = "--kdf-parallelism must be 1 to " + std::to_string(kKdfMaxParallelism);
        return false;
    }
    if (lanesGiven && o.parallelism > laneLimit) {
        *error = "a version-1 header derives with one lane: give --kdf-parallelism 1 or run veldractl upgrade first";
        return false;
    }
    if (timeGiven && !InRange(o.timeMs, kKdfMinTimeMs, kKdfMaxTimeMs)) {
        *error = "--kdf-time must be " + std::to_string(kKdfMinTimeMs) + " to " + std::to_string(kKdfMaxTimeMs) +
                 " milliseconds";
        return false;
    }
    // A target time needs at least one of the two left open to adjust; with memory fixed, for
    // instance, it chooses the passes.
    if (timeGiven && memoryGiven && passesGiven) {
        *error = "--kdf-time picks memory or passes: give it without one of --kdf-memory and --kdf-passes";
        return false;
    }
    // The bounds are tested while the values are still 64 bits wide; 4294967297 passes would
    // otherwise narrow to 1 below.
    if ((memoryGiven && !InRange(o.memoryKiB, 1, kKdfMaxMemKiB)) ||
        (passesGiven && !InRange(o.passes, 1, kKdfMaxOps))) {
        *error = range;
        return false;
    }
    const uint64_t bound = CalibrationMemoryBoundKiB(ReadMachineMemory());
    // Lanes run on processors of their own; each needs its 8 MiB within the memory bound.
    uint32_t lanes = std::min({kKdfDefaultMaxLanes, OnlineProcessors(), laneLimit,
                               static_cast<uint32_t>(std::max<uint64_t>(bound / kKdfMinLaneMemKiB, 1))});
    // Lanes asked for are kept whatever the processor count. Lanes picked here shrink to fit the
    // memory given: at 8192 KiB per lane, --kdf-memory 20000 allows 20000 / 8192 = 2.
    if (lanesGiven)
        lanes = static_cast<uint32_t>(o.parallelism);
    else if (memoryGiven)
        lanes = std::min(lanes, std::max<uint32_t>(static_cast<uint32_t>(o.memoryKiB / kKdfMinLaneMemKiB), 1));
    CalibrationGoal goal;
    goal.timeMs = timeGiven ? static_cast<uint32_t>(o.timeMs) : kKdfDefaultTimeMs;
    goal.lanes = lanes;
    // Zero marks memory or passes as not given; the range check above keeps a given value from
    // being 0.
    goal.memoryKiB = memoryGiven ? static_cast<uint32_t>(o.memoryKiB) : 0;
    goal.passes = passesGiven ? static_cast<uint32_t>(o.passes) : 0;
    goal.maxMemKiB = bound;
    // Refuses 16384 KiB with 4 lanes asked for, which is 4096 each, and any memory smaller than
    // one lane's share.
    if (goal.memoryKiB && goal.memoryKiB / lanes < kKdfMinLaneMemKiB) {
        *error = range;
        return false;
    }
    KdfParameters fixed;
    bool fromEnvironment = false;
    if (!DefaultFromEnvironment(&fixed, &fromEnvironment, error))
        return false;
    // A malformed variable has already failed the call, even with --kdf-time. A well-formed one
    // gives way to that option, since a target time calls for measuring.
    if (fromEnvironment && !timeGiven) {
        // Options override single parts of the variable's cost. Memory not given is raised to what
        // the lanes need: 1:8192:1 with --kdf-parallelism 4 becomes 4 x 8192 = 32768 KiB.
        const uint32_t used = lanesGiven ? lanes : std::min(fixed.parallelism, laneLimit);
        *kdf = {goal.passes ? goal.passes : fixed.opsLimit,
                goal.memoryKiB ? goal.memoryKiB : std::max(fixed.memLimitKiB, kKdfMinLaneMemKiB * used), used};
    } else if (!CalibrateKdf(goal, MeasureArgon2id, kdf)) {
        *error = "not enough memory to measure the key derivation";
        return false;
    }
    if (!ValidKdfParameters(*kdf)) {
        *error = range;
        return false;
    }
    // Tested on the finished parameters, so it holds for measured, given and environment costs
    // alike.
    if (!o.allowAbove && !WithinCap(*kdf, kAcceptedKdfCap)) {
        *error = "the key derivation is above the accepted cap (1 GiB, 10 passes, 8 lanes), which mount would "
                 "refuse; add --allow-kdf-above to make it anyway";
        return false;
    }
    return true;
}

bool ReadSlotSecret(const std::string& keyFile, PassphraseSource* source, const char* prompt, bool confirm,
                    SecretBuffer* buffer, SlotSecret* secret, std::string* error)
{
    // The key file is read into the buffer with no check of the buffer's size there, so room for
    // kMaxKeyFile bytes is established here.
    if (!buffer->ok() || buffer->size() < kMaxKeyFile + 1) {
        *error = "cannot allocate locked memory for the secret";
        return false;
    }
    long length;
    SlotKind kind = SlotKind::KeyFile;
    if (!keyFile.empty()) {
        length = ReadKeyFileSecret(keyFile, buffer, error);
    } else {
        kind = SlotKind::Passphrase;
        length = source->Next(prompt, confirm, buffer, error);
        // An empty passphrase is refused just when a new one is being set; with confirm false it
        // goes on as a secret of length 0.
        if (length == 0 && confirm) {
            *error = "the passphrase is empty";
            return false;
        }
    }
    if (length < 0)
        return false;
    *secret = {buffer->chars(), static_cast<size_t>(length), kind};
    return true;
}

}  // namespace veldractl
