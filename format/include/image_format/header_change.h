// Reading and replacing the 512-byte header of a held image, crash-safely through the header
// journal beside it (header_journal.h), both copies of the header kept in step (header_copy.h).
// The tool uses it for an image it holds, the host for a mounted image whose lock it holds.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/header_journal.h"
#include "image_format/held_image.h"
#include "image_format/image_header.h"

namespace veldractl {

// What to do with a journal of an interrupted header change found beside the image.
enum class JournalUse {
    Finish,  // a writing verb: finish or undo the change when the journal is trusted
    Report,  // a read-only verb: write nothing, only say that a change is pending
};

// Reads the header of a held image and the size of its disk: the header and the volume,
// without the header's second copy after the volume. With JournalUse::Finish (an image held
// for writing) an interrupted replacement is finished or rolled back first. A journal that is
// left alone (pending, or not trusted) is described in notice, when given, as one line.
bool ReadImageHeader(HeldImage& image, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error,
                     JournalUse use = JournalUse::Finish, std::string* notice = nullptr);

// Replaces the header of an image held for writing (so under the image lock), when it still is
// expected, the header the change was built from; otherwise nothing is written and error says
// so. The old and new headers are written to a new "<image>.header-journal" and made durable
// (file and folder fsync, header_journal.h), then the header's second copy after the volume (appended when the
// image gains one), then the new header with one 512-byte pwrite at offset 0, each fsync-ed,
// then the journal is removed (an image that loses its copy is cut first). Recovery puts the
// second copy in step with whichever header it keeps. A crash before the journal is complete
// leaves the old header untouched (an incomplete journal fails its checksum and is dropped); a
// crash after leaves the journal, and the next writing verb keeps the new header when it is
// whole and otherwise writes the old one back: either way one of the two.
bool ReplaceHeader(HeldImage& image, const uint8_t expected[kHeaderSize], const uint8_t newHeader[kHeaderSize],
                   std::string* error);

// Completes or undoes an interrupted replacement; true when there was nothing to do, it was
// done, or the journal is not to be trusted (then notice says why and it is left alone). A
// journal is trusted only when it is a regular file (not a link) owned by this user or root,
// writable by nobody else, and the image's header is its old header, its new one, or a torn
// mix of the two.
bool RecoverHeader(HeldImage& image, std::string* error, std::string* notice = nullptr);

}  // namespace veldractl
