// The host's log: one line per trace or event, each with a UTC timestamp, to standard error or
// a file opened for appending.
#pragma once

#include <string>

namespace veldrahost {

// Opens the log; an empty path means standard error.
bool OpenLog(const std::string& path, std::string* error);
void LogLine(const char* line);
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The executive's trace sink.
void LogTrace(void* context, const char* line);

}  // namespace veldrahost
