// Progress of a verb that walks a whole image (create --fill, and any verb that rewrites every
// sector): a bar with rate and time left on a terminal, nothing when standard error is not a
// terminal, or one JSON object per line on standard output for scripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace veldractl {

enum class ProgressStyle {
    Auto,  // the bar when standard error is a terminal, else nothing
    None,
    Json,
};

// "auto", "none" or "json" (the --progress option); false for anything else.
bool ParseProgressStyle(const std::string& text, ProgressStyle* style);

class ProgressReporter {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    // label names the work ("filling"); total is in bytes. The default streams are stderr for
    // the bar and stdout for JSON; the default clock is CLOCK_MONOTONIC.
    ProgressReporter(std::string label, int64_t total, ProgressStyle style);
    // For tests: the output stream, whether it counts as a terminal, and the clock.
    ProgressReporter(std::string label, int64_t total, ProgressStyle style, FILE* out, bool terminal, Clock clock);

    // done bytes of total so far. Draws at most a few times a second.
    void Update(int64_t done);
    // The last line: the bar at its final count with a line end, or a JSON line with
    // "finished" true or false.
    void Finish(bool ok);

private:
    void Draw(double now, bool final, bool ok);

    std::string label_;
    int64_t total_;
    int64_t done_ = 0;
    bool bar_ = false;
    bool json_ = false;
    FILE* out_;
    Clock clock_;
    double start_;
    double lastDraw_ = -1;
    bool finished_ = false;
};

// "64.0 MiB"-style amount, "12.3 MiB/s"-style rate and "1:02:03"/"02:03" time.
std::string FormatBytes(double bytes);
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);

}  // namespace veldractl
