// Progress of a verb that walks a whole image: a bar with rate and time left on a terminal,
// one JSON object a line for scripts, or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace veldractl {

class WalkProgress {
public:
    // mode: "auto" or empty (a bar when standard error is a terminal), "json", "none".
    WalkProgress(std::string what, int64_t total, const std::string& mode);
    void Update(int64_t done);
    void Finish();

private:
    std::string what_;
    int64_t total_;
    bool bar_ = false, json_ = false, finished_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// True for a --progress value WalkProgress knows.
bool ValidProgressMode(const std::string& mode);

}  // namespace veldractl
