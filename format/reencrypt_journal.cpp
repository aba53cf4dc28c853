/*
 * Keeps the journal as a plan at offset 0 and two checkpoint slots from 4096, each part closed by
 * a BLAKE2b digest that exposes a half-finished write. Create or a Whole result from Open must
 * come first, since both set the chunk size from which Latest and Write compute the slot
 * positions. Write then alternates between the slots by sequence, Latest picks the higher sequence
 * that verifies, and Remove deletes the file through the folder given at the start, which must
 * therefore outlive the journal's use.
 */
#include "image_format/reencrypt_journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_format/file_io.h"
#include "kernel/little_endian.h"

namespace veldractl {
namespace {

constexpr char kPlanMagic[8] = {'V', 'L', 'D', 'R', 'R', 'E', 'N', '1'};
constexpr char kRecordMagic[8] = {'V', 'L', 'D', 'R', 'C', 'K', 'P', '1'};
constexpr size_t kDigestBytes = 32;
// Plan: magic, old header, new header, volume bytes (8), chunk bytes (4), reserved (4), digest.
constexpr size_t kPlanVolumeAt = 8 + 2 * kHeaderSize;
constexpr size_t kPlanChunkAt = kPlanVolumeAt + 8;
constexpr size_t kPlanDigestAt = kPlanChunkAt + 8;
constexpr size_t kPlanBytes = kPlanDigestAt + kDigestBytes;
// The plan takes 1080 bytes (8 + 2 * 512 + 8 + 8 + 32), so checkpoint writes from here on never
// touch it.
constexpr off_t kRecordsAt = 4096;
// Record: magic, sequence (8), offset (8), length (4), step (4), data, digest.
constexpr size_t kRecordDataAt = 32;
// Bounds the record buffer that Latest allocates from a size read out of the file.
constexpr uint32_t kMaxChunk = 16u << 20;

using little_endian::Get64;
using little_endian::Put64;

}  // namespace

std::string ReencryptJournalPath(const std::string& imagePath) { return imagePath + kReencryptJournalSuffix; }

ReencryptJournal::~ReencryptJournal()
{
    if (fd_ >= 0)
        close(fd_);
}

// The size of a slot, whatever length its record has. With chunks of 1 MiB it is 32 + 1048576 + 32
// = 1048640 bytes, so slot 1 starts at 4096 + 1048640 = 1052736.
size_t ReencryptJournal::RecordBytes() const { return kRecordDataAt + chunkBytes_ + kDigestBytes; }

bool ReencryptJournal::Create(const HeldFolder& folder, const ReencryptPlan& plan, std::string* error)
{
    folder_ = &folder;
    path_ = ReencryptJournalPath(folder.path());
    const std::string& path = path_;
    chunkBytes_ = plan.chunkBytes;
    // O_EXCL makes an existing journal fail here instead of being overwritten, as it may hold the
    // sole good copy of a half-written chunk.
    fd_ = folder.OpenEntry(kReencryptJournalSuffix, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0) {
        *error = errno == EEXIST ? path + " exists: a re-encryption was interrupted (use --resume)"
                                 : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t record[kPlanBytes] = {};
    std::memcpy(record, kPlanMagic, sizeof kPlanMagic);
    std::memcpy(record + 8, plan.oldHeader, kHeaderSize);
    std::memcpy(record + 8 + kHeaderSize, plan.newHeader, kHeaderSize);
    Put64(record + kPlanVolumeAt, plan.volumeBytes);
    // Eight bytes cover the chunk size and the reserved field, which thus becomes zero.
    Put64(record + kPlanChunkAt, plan.chunkBytes);
    crypto_generichash(record + kPlanDigestAt, kDigestBytes, record, kPlanDigestAt, nullptr, 0);
    if (!WriteFully(fd_, record, sizeof record, 0) || fsync(fd_) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        // The message is built before this, because close may change errno. The file is then
        // removed so that a later Create does not take it for an interrupted run.
        close(fd_);
        fd_ = -1;
        folder.RemoveEntry(kReencryptJournalSuffix);
        return false;
    }
    // Syncing a file need not make its name durable, so the folder is synced as well.
    folder.Sync();
    return true;
}

ReencryptJournal::Found ReencryptJournal::Open(const HeldFolder& folder, ReencryptPlan* plan, std::string* error)
{
    folder_ = &folder;
    path_ = ReencryptJournalPath(folder.path());
    const std::string& path = path_;
    fd_ = folder.OpenEntry(kReencryptJournalSuffix, O_RDWR | O_NONBLOCK);
    if (fd_ < 0) {
        if (errno == ENOENT)
            return Found::Missing;
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return Found::Torn;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so the file examined is the one read. Root's
    // files pass too; a write bit for group or others does not.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & 022)) {
        *error = path + " is not a regular file of yours that only you may write: it is left alone";
        close(fd_);
        fd_ = -1;
        return Found::Torn;
    }
    uint8_t record[kPlanBytes];
    uint8_t digest[kDigestBytes];
    bool whole = ReadFully(fd_, record, sizeof record, 0) && std::memcmp(record, kPlanMagic, sizeof kPlanMagic) == 0;
    if (whole) {
        crypto_generichash(digest, kDigestBytes, record, kPlanDigestAt, nullptr, 0);
        whole = std::memcmp(digest, record + kPlanDigestAt, kDigestBytes) == 0;
    }
    // Reads the reserved field as the upper half, so a nonzero value there exceeds kMaxChunk and
    // is refused.
    uint64_t chunk = whole ? Get64(record + kPlanChunkAt) : 0;
    if (!whole || chunk == 0 || chunk > kMaxChunk || chunk % 512 != 0) {
        // An empty error marks a plan that is short or invalid; the other Torn results carry a
        // message. Callers can tell them apart only by this.
        error->clear();
        return Found::Torn;
    }
    std::memcpy(plan->oldHeader, record + 8, kHeaderSize);
    std::memcpy(plan->newHeader, record + 8 + kHeaderSize, kHeaderSize);
    plan->volumeBytes = Get64(record + kPlanVolumeAt);
    plan->chunkBytes = chunkBytes_ = static_cast<uint32_t>(chunk);
    return Found::Whole;
}

bool ReencryptJournal::Latest(ReencryptCheckpoint* checkpoint)
{
    bool found = false;
    std::vector<uint8_t> record(RecordBytes());
    for (int slot = 0; slot < 2; ++slot) {
        // Steps by the full slot size, as Write does, even when the stored record is shorter.
        off_t at = kRecordsAt + static_cast<off_t>(slot * record.size());
        if (!ReadFully(fd_, record.data(), kRecordDataAt, at))
            continue;
        uint32_t length = record[24] | record[25] << 8 | record[26] << 16 | uint32_t(record[27]) << 24;
        uint32_t step = record[28] | record[29] << 8 | record[30] << 16 | uint32_t(record[31]) << 24;
        // The length is checked before the data is read, since the buffer holds at most
        // chunkBytes_ of data plus the digest.
        if (std::memcmp(record.data(), kRecordMagic, sizeof kRecordMagic) != 0 || length > chunkBytes_ ||
            step > static_cast<uint32_t>(ReencryptStep::Move) ||
            !ReadFully(fd_, record.data() + kRecordDataAt, length + kDigestBytes, at + kRecordDataAt))
            continue;
        uint8_t digest[kDigestBytes];
        crypto_generichash(digest, kDigestBytes, record.data(), kRecordDataAt + length, nullptr, 0);
        if (std::memcmp(digest, record.data() + kRecordDataAt + length, kDigestBytes) != 0)
            continue;
        uint64_t sequence = Get64(record.data() + 8);
        // On equal sequences slot 0 wins. The checkpoint is filled only from verified records and
        // stays untouched when neither slot has one.
        if (found && sequence <= checkpoint->sequence)
            continue;
        found = true;
        checkpoint->sequence = sequence;
        checkpoint->offset = Get64(record.data() + 16);
        checkpoint->step = static_cast<ReencryptStep>(step);
        checkpoint->oldData.assign(record.begin() + kRecordDataAt, record.begin() + kRecordDataAt + length);
    }
    return found;
}

// The length must not exceed chunkBytes_, or the record would run past its slot and Latest would
// reject it. Zero is allowed, and oldData may then be null.
bool ReencryptJournal::Write(uint64_t sequence, uint64_t offset, const uint8_t* oldData, uint32_t length,
                             std::string* error, ReencryptStep step)
{
    std::vector<uint8_t> record(kRecordDataAt + length + kDigestBytes, 0);
    std::memcpy(record.data(), kRecordMagic, sizeof kRecordMagic);
    Put64(record.data() + 8, sequence);
    Put64(record.data() + 16, offset);
    for (int i = 0; i < 4; ++i) {
        record[24 + i] = static_cast<uint8_t>(length >> (8 * i));
        record[28 + i] = static_cast<uint8_t>(static_cast<uint32_t>(step) >> (8 * i));
    }
    if (length)
        std::memcpy(record.data() + kRecordDataAt, oldData, length);
    // The digest directly follows the data, so leftovers of a longer record behind it do not
    // matter.
    crypto_generichash(record.data() + kRecordDataAt + length, kDigestBytes, record.data(), kRecordDataAt + length,
                       nullptr, 0);
    // Sequence 7 goes to slot 1 and 8 to slot 0, so a torn write of 8 leaves 7 whole. This holds
    // only while sequences go up by one; two in a row of equal parity would overwrite the newest
    // record.
    off_t at = kRecordsAt + static_cast<off_t>((sequence % 2) * RecordBytes());
    if (!WriteFully(fd_, record.data(), record.size(), at) || fdatasync(fd_) != 0) {
        *error = "cannot write the checkpoint to " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReencryptJournal::Remove(std::string* error)
{
    // The descriptor stays open until the destructor closes it.
    if (!folder_->RemoveEntry(kReencryptJournalSuffix)) {
        *error = "cannot remove " + path_ + ": " + std::strerror(errno);
        return false;
    }
    folder_->Sync();
    return true;
}

}  // namespace veldractl
