/*
 * Keeps one JSON file per background server in a directory beside the host socket, and lists and
 * ends servers from those files. Each file is named after the process id that it also holds, which
 * lets LiveServeRecords discard files that do not match. Whether a server lives is not stored but
 * read from /proc, so listing also cleans up after dead ones. StopServer removes a server's files
 * only once its process is gone.
 */
#include "serve/serve_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "short_sleep.h"

namespace veldractl {
namespace {

std::string RecordPath(const std::string& hostSocket, pid_t pid)
{
    return ServeRecordDirectory(hostSocket) + "/" + std::to_string(pid);
}

// A file of at most 64 KiB; with ownRecord, only a regular file of this user (a record).
// Files under /proc report size 0, so the file is read to its end.
std::string ReadSmallFile(const std::string& path, bool ownRecord)
{
    // O_NOFOLLOW refuses a symbolic link as the file, and O_NONBLOCK keeps the open from hanging
    // on a FIFO. The ownership check uses the open descriptor, so it applies to the very file that
    // is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st;
    std::string text;
    if (!ownRecord || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())) {
        char chunk[4096];
        ssize_t n;
        while (text.size() < 65536 && (n = read(fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

std::string ServeRecordDirectory(const std::string& hostSocket) { return hostSocket + ".servers"; }

bool SaveServeRecord(const std::string& hostSocket, const ServeRecord& r, std::string* error)
{
    std::string dir = ServeRecordDirectory(hostSocket);
    struct stat st;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // EEXIST only says that something has this name, so its type, owner and mode are checked too.
    // Any group or other bit refuses it: 0700 passes, 0750 does not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        *error = dir + " is not a private directory of this user";
        return false;
    }
    nlohmann::json j = {
        {"pid", r.pid}, {"uri", r.uri}, {"pid_file", r.pidFile}, {"unix_socket", r.unixSocket}, {"letter", r.letter}};
    std::string text = j.dump() + "\n";
    std::string path = RecordPath(hostSocket, r.pid);
    // Process ids are reused, and O_EXCL would fail on an old record of the same number.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

bool ProcessRuns(pid_t pid, const char* name)
{
    if (pid <= 0)
        return false;
    std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", false);
    // A process name may itself contain parentheses, so the last ')' ends it. In "1234 (nbdkit) S
    // 1" the parentheses are at 5 and 12, the name is the 6 characters between them, and the state
    // is at 14. A process that does not exist gives empty text and so false.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return false;
    return (!name || stat.substr(open + 1, close - open - 1) == name) && stat[close + 2] != 'Z';
}

// Does not check that the server has ended: called for a live one, it would remove the socket
// clients connect to. The socket path is unlinked only while it still is a socket.
void ForgetServer(const std::string& hostSocket, const ServeRecord& r)
{
    if (!r.unixSocket.empty()) {
        struct stat st;
        if (lstat(r.unixSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(r.unixSocket.c_str());
    }
    if (!r.pidFile.empty())
        unlink(r.pidFile.c_str());
    unlink(RecordPath(hostSocket, r.pid).c_str());
}

std::vector<ServeRecord> LiveServeRecords(const std::string& hostSocket)
{
    std::vector<ServeRecord> live;
    std::string dir = ServeRecordDirectory(hostSocket);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return live;
    // The names are collected first because the loop below deletes files from the directory being
    // read.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        // With exceptions off, malformed text gives a value that is not an object; pid then stays
        // 0 and the file is dropped below.
        nlohmann::json j = nlohmann::json::parse(ReadSmallFile(dir + "/" + name, true), nullptr, false);
        ServeRecord r;
        if (j.is_object()) {
            r.pid = j.value("pid", 0);
            r.uri = j.value("uri", "");
            r.pidFile = j.value("pid_file", "");
            r.unixSocket = j.value("unix_socket", "");
            r.letter = j.value("letter", "");
        }
        // Only the record file is removed here; the pid file and socket it names are left alone.
        if (r.pid <= 0 || std::to_string(r.pid) != name) {
            unlink((dir + "/" + name).c_str());
            continue;
        }
        if (NbdkitRuns(r.pid))
            live.push_back(r);
        else
            ForgetServer(hostSocket, r);
    }
    return live;
}

bool StopServer(const std::string& hostSocket, const ServeRecord& r)
{
    if (NbdkitRuns(r.pid)) {
        kill(r.pid, SIGTERM);
        // At most 3000 / 50 = 60 waits, fewer when the process ends early. After SIGKILL the limit
        // is 100 waits, about 5 seconds.
        for (int i = 0; i < kStopGraceMs / 50 && NbdkitRuns(r.pid); ++i)
            tools_common::SleepMs(50);
        if (NbdkitRuns(r.pid)) {
            kill(r.pid, SIGKILL);
            for (int i = 0; i < 100 && NbdkitRuns(r.pid); ++i)
                tools_common::SleepMs(50);
        }
    }
    // The record is kept on failure, so that the server stays listed and can be stopped again.
    if (NbdkitRuns(r.pid))
        return false;
    ForgetServer(hostSocket, r);
    return true;
}

}  // namespace veldractl
