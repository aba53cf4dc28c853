// The host's log: one line per trace or event, each with a UTC timestamp, to standard error or
// a file opened for appending.
#pragma once

#include <cstdint>
#include <string>

namespace veldrahost {

constexpr uint64_t kDefaultLogMaxBytes = 8u << 20;

// Opens the log; an empty path means standard error. A log file that grows past maxBytes (0:
// no limit) is renamed to path.1, replacing an older one, and a new file is begun.
bool OpenLog(const std::string& path, uint64_t maxBytes, std::string* error);
void LogLine(const char* line);
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The executive's trace sink.
void LogTrace(void* context, const char* line);

}  // namespace veldrahost
