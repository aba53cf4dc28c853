// Looks for secrets in memory and text: every window of a fixed length of each secret (and of
// any derived form a test adds) is a needle, so a partial copy is found as well as a whole one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.h"

namespace hygiene {

constexpr size_t kWindow = 16;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Distinctive bytes that no program writes by chance.
inline Bytes Distinct(size_t n, uint64_t seed)
{
    Bytes v(n);
    auto mix = [](uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // The seed is mixed first, so that neighbouring seeds give unrelated streams rather than
    // one stream shifted.
    uint64_t x = mix(seed + 0x2545F4914F6CDD1Dull);
    for (auto& b : v) {
        x += 0x9E3779B97F4A7C15ull;
        b = static_cast<uint8_t>(mix(x));
    }
    return v;
}

struct Hit {
    std::string secret;  // the name the secret was added under
    size_t at;           // offset of the first byte of the run in the scanned bytes
    size_t length;       // bytes of the run of consecutive matching windows
};

// Many needles of kWindow bytes, found in one pass over the scanned bytes.
class SecretScanner {
public:
    // Adds every kWindow-byte window of bytes (shorter secrets are not accepted: they would
    // match by chance).
    void Add(const std::string& name, const Bytes& bytes)
    {
        if (bytes.size() < kWindow) {
            std::fprintf(stderr, "secret %s is shorter than a window\n", name.c_str());
            std::abort();
        }
        size_t id = names_.size();
        names_.push_back(name);
        for (size_t i = 0; i + kWindow <= bytes.size(); ++i) {
            Window w;
            std::memcpy(w.bytes, bytes.data() + i, kWindow);
            w.secret = id;
            uint64_t key = Key(w.bytes);
            filter_[Slot(key) / 64] |= uint64_t(1) << (Slot(key) % 64);
            index_[key].push_back(windows_.size());
            windows_.push_back(w);
        }
    }

    // Adds the bytes, their upper and lower case hexadecimal text.
    void AddWithHex(const std::string& name, const Bytes& bytes)
    {
        Add(name, bytes);
        Add(name + " (hex)", BytesOf(Hex(bytes)));
        Add(name + " (HEX)", BytesOf(HexUpper(bytes)));
    }

    // Runs of windows found in data; a run of one secret counts once. Compiled optimised in
    // every build (secret_scan.cpp): the suites scan hundreds of megabytes of process memory.
    std::vector<Hit> Scan(const uint8_t* data, size_t size) const;

    std::vector<Hit> Scan(const std::string& text) const
    {
        return Scan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

private:
    struct Window {
        uint8_t bytes[kWindow];
        size_t secret;
    };
    static uint64_t Key(const uint8_t* p)
    {
        uint64_t k;
        std::memcpy(&k, p, sizeof k);
        return k;
    }
    static size_t Slot(uint64_t key)
    {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
    }

    static constexpr unsigned kFilterBits = 20;
    std::vector<uint64_t> filter_ = std::vector<uint64_t>((size_t(1) << kFilterBits) / 64, 0);
    std::unordered_map<uint64_t, std::vector<size_t>> index_;
    std::vector<Window> windows_;
    std::vector<std::string> names_;
};

inline std::string Describe(const std::vector<Hit>& hits, const std::string& where)
{
    std::string text;
    for (const Hit& h : hits)
        text +=
            where + ": " + h.secret + " at +" + std::to_string(h.at) + " (" + std::to_string(h.length) + " bytes)\n";
    return text;
}

}  // namespace hygiene
