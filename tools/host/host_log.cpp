#include "host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace veldrahost {
namespace {

std::mutex logLock;
int logFd = STDERR_FILENO;
std::string logPath;
uint64_t logMax = 0;
uint64_t logSize = 0;

// Opens path as the log: a link, a FIFO, another user's file or a second name of some file is
// refused, since the log lies beside the socket, where another user may have put something in
// its place.
int OpenLogFile(const std::string& path, std::string* error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        *error = errno == ELOOP ? "log " + path + " is a symbolic link; remove it"
                                : "cannot open log " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        *error = "log " + path + " is not a regular file of this user with one name; remove it";
        close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        *error = "cannot make log " + path + " private (mode 0600): " + std::strerror(errno);
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    logSize = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Called with logLock held: the full log becomes path.1 and a new one is begun. When that
// fails the old file goes on growing.
void RotateLog()
{
    const std::string old = logPath + ".1";
    if (rename(logPath.c_str(), old.c_str()) != 0)
        return;
    std::string error;
    int fd = OpenLogFile(logPath, &error);
    if (fd < 0)
        return;
    close(logFd);
    logFd = fd;
}

void WriteAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(logFd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    logSize += done;
}

}  // namespace

bool OpenLog(const std::string& path, uint64_t maxBytes, std::string* error)
{
    if (path.empty())
        return true;
    int fd = OpenLogFile(path, error);
    if (fd < 0)
        return false;
    logFd = fd;
    logPath = path;
    logMax = maxBytes;
    return true;
}

void LogLine(const char* line)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ ", now.tv_nsec / 1000000L);
    std::string text = stamp;
    text += line;
    // Trace lines from drivers may carry their own line ends.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    text += '\n';
    std::lock_guard<std::mutex> guard(logLock);
    if (logMax && !logPath.empty() && logSize + text.size() > logMax)
        RotateLog();
    WriteAll(text);
}

void LogF(const char* format, ...)
{
    // Longer messages are cut to 1023 characters.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LogLine(line);
}

void LogTrace(void*, const char* line) { LogLine(line); }

}  // namespace veldrahost
