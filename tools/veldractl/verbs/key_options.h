// Options shared by the verbs that unlock or seal key slots: where a secret comes from, and the
// cost of a new slot's derivation.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"
#include "prompts/passphrase.h"
#include "prompts/secret_memory.h"

namespace CLI {
class App;
}

namespace veldractl {

struct Globals;

// A slot secret: a key file, or a passphrase from a file ("-" standard input) or the terminal.
struct SecretOptions {
    std::string passphraseFile;
    std::string keyFile;
};

// The derivation of a new slot. What is not given (kUnset) is measured on this machine to take
// about timeMs (default two seconds), within its memory.
struct KdfOptions {
    static constexpr int64_t kUnset = -1;
    int64_t memoryKiB = kUnset;
    int64_t passes = kUnset;
    int64_t parallelism = kUnset;
    int64_t timeMs = kUnset;
    bool allowAbove = false;  // derive (or make) slots costlier than the accepted cap
};

constexpr size_t kMaxKeyFile = 8192;
constexpr uint32_t kKdfMinTimeMs = 10;
constexpr uint32_t kKdfMaxTimeMs = 30000;

// Registers --kdf-memory, --kdf-passes, --kdf-parallelism, --kdf-time on a verb.
void AddKdfOptions(CLI::App* verb, KdfOptions* kdf);
// Registers --allow-kdf-above on a verb that only unlocks.
void AddAllowKdfAbove(CLI::App* verb, bool* allow);
// --allow-swap-secrets of the verbs that give a key to the host.
void AddAllowSwapSecrets(CLI::App* verb, bool* allow);

// True when any derivation option was given.
bool KdfChosen(const KdfOptions& options);
// The parameters of a new slot; false with a message for values outside the limits. laneLimit 1
// is for a version-1 header, which derives with one lane.
bool ResolveKdf(const KdfOptions& options, KdfParameters* kdf, std::string* error,
                uint32_t laneLimit = kKdfMaxParallelism);
// The cost cap an unlock honours: the accepted cap, or with allowAbove the format's limits.
KdfCap UnlockCap(const Globals& g, bool allowAbove);

// Reads a secret into buffer (at least kMaxKeyFile + 1 bytes of locked memory): the key file
// when given, else the next passphrase of source (asked with prompt, twice when confirm).
// A new passphrase must not be empty.
bool ReadSlotSecret(const std::string& keyFile, PassphraseSource* source, const char* prompt, bool confirm,
                    SecretBuffer* buffer, SlotSecret* secret, std::string* error);

}  // namespace veldractl
