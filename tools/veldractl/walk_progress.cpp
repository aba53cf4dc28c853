/*
 * Turns byte counts into throttled progress output on standard error. The constructor fixes the
 * output form and start time, Update computes rate and time left from them, and Finish forces a
 * last report through Update.
 */
#include "walk_progress.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace veldractl {

bool ValidProgressMode(const std::string& mode)
{
    return mode.empty() || mode == "auto" || mode == "json" || mode == "none";
}

WalkProgress::WalkProgress(std::string what, int64_t total, const std::string& mode)
    : what_(std::move(what)), total_(total), start_(std::chrono::steady_clock::now()), last_(start_)
{
    json_ = mode == "json";
    bar_ = (mode.empty() || mode == "auto") && isatty(STDERR_FILENO);
}

void WalkProgress::Update(int64_t done)
{
    if (!bar_ && !json_)
        return;
    auto now = std::chrono::steady_clock::now();
    // Reports less than 200 ms after the last one are dropped, except once done reaches total_.
    if (done < total_ && now - last_ < std::chrono::milliseconds(200))
        return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // The average since the start, not the current speed.
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (total_ - done) / rate : 0;
    // An empty image counts as complete, which also avoids dividing by zero.
    int percent = total_ ? static_cast<int>(done * 100 / total_) : 100;
    if (json_) {
        std::fprintf(stderr,
                     "{\"what\":\"%s\",\"done\":%" PRId64 ",\"total\":%" PRId64 ",\"bytes_per_second\":%.0f,"
                     "\"seconds_left\":%.1f}\n",
                     what_.c_str(), done, total_, rate, left);
        return;
    }
    char bar[31];
    // Rounds down: 50% fills 15 cells and 99% fills 29.
    for (int i = 0; i < 30; ++i)
        bar[i] = i < percent * 30 / 100 ? '#' : '.';
    bar[30] = 0;
    // The carriage return redraws the same line. Minutes run past 59: 3700 s shows as 61:40.
    std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f MB/s  %02d:%02d left ", what_.c_str(), bar, percent, rate / 1e6,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
}

void WalkProgress::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    Update(total_);
    if (bar_)
        std::fprintf(stderr, "\n");
}

}  // namespace veldractl
