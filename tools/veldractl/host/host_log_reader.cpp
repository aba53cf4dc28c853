#include "host/host_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace veldractl {
namespace {

constexpr off_t kMostRead = 16 << 20;

// The text of a log file believed as the host's: a regular file of this user or root, not a
// link.
std::string ReadLog(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return "";
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0)) {
        off_t from = st.st_size > kMostRead ? st.st_size - kMostRead : 0;
        text.resize(static_cast<size_t>(st.st_size - from));
        ssize_t n = pread(fd, text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return text;
}

}  // namespace

std::vector<LostDisk> DisksLostWithHost(const std::string& logPath)
{
    std::vector<LostDisk> mounted;
    bool stopped = false;
    std::istringstream in(ReadLog(logPath + ".1") + ReadLog(logPath));
    const std::string mark = " veldra-host: ";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        std::string event = line.substr(at + mark.size());
        if (event.rfind("listening at ", 0) == 0) {
            mounted.clear();  // a new host: what an earlier one held is told by its own lines
            stopped = false;
        } else if (event == "stopped") {
            stopped = true;
        } else if (event.size() > 15 && event.rfind("mounted ", 0) == 0 && event.compare(9, 7, ": from ") == 0) {
            mounted.push_back({event[8], event.substr(16)});
        } else if (event.size() > 11 && event.rfind("unmounted ", 0) == 0) {
            std::erase_if(mounted, [&](const LostDisk& d) { return d.letter == event[10]; });
        }
    }
    return stopped ? std::vector<LostDisk>{} : mounted;
}

}  // namespace veldractl
