// Image paths: a host path made absolute and turned into the executive's name for it under the
// drive Z: (the host root), e.g. "/tmp/a.img" -> "Z:\tmp\a.img".
#pragma once

#include <string>

namespace veldractl {

// The absolute form of path (symbolic links of the directories resolved; the file itself need
// not exist). Returns false with a message when its directory does not exist.
bool AbsoluteImagePath(const std::string& path, std::string* absolute, std::string* error);

// "Z:\..." in UTF-16 for an absolute host path; false with a message when it holds a backslash,
// is not valid UTF-8, or does not fit the 247 characters the disk driver accepts.
bool ExecutiveImagePath(const std::string& absolute, std::u16string* dosPath, std::string* error);

}  // namespace veldractl
