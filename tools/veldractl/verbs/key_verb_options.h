// The command lines of the key-management and volume verbs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "image_format/image_header.h"
#include "verbs/commands.h"
#include "verbs/key_options.h"

namespace veldractl {

struct AddKeyOptions {
    std::string image;
    SecretOptions existing;
    SecretOptions fresh;
    int slot = -1;
    KdfOptions kdf;
    bool forcePassword = false;  // skip the quality check of a new passphrase
};

struct RemoveKeyOptions {
    std::string image;
    int slot = -1;
    SecretOptions secret;
    bool force = false;
    bool allowAbove = false;
};

struct TestSecretOptions {
    std::string image;
    SecretOptions secret;
    int slot = -1;
    bool allowAbove = false;
};

struct UpgradeOptions {
    std::string image;
    std::string passphraseFile;
    KdfOptions kdf;
};

struct RelabelOptions {
    std::string image;
    std::string label;
    SecretOptions secret;
    bool allowAbove = false;
};

struct ResizeOptions {
    std::string image;
    std::string size;
    bool fill = false;
    bool force = false;
    std::string progress = "auto";
};

struct ReencryptOptions {
    std::string image;
    std::string cipher;
    // One secret per slot to keep, each opening its own slot; none: asked on the terminal.
    std::vector<std::string> passphraseFiles;
    std::vector<std::string> keyFiles;
    bool force = false;  // drop the slots whose secret was not given
    bool resume = false;
    bool insecureCipher = false;
    bool integrity = false;    // to an integrity image: the volume moves up behind a tag area
    bool noIntegrity = false;  // from one: the tags are checked, dropped, and the volume moves down
    bool allowAbove = false;
    std::string progress = "auto";
};

struct RepairOptions {
    std::string image;
    SecretOptions secret;
    bool allowAbove = false;
};

struct BenchmarkOptions {
    bool json = false;
    double seconds = 0.3;  // per measurement
};

int RunAddKey(const Globals& g, const AddKeyOptions& o);
int RunRemoveKey(const Globals& g, const RemoveKeyOptions& o);
int RunTestPassphrase(const Globals& g, const TestSecretOptions& o);
// check --integrity: the sectors of a sealed image that fail their check, listed (exit 1 when any).
int RunCheckIntegrity(const Globals& g, const TestSecretOptions& o);
int RunUpgrade(const Globals& g, const UpgradeOptions& o);
int RunRelabel(const Globals& g, const RelabelOptions& o);
int RunResize(const Globals& g, const ResizeOptions& o);
int RunReencrypt(const Globals& g, const ReencryptOptions& o);
int RunBenchmark(const Globals& g, const BenchmarkOptions& o);
int RunRepair(const Globals& g, const RepairOptions& o);
// check IMAGE: whether both copies of the header are intact; 0 when they are (or the image has
// one copy and it reads well), 1 when one or both are damaged.
int RunCheckHeader(const std::string& image);

// The ID as 8-4-4-4-12 hexadecimal digits.
std::string ImageIdText(const HeaderInfo& info);
// The ID and label of an image's version-2 header, read without a secret and without writing;
// false (both empty) for a version-1 header or an unreadable file. unlock, when given, is how
// its slots open: "passphrase" or "key-file" when all are of one kind, else "header".
bool ReadImageIdentity(const std::string& image, std::string* id, std::string* label, std::string* unlock = nullptr);
// The ID, label, state and slot lines of info, and the same as fields of its JSON object.
void PrintKeyDetails(const HeaderInfo& info);
void AddKeyDetails(const HeaderInfo& info, nlohmann::json* out);

}  // namespace veldractl
