/*
 * Keeps one small text file per drive letter in a directory, so that a mount's image, algorithm
 * and key handle can be read back later. Saving prepares the directory, writes a temporary file
 * and renames it over the record. Loading accepts a record only when both of its lines are usable,
 * and the full list is built by trying A to Z and skipping letters that do not load.
 */
#include "mount_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vtools {
namespace {

std::string RecordPath(const std::string& directory, char letter) { return directory + "/" + letter; }

}  // namespace

bool PrepareMountRecords(const std::string& directory, std::string* error)
{
    if (mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        // An existing name is accepted only when it is a directory.
        if (stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    *error = "cannot create the mount record directory " + directory + ": " + std::strerror(errno);
    return false;
}

bool SaveMountRecord(const std::string& directory, const MountRecord& record, std::string* error)
{
    if (!PrepareMountRecords(directory, error))
        return false;
    std::string path = RecordPath(directory, record.letter);
    std::string temporary = path + ".new";
    char text[64];
    std::snprintf(text, sizeof text, "%08" PRIX32 " %" PRId32 " %d\n", record.keyHandle, record.algorithm,
                  record.raw ? 1 : 0);
    // Key handle 42, algorithm 1 and raw give "0000002A 1 1" as the first line; the image path is
    // the second.
    std::string content = text + record.image + "\n";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The descriptor is closed even after a failed write, and a close error fails the save too,
    // since it can report a late write error.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    // The rename replaces an old record in one step, so a reader finds the old or the new one, not
    // half of each.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot record the mount in " + directory + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool LoadMountRecord(const std::string& directory, char letter, MountRecord* record)
{
    std::ifstream in(RecordPath(directory, letter));
    std::string first, image;
    if (!std::getline(in, first) || !std::getline(in, image) || image.empty())
        return false;
    unsigned key = 0;
    int algorithm = 0, raw = 0;
    // *record stays untouched unless all three numbers parse.
    if (std::sscanf(first.c_str(), "%8X %d %d", &key, &algorithm, &raw) != 3)
        return false;
    *record = MountRecord{letter, image, algorithm, key, raw != 0};
    return true;
}

void DeleteMountRecord(const std::string& directory, char letter) { unlink(RecordPath(directory, letter).c_str()); }

std::vector<MountRecord> LoadMountRecords(const std::string& directory)
{
    std::vector<MountRecord> records;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        MountRecord r;
        if (LoadMountRecord(directory, letter, &r))
            records.push_back(r);
    }
    return records;
}

void ClearMountRecords(const std::string& directory, bool remove)
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string path = RecordPath(directory, letter);
        unlink(path.c_str());
        unlink((path + ".new").c_str());
    }
    // rmdir removes only an empty directory, so any other file inside keeps it in place.
    if (remove)
        rmdir(directory.c_str());
}

}  // namespace vtools
