// The image file on the host: creating it, reading its header by path, and header backups. A
// header is read and replaced under the image lock by image_format/header_change.h.
// Every file is reached through its held folder (held_image.h): no link is followed, and a
// folder swapped while a verb runs does not move what it writes.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/header_change.h"
#include "image_format/header_journal.h"
#include "image_format/held_image.h"
#include "image_format/image_header.h"

namespace veldractl {

// Creates the folder's entry (mode 0600) holding header, zeros up to dataOffset, volumeBytes of
// zeros, sparse, and the header's second copy when it names one (header_copy.h). With force an
// existing file is replaced atomically (a new 0600 file renamed over it), otherwise refused.
bool CreateImageFile(const HeldFolder& folder, const uint8_t header[kHeaderSize], int64_t volumeBytes, bool force,
                     std::string* error, uint32_t dataOffset = kDefaultDataOffset);

// The same by path, for a verb that only reads (a writer holds the image first): the image is
// held for writing only when a journal is to be finished.
bool ReadImageHeader(const std::string& path, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error,
                     JournalUse use = JournalUse::Finish, std::string* notice = nullptr);

// Reads exactly one header from a backup file (any path); writes one (mode 0600, refusing an existing
// file unless force, which replaces it atomically with a new 0600 file).
bool ReadHeaderFile(const std::string& path, uint8_t header[kHeaderSize], std::string* error);
bool WriteHeaderFile(const std::string& path, const uint8_t header[kHeaderSize], bool force, std::string* error);

}  // namespace veldractl
