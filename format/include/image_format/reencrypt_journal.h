// The journal of a re-encryption, "<image>.reencrypt": the old and the new header, the
// volume's size and chunk size (written once), then two checkpoint records used in turn. A
// record names the pass and the chunk about to be rewritten (in place) or moved (to the new
// header's data offset) and holds that chunk's bytes as they were; it is durable before the
// chunk is touched, so after a crash the newest whole record tells where to go on and gives
// back the chunk as it was. The journal holds no plaintext and no key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_format/held_image.h"
#include "image_format/image_header.h"

namespace veldractl {

struct ReencryptPlan {
    uint8_t oldHeader[kHeaderSize];
    uint8_t newHeader[kHeaderSize];  // as the image keeps it when done
    uint64_t volumeBytes;
    uint32_t chunkBytes;
};

// The pass a checkpoint belongs to: a chunk transformed where it lies, or a chunk copied as it
// is from the old data offset to the new one.
enum class ReencryptStep : uint32_t {
    Rewrite = 0,
    Move = 1,
};

struct ReencryptCheckpoint {
    uint64_t sequence;
    uint64_t offset;  // volume offset of the chunk; volumeBytes when every chunk of the pass is done
    std::vector<uint8_t> oldData;
    ReencryptStep step = ReencryptStep::Rewrite;
};

std::string ReencryptJournalPath(const std::string& imagePath);
// The suffix of the journal beside the image.
inline constexpr const char* kReencryptJournalSuffix = ".reencrypt";

class ReencryptJournal {
public:
    ~ReencryptJournal();
    // Writes a new journal beside the image of folder (refusing an existing one) and makes it
    // durable.
    bool Create(const HeldFolder& folder, const ReencryptPlan& plan, std::string* error);
    enum class Found {
        Whole,
        Missing,
        Torn
    };
    // Opens an existing journal: Torn when its fixed part fails the digest (it was being
    // written and nothing was acted on). Refuses a journal the caller does not own, that others
    // may write, or that is not a regular file.
    Found Open(const HeldFolder& folder, ReencryptPlan* plan, std::string* error);
    // The newest whole checkpoint; false when there is none.
    bool Latest(ReencryptCheckpoint* checkpoint);
    // Writes a checkpoint into the slot its sequence picks and makes it durable.
    bool Write(uint64_t sequence, uint64_t offset, const uint8_t* oldData, uint32_t length, std::string* error,
               ReencryptStep step = ReencryptStep::Rewrite);
    // Removes the journal file.
    bool Remove(std::string* error);

private:
    size_t RecordBytes() const;
    int fd_ = -1;
    const HeldFolder* folder_ = nullptr;
    std::string path_;
    uint32_t chunkBytes_ = 0;
};

}  // namespace veldractl
