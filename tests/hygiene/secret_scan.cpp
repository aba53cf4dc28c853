// The scan of SecretScanner, kept out of the header so that it is compiled optimised even in
// the unoptimised sanitizer build (see CMakeLists.txt): it looks at every byte it is given.
#include "secret_scan.h"

namespace hygiene {

std::vector<Hit> SecretScanner::Scan(const uint8_t* data, size_t size) const
{
    std::vector<Hit> hits;
    if (size < kWindow)
        return hits;
    std::vector<size_t> runEnd(names_.size(), 0);  // one past the last byte of the open run
    for (size_t i = 0; i + kWindow <= size; ++i) {
        uint64_t key = Key(data + i);
        size_t slot = Slot(key);
        if (!(filter_[slot / 64] & (uint64_t(1) << (slot % 64))))
            continue;
        auto found = index_.find(key);
        if (found == index_.end())
            continue;
        for (size_t w : found->second) {
            const Window& window = windows_[w];
            if (std::memcmp(window.bytes, data + i, kWindow) != 0)
                continue;
            size_t s = window.secret;
            if (runEnd[s] > i) {
                // Extends the open run of this secret.
                for (auto it = hits.rbegin(); it != hits.rend(); ++it)
                    if (it->secret == names_[s]) {
                        it->length = i + kWindow - it->at;
                        break;
                    }
            } else {
                hits.push_back({names_[s], i, kWindow});
            }
            runEnd[s] = i + kWindow;
        }
    }
    return hits;
}

}  // namespace hygiene
