// The random generator's keys: built in, or taken from the setting when the library loads.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher/hex_text.h"
#include "cipher/wipe.h"
#include "random_generator.h"

namespace maelis {
namespace {

// Keys A, B and C: 16 printable characters each. They are fixed and the same in every build,
// so they protect nothing; the setting replaces them.
constexpr char kBuiltInKeys[] = "Maelis/RND-A:7q#"
                                "Maelis/RND-B:3w%"
                                "Maelis/RND-C:5e&";
static_assert(sizeof kBuiltInKeys == 3 * 16 + 1, "three 16-byte keys");

// Each stage's 24-byte key is its 16 bytes followed by their first 8 again.
constexpr RandomKeys BuiltInKeys()
{
    RandomKeys keys{};
    unsigned char* stages[3] = {keys.a, keys.b, keys.c};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 24; ++i)
            stages[k][i] = static_cast<unsigned char>(kBuiltInKeys[16 * k + i % 16]);
    return keys;
}

// Constant-initialised, so the keys are in place before any constructor runs.
constinit RandomKeys currentKeys = BuiltInKeys();

bool LoadFromFile(const char* path, RandomKeys* keys)
{
    std::FILE* f = std::fopen(path, "r");
    if (!f)
        return false;
    char line[256] = {};
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    bool ok = read && ParseRandomKeys(line, keys);
    cipher::SecureWipe(line, sizeof line, 0);
    return ok;
}

__attribute__((constructor)) void LoadRandomKeysAtLoad() { LoadRandomKeys(); }

}  // namespace

void ExpandRandomKeys(const unsigned char* keys48, RandomKeys* keys)
{
    unsigned char* stages[3] = {keys->a, keys->b, keys->c};
    for (int k = 0; k < 3; ++k) {
        std::memcpy(stages[k], keys48 + 16 * k, 16);
        std::memcpy(stages[k] + 16, keys48 + 16 * k, 8);
    }
}

bool ParseRandomKeys(const char* text, RandomKeys* keys)
{
    if (!text)
        return false;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    unsigned char raw[48];
    for (unsigned i = 0; i < kRandomKeysHexDigits; i += 2) {
        int high = cipher::HexDigitValue(static_cast<unsigned char>(text[i]));
        int low = high < 0 ? -1 : cipher::HexDigitValue(static_cast<unsigned char>(text[i + 1]));
        if (low < 0)
            return false;
        raw[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    for (const char* rest = text + kRandomKeysHexDigits; *rest; ++rest)
        if (!std::isspace(static_cast<unsigned char>(*rest)))
            return false;
    ExpandRandomKeys(raw, keys);
    cipher::SecureWipe(raw, sizeof raw, 0);
    return true;
}

bool LoadRandomKeys()
{
    RandomKeys keys;
    bool taken = false;
    if (const char* value = std::getenv("MAELIS_RND_KEYS"))
        taken = ParseRandomKeys(value, &keys);
    else if (const char* path = std::getenv("MAELIS_RND_KEYS_FILE"))
        taken = LoadFromFile(path, &keys);
    currentKeys = taken ? keys : BuiltInKeys();
    cipher::SecureWipe(&keys, sizeof keys, 0);
    return taken;
}

const RandomKeys& CurrentRandomKeys() { return currentKeys; }

}  // namespace maelis
