// The image file on the host: creating it, and reading and replacing its 512-byte header. A
// header is replaced crash-safely through a journal beside the image (see ReplaceHeader).
#pragma once

#include <cstdint>
#include <string>

#include "image_header.h"

namespace veldractl {

// Creates path (mode 0600) holding header followed by volumeBytes of zeros, sparse. With
// force an existing file is replaced, otherwise refused.
bool CreateImageFile(const std::string& path, const uint8_t header[kHeaderSize], int64_t volumeBytes, bool force,
                     std::string* error);

// Reads the header and the size of the image (header included). Finishes or rolls back an
// interrupted header replacement first.
bool ReadImageHeader(const std::string& path, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error);

// Replaces the header in place. The old and new headers are written to "<image>.header-journal"
// and made durable (file and directory fsync), then the new header is written with one 512-byte
// pwrite at offset 0 and fsync-ed, then the journal is removed. A crash before the journal is
// complete leaves the old header untouched (an incomplete journal fails its checksum and is
// dropped); a crash after leaves the journal, and the next ReadImageHeader keeps the new header
// when it is whole and otherwise writes the old one back: either way one of the two.
bool ReplaceHeader(const std::string& path, const uint8_t newHeader[kHeaderSize], std::string* error);

std::string JournalPath(const std::string& imagePath);

// Completes or undoes an interrupted replacement; true when there was nothing to do or it was
// done.
bool RecoverHeader(const std::string& path, std::string* error);

// Reads exactly one header from a backup file; writes one (mode 0600, refusing an existing
// file unless force).
bool ReadHeaderFile(const std::string& path, uint8_t header[kHeaderSize], std::string* error);
bool WriteHeaderFile(const std::string& path, const uint8_t header[kHeaderSize], bool force, std::string* error);

}  // namespace veldractl
