// Reads what another process has in memory: every readable mapping of /proc/PID/maps through
// /proc/PID/mem, kept as a snapshot so it can be searched once the secrets are known. Mappings
// with nothing resident and the sanitizer's multi-terabyte shadow are left out.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "secret_scan.h"

namespace hygiene {

struct MemoryRegion {
    uint64_t start;
    std::string description;  // permissions and the mapping's name
    Bytes bytes;
};

struct MemorySnapshot {
    std::vector<MemoryRegion> regions;
    // Sum of the bytes actually read, which can be less than the sum of the mapping sizes.
    uint64_t bytes = 0;
    std::string error;  // why the process could not be read, if it could not
};

struct MemoryHit {
    std::string region;
    uint64_t address;
    Hit hit;
};

// Mappings above 4 GiB are skipped; one of exactly that size is still read, and its buffer is
// allocated in full.
constexpr uint64_t kLargestRegion = uint64_t(4) << 30;

inline MemorySnapshot ReadProcessMemory(pid_t pid)
{
    MemorySnapshot snapshot;
    std::string base = "/proc/" + std::to_string(pid);
    // smaps is used because it gives each mapping's Rss line after its address line, which the
    // filter below needs.
    std::ifstream smaps(base + "/smaps");
    int mem = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!smaps || mem < 0) {
        snapshot.error = "cannot open " + base + "/smaps or /mem";
        if (mem >= 0)
            close(mem);
        return snapshot;
    }
    struct Mapping {
        uint64_t start, end;
        std::string perms, name;
        uint64_t rssKiB;
    };
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long start, end;
        char perms[8] = {};
        // Only a mapping's first line matches all three fields. An attribute such as
        // "AnonHugePages:" yields the hex digit A and then fails at the dash. The width 7 leaves
        // room for the terminator in perms.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3) {
            Mapping m{start, end, perms, "", 0};
            std::istringstream fields(line);
            std::string range, p, offset, device, inode;
            fields >> range >> p >> offset >> device >> inode;
            // The name is the rest of the line, not one more field, so a path containing spaces
            // stays whole.
            std::getline(fields, m.name);
            size_t first = m.name.find_first_not_of(' ');
            m.name = first == std::string::npos ? "" : m.name.substr(first);
            mappings.push_back(m);
        } else if (line.rfind("Rss:", 0) == 0 && !mappings.empty()) {
            // stoull skips the padding after "Rss:" and stops before " kB". The value belongs to
            // the mapping whose address line came last.
            mappings.back().rssKiB = std::stoull(line.substr(4));
        }
    }
    for (const Mapping& m : mappings) {
        uint64_t size = m.end - m.start;
        if (m.perms[0] != 'r' || m.rssKiB == 0 || size > kLargestRegion || m.name == "[vvar]" || m.name == "[vsyscall]")
            continue;
        char range[48];
        std::snprintf(range, sizeof range, " %llx-%llx", static_cast<unsigned long long>(m.start),
                      static_cast<unsigned long long>(m.end));
        MemoryRegion region{m.start, m.perms + " " + (m.name.empty() ? "[anonymous]" : m.name) + range, Bytes(size)};
        uint64_t done = 0;
        while (done < size) {
            ssize_t n = pread(mem, region.bytes.data() + done, size - done, static_cast<off_t>(m.start + done));
            // A failed read ends this region only; the part before it is kept and the next mapping
            // is still tried.
            if (n <= 0)
                break;
            done += static_cast<uint64_t>(n);
        }
        // Cuts off the zero-filled tail that was never read, so the scan sees only bytes that came
        // from the process.
        region.bytes.resize(done);
        snapshot.bytes += done;
        snapshot.regions.push_back(std::move(region));
    }
    close(mem);
    if (snapshot.regions.empty())
        snapshot.error = "no readable memory in " + base;
    return snapshot;
}

// Turns offsets into addresses: a hit at 0x20 in a region starting at 0x7000 is reported at
// 0x7020. Regions are scanned one by one, so a run crossing into the next mapping is not joined.
inline std::vector<MemoryHit> Scan(const MemorySnapshot& snapshot, const SecretScanner& scanner)
{
    std::vector<MemoryHit> hits;
    for (const MemoryRegion& r : snapshot.regions)
        for (const Hit& h : scanner.Scan(r.bytes.data(), r.bytes.size()))
            hits.push_back({r.description, r.start + h.at, h});
    return hits;
}

// Prints the name a secret was added under and the run's length, not the bytes found.
inline std::string Describe(const std::vector<MemoryHit>& hits)
{
    std::string text;
    char address[32];
    for (const MemoryHit& h : hits) {
        std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(h.address));
        text += std::string(address) + " in " + h.region + ": " + h.hit.secret + " (" + std::to_string(h.hit.length) +
                " bytes)\n";
    }
    return text;
}

// The name must match exactly: a secret added with AddWithHex and found only as lower case text is
// listed under its name plus " (hex)".
inline bool Holds(const std::vector<MemoryHit>& hits, const std::string& secret)
{
    for (const MemoryHit& h : hits)
        if (h.hit.secret == secret)
            return true;
    return false;
}

}  // namespace hygiene
