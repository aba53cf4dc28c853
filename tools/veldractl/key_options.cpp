/*
 * Binds the command-line options that shape a key slot's derivation, turns them into checked
 * Argon2id parameters, and reads a slot's secret from a key file or a passphrase source. The Add
 * functions only tie options to variables; after parsing, ResolveKdf starts from the defaults,
 * applies what was given and refuses results out of range or above the cap. With --kdf-time it
 * times one derivation on this machine and scales from that. ReadSlotSecret fills the caller's
 * buffer and describes its content in secret.
 */
#include "key_options.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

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
    struct stat st;
    // Stays -1 unless every check below passes, so a failed branch only has to set the message.
    // pread comes last, once the size is known to be within kMaxKeyFile and so to fit the buffer
    // ReadSlotSecret has checked; a short read counts as a failure.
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

// Milliseconds one derivation of kdf takes here.
double MeasureMs(const KdfParameters& kdf)
{
    // Password and salt are fixed and the output is dropped, since only the elapsed time matters.
    uint8_t out[32], salt[crypto_pwhash_SALTBYTES] = {};
    auto start = std::chrono::steady_clock::now();
    // libsodium takes the memory in bytes; widening to size_t before multiplying keeps 4194304 KiB
    // from wrapping to 0 in 32 bits. It works on one lane, so a lane count in kdf has no effect
    // here. The -1 on failure cannot be mistaken for a duration.
    if (crypto_pwhash(out, sizeof out, "benchmark", 9, salt, kdf.opsLimit, size_t(kdf.memLimitKiB) * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Memory and passes that take about ms here: the default's two passes with memory scaled to
// the time (from the minimum up to the cap), then more passes at the memory cap.
bool TuneForTime(uint32_t ms, uint32_t lanes, KdfParameters* kdf, std::string* error)
{
    const uint32_t probeMem = 64 * 1024;
    double probe = MeasureMs({1, probeMem, 1});
    if (probe <= 0) {
        *error = "not enough memory to measure the key derivation";
        return false;
    }
    // Time grows about linearly in memory times passes; lanes run side by side.
    double units = ms / probe * probeMem * lanes;  // KiB-passes that fit in ms
    const uint32_t minMem = kKdfMinLaneMemKiB * lanes;
    const uint32_t maxMem = kAcceptedKdfCap.maxMemKiB;
    // With a probe of 50 ms, a target of 1000 ms and one lane, units is 1000 / 50 * 65536 =
    // 1310720, so two passes get 655360 KiB (640 MiB).
    uint32_t passes = 2;
    double mem = units / passes;
    if (mem > maxMem) {
        // At the memory cap the remaining time goes into passes: with a 1 GiB cap and the same 50
        // ms probe, 4000 ms gives 5242880 units and so 5 passes.
        passes = static_cast<uint32_t>(units / maxMem);
        passes = passes < 2 ? 2 : passes > kAcceptedKdfCap.maxOps ? kAcceptedKdfCap.maxOps : passes;
        mem = maxMem;
    }
    if (mem < minMem) {
        // Too little time for two passes at the least memory: units of 1.5 times minMem would
        // leave each pass 0.75 of it, so one pass at minMem is taken.
        passes = units / minMem >= 1 ? static_cast<uint32_t>(units / minMem) : 1;
        mem = minMem;
    }
    kdf->opsLimit = passes;
    // Rounding down, as from 700000 to 699392 KiB, can fall below the minimum again, hence the
    // check that follows.
    kdf->memLimitKiB = static_cast<uint32_t>(mem) / 1024 * 1024;  // whole MiB
    if (kdf->memLimitKiB < minMem)
        kdf->memLimitKiB = minMem;
    return true;
}

}  // namespace

void AddKdfOptions(CLI::App* verb, KdfOptions* kdf)
{
    verb->add_option("--kdf-memory", kdf->memoryKiB, "Key derivation memory in KiB (default 65536)");
    verb->add_option("--kdf-passes", kdf->passes, "Key derivation passes (default 2)");
    verb->add_option("--kdf-parallelism", kdf->parallelism, "Key derivation lanes, run side by side (default 1)");
    verb->add_option("--kdf-time", kdf->timeMs,
                     "Pick memory and passes that take about MS milliseconds on this machine (10 to 30000)");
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

// allowAbove swaps the accepted cap for the kKdfMax limits, so a bound remains either way.
KdfCap UnlockCap(const Globals&, bool allowAbove)
{
    return allowAbove ? KdfCap{kKdfMaxOps, kKdfMaxMemKiB, kKdfMaxParallelism} : kAcceptedKdfCap;
}

bool KdfChosen(const KdfOptions& o)
{
    return o.memoryKiB != KdfOptions::kUnset || o.passes != KdfOptions::kUnset || o.parallelism != KdfOptions::kUnset ||
           o.timeMs != KdfOptions::kUnset;
}

// The lane count is settled first because both the tuning and the least memory depend on it. *kdf
// is written along the way, so its content counts only when the result is true.
bool ResolveKdf(const KdfOptions& o, KdfParameters* kdf, std::string* error)
{
    const std::string range = "key derivation out of range: --kdf-passes 1 to " + std::to_string(kKdfMaxOps) +
                              ", --kdf-memory " + std::to_string(kKdfMinLaneMemKiB) + " KiB per lane to " +
                              std::to_string(kKdfMaxMemKiB) + " KiB";
    *kdf = DefaultKdfParameters();
    if (o.parallelism != KdfOptions::kUnset) {
        if (o.parallelism < 1 || o.parallelism > kKdfMaxParallelism) {
            *error = "--kdf-parallelism must be 1 to " + std::to_string(kKdfMaxParallelism);
            return false;
        }
        kdf->parallelism = static_cast<uint32_t>(o.parallelism);
    }
    if (o.timeMs != KdfOptions::kUnset) {
        if (o.memoryKiB != KdfOptions::kUnset || o.passes != KdfOptions::kUnset) {
            *error = "--kdf-time picks memory and passes itself: give it without --kdf-memory and --kdf-passes";
            return false;
        }
        if (o.timeMs < kKdfMinTimeMs || o.timeMs > kKdfMaxTimeMs) {
            *error = "--kdf-time must be " + std::to_string(kKdfMinTimeMs) + " to " + std::to_string(kKdfMaxTimeMs) +
                     " milliseconds";
            return false;
        }
        if (!TuneForTime(static_cast<uint32_t>(o.timeMs), kdf->parallelism, kdf, error))
            return false;
    }
    if (o.memoryKiB != KdfOptions::kUnset) {
        // Checked before the narrowing cast, so a huge number cannot wrap into range. Unlike the
        // default, a given amount is not raised to fit the lanes; ValidKdfParameters judges the
        // combination below.
        if (o.memoryKiB < 1 || o.memoryKiB > kKdfMaxMemKiB) {
            *error = range;
            return false;
        }
        kdf->memLimitKiB = static_cast<uint32_t>(o.memoryKiB);
    } else if (kdf->memLimitKiB < kKdfMinLaneMemKiB * kdf->parallelism) {
        kdf->memLimitKiB = kKdfMinLaneMemKiB * kdf->parallelism;  // the default spread over many lanes
    }
    if (o.passes != KdfOptions::kUnset) {
        if (o.passes < 1 || o.passes > kKdfMaxOps) {
            *error = range;
            return false;
        }
        kdf->opsLimit = static_cast<uint32_t>(o.passes);
    }
    if (!ValidKdfParameters(*kdf)) {
        *error = range;
        return false;
    }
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
        // An empty passphrase is refused only when confirm is set; otherwise a length of 0 goes on
        // to the caller.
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
