// The few NTFS fields the crash test reads from a volume: where $MFT and $MFTMirr start, and
// the size of the $MFT's data as its record 0 states it in either copy.
#pragma once

#include <cstdint>
#include <string>

namespace crashtest {

struct MftRecordZero {
    uint64_t inMft;     // $MFT's data size in record 0 of $MFT
    uint64_t inMirror;  // the same in record 0 of $MFTMirr
};

// Reads both copies of record 0 from the NTFS volume in the file at path; false when the boot
// sector or either record cannot be read or has no non-resident $DATA attribute.
bool ReadMftRecordZero(const std::string& path, MftRecordZero* out);

}  // namespace crashtest
