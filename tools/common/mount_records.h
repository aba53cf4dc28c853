// What the tool mounted, one small file per letter in the record directory beside the socket:
// the image, the cipher and the crypto service's key handle, which unmount frees and which the
// disk driver cannot report. The host empties the directory when it starts and when it stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtools {

struct MountRecord {
    char letter;  // 'A' to 'Z'
    std::string image;  // absolute host path
    int32_t algorithm;
    uint32_t keyHandle;
    bool raw;  // mounted with a key file
};

// Creates the directory (mode 0700) when missing.
bool PrepareMountRecords(const std::string& directory, std::string* error);
// Written to a temporary file and renamed into place.
bool SaveMountRecord(const std::string& directory, const MountRecord& record, std::string* error);
bool LoadMountRecord(const std::string& directory, char letter, MountRecord* record);
void DeleteMountRecord(const std::string& directory, char letter);
std::vector<MountRecord> LoadMountRecords(const std::string& directory);
// Removes every record (and the directory when remove is set).
void ClearMountRecords(const std::string& directory, bool remove);

}  // namespace vtools
