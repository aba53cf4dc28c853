/*
 * Shows how far a long job has come, as a bar redrawn in place or as JSON lines. Update records
 * the byte count and passes to Draw only when enough time has gone by, while Finish draws once
 * more regardless of the time. Draw works out rate and time left from the count and the clock
 * reading taken at construction. With neither bar nor JSON chosen, the calls produce no output.
 */
#include "prompts/progress.h"

#include <time.h>
#include <unistd.h>

#include <cmath>

namespace veldractl {
namespace {

constexpr double kRedrawSeconds = 0.25;
constexpr int kBarWidth = 30;

// The monotonic clock does not jump when the system time is set, which would distort the rate and
// the redraw interval.
double Monotonic()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

bool ParseProgressStyle(const std::string& text, ProgressStyle* style)
{
    if (text == "auto")
        *style = ProgressStyle::Auto;
    else if (text == "none")
        *style = ProgressStyle::None;
    else if (text == "json")
        *style = ProgressStyle::Json;
    else
        return false;
    return true;
}

std::string FormatBytes(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stops at TiB, the last entry of units, however large the amount: 1536 becomes "1.5 KiB", and
    // 2048 TiB stays "2048.0 TiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string FormatRate(double bytesPerSecond) { return FormatBytes(bytesPerSecond) + "/s"; }

std::string FormatDuration(double seconds)
{
    // Rounds to whole seconds first so that the fields agree: 3723 gives 1, 3723 / 60 % 60 = 2 and
    // 3723 % 60 = 3, shown as "1:02:03".
    long s = seconds < 0 ? 0 : static_cast<long>(std::lround(seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
}

ProgressReporter::ProgressReporter(std::string label, int64_t total, ProgressStyle style)
    : ProgressReporter(std::move(label), total, style, style == ProgressStyle::Json ? stdout : stderr,
                       isatty(STDERR_FILENO) != 0, Monotonic)
{
}

// start_ calls clock_, so clock_ must stay declared before start_ in the class: members are
// initialized in declaration order.
ProgressReporter::ProgressReporter(std::string label, int64_t total, ProgressStyle style, FILE* out, bool terminal,
                                   Clock clock)
    : label_(std::move(label)), total_(total), bar_(style == ProgressStyle::Auto && terminal),
      json_(style == ProgressStyle::Json), out_(out), clock_(std::move(clock)), start_(clock_())
{
}

void ProgressReporter::Update(int64_t done)
{
    // Stored even when no draw follows, so that Finish reports the latest count.
    done_ = done;
    if (!bar_ && !json_)
        return;
    double now = clock_();
    // A negative lastDraw_ means nothing has been drawn yet, so the first call draws at once.
    if (lastDraw_ >= 0 && now - lastDraw_ < kRedrawSeconds)
        return;
    Draw(now, false, true);
}

void ProgressReporter::Finish(bool ok)
{
    if (finished_)
        return;
    finished_ = true;
    if (bar_ || json_)
        Draw(clock_(), true, ok);
}

void ProgressReporter::Draw(double now, bool final, bool ok)
{
    lastDraw_ = now;
    double elapsed = now - start_;
    // The average since construction, not the current speed: 100 of 400 bytes after 10 seconds
    // gives 10 bytes per second and 30 seconds left.
    double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    // Unknown until some bytes have gone by.
    double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : -1;
    if (json_) {
        std::fprintf(out_,
                     "{\"progress\":\"%s\",\"done\":%lld,\"total\":%lld,\"bytes_per_second\":%.0f,"
                     "\"seconds_left\":%s%s}\n",
                     label_.c_str(), static_cast<long long>(done_), static_cast<long long>(total_), rate,
                     left < 0 ? "null" : std::to_string(std::lround(left)).c_str(),
                     final ? (ok ? ",\"finished\":true" : ",\"finished\":false") : "");
        // Without the flush, lines sent to a pipe would wait in the stdio buffer and reach the
        // script late.
        std::fflush(out_);
        return;
    }
    // Integer division rounds down, so 3 of 8 gives 37 percent and 37 * 30 / 100 = 11 marks. A
    // total of 0 counts as complete. done_ must lie between 0 and total_, or the lengths of the
    // bar's two parts go out of range.
    int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100;
    int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    std::string tail = final      ? FormatDuration(elapsed) + " total"
                       : left < 0 ? std::string("--:-- left")
                                  : FormatDuration(left) + " left";
    // \r and the clearing of the rest of the line redraw in place.
    std::fprintf(out_, "\r%s [%s] %3d%%  %s  %s\033[K", label_.c_str(), bar.c_str(), percent, FormatRate(rate).c_str(),
                 tail.c_str());
    if (final)
        std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace veldractl
