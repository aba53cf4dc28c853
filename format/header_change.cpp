/*
 * Replaces an image's header so that an interrupted change can be finished or undone.
 * ReplaceHeader puts the old and new headers in a journal beside the image, makes it durable,
 * writes the header copies and then removes the journal. RecoverHeader takes up a journal left
 * behind and lets the header now at offset 0 decide the direction. ReadImageHeader runs that
 * recovery first when asked to and the image is writable; otherwise it only reports the journal.
 */
#include "image_format/header_change.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_format/file_io.h"
#include "image_format/file_trust.h"
#include "image_format/header_copy.h"

namespace veldractl {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads the journal when it exists and may be trusted. Returns 0 when there is none, 1 when
// record holds a whole trusted journal, 2 when it is incomplete (never acted on) and trusted,
// -1 when it is left alone (notice says why).
int LoadJournal(const HeldFolder& folder, uint8_t (&record)[kHeaderJournalBytes], std::string* notice)
{
    const std::string journal = folder.path() + kHeaderJournalSuffix;
    struct stat st;
    if (!folder.StatEntry(kHeaderJournalSuffix, &st))
        return 0;
    // O_NONBLOCK keeps a FIFO under the journal's name from stalling the open before its kind is
    // checked.
    int fd = folder.OpenEntry(kHeaderJournalSuffix, O_RDONLY | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *notice = "journal " + journal + " is not a regular file; it is left alone: remove it if it is not yours";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (!TrustedOwner(st)) {
        close(fd);
        *notice = journal + " belongs to uid " + std::to_string(st.st_uid) +
                  " or is writable by others; it is left alone: remove it if it is not yours";
        return -1;
    }
    bool whole = ReadFully(fd, record, sizeof record, 0);
    close(fd);
    // A short file and a full-length one that fails the journal's own check both give 2.
    return whole && HeaderJournalWhole(record) ? 1 : 2;
}

}  // namespace

bool RecoverHeader(HeldImage& image, std::string* error, std::string* notice)
{
    const HeldFolder& folder = image.folder();
    const std::string journal = image.path() + kHeaderJournalSuffix;
    uint8_t record[kHeaderJournalBytes];
    std::string ignored;
    int state = LoadJournal(folder, record, notice ? notice : &ignored);
    // A journal left alone (-1) counts as success too, so it does not stop the image from being
    // read; ReplaceHeader meets it again when it creates its own.
    if (state <= 0)
        return true;
    if (state == 1) {
        const uint8_t* oldHeader = record + kJournalOldHeaderAt;
        const uint8_t* newHeader = record + kJournalNewHeaderAt;
        uint8_t current[kHeaderSize];
        bool ok = ReadFully(image.fd(), current, kHeaderSize, 0);
        // The header on disk must be the journal's new one, its old one, or a torn mix of both.
        // Otherwise the journal is about some other header, and replaying it would overwrite a
        // header it knows nothing of.
        bool belongs =
            ok && (SameAuthenticatedHeader(current, newHeader) || SameAuthenticatedHeader(current, oldHeader) ||
                   TornBetween(current, oldHeader, newHeader));
        if (ok && !belongs) {
            sodium_memzero(record, sizeof record);
            if (notice)
                *notice = journal + " is of another header than " + image.path() +
                          "'s; it is left alone: remove it if it is not yours";
            return true;
        }
        if (ok && !image.StillInPlace(error)) {
            sodium_memzero(record, sizeof record);
            return false;
        }
        // The second copy follows whichever header the first copy keeps.
        const int fd = image.fd();
        // A crash while the second copy was being written leaves the old header at offset 0, so
        // the change is undone; a crash after the first copy was written leaves the new one, so it
        // is finished. A torn header is undone as well, the old one being synced before the second
        // copy is touched. If the read failed, nothing is written.
        if (ok && SameAuthenticatedHeader(current, newHeader))
            ok = FinishHeaderCopy(fd, oldHeader, newHeader);
        else if (ok)
            ok =
                WriteFully(fd, oldHeader, kHeaderSize, 0) && fsync(fd) == 0 && UndoHeaderCopy(fd, oldHeader, newHeader);
        sodium_memzero(record, sizeof record);
        // The journal stays in place on failure, so a later run can try again.
        if (!ok) {
            *error = Errno("cannot finish the interrupted header change of " + image.path());
            return false;
        }
    }
    // An incomplete journal was written before the header was touched.
    if (!folder.RemoveEntry(kHeaderJournalSuffix)) {
        *error = Errno("cannot remove " + journal);
        return false;
    }
    folder.Sync();
    return true;
}

bool ReadImageHeader(HeldImage& image, uint8_t header[kHeaderSize], int64_t* imageSize, std::string* error,
                     JournalUse use, std::string* notice)
{
    std::string note;
    // Finish on an image not held for writing takes the other branch: the journal is reported, not
    // acted on.
    if (use == JournalUse::Finish && image.writable()) {
        if (!RecoverHeader(image, error, &note))
            return false;
    } else {
        uint8_t record[kHeaderJournalBytes];
        // Both whole and incomplete journals are reported here; for one left alone, the note
        // LoadJournal wrote stands.
        if (LoadJournal(image.folder(), record, &note) > 0)
            note = image.path() + " has an unfinished header change (" + image.path() + kHeaderJournalSuffix +
                   "); run a writing verb (mount or passwd) to finish it";
        sodium_memzero(record, sizeof record);
    }
    if (notice)
        *notice = note;
    int64_t size = image.Size();
    if (size < static_cast<int64_t>(2 * kHeaderSize)) {
        *error = image.path() + " is too small to be an image";
        return false;
    }
    // Read only after recovery, so the caller gets the settled header rather than a torn one.
    if (!ReadFully(image.fd(), header, kHeaderSize, 0)) {
        *error = Errno("cannot read " + image.path());
        return false;
    }
    // Checked again without the second copy's area: a file that passed the first check by virtue
    // of that area alone is still too small.
    if (DiskBytes(header, size) < static_cast<int64_t>(2 * kHeaderSize)) {
        *error = image.path() + " is too small to be an image";
        return false;
    }
    *imageSize = DiskBytes(header, size);
    return true;
}

bool ReplaceHeader(HeldImage& image, const uint8_t expected[kHeaderSize], const uint8_t newHeader[kHeaderSize],
                   std::string* error)
{
    if (!image.writable()) {
        *error = image.path() + " is not held for writing";
        return false;
    }
    // An earlier change is settled first: the journal's name must be free for the exclusive create
    // below, and the old header about to be recorded must not be a torn one.
    if (!RecoverHeader(image, error))
        return false;
    uint8_t oldHeader[kHeaderSize];
    if (!ReadFully(image.fd(), oldHeader, kHeaderSize, 0)) {
        *error = Errno("cannot read " + image.path());
        return false;
    }
    // newHeader was made from expected, so writing it over anything else would silently discard
    // another change.
    if (std::memcmp(oldHeader, expected, kHeaderSize) != 0) {
        *error = "the header of " + image.path() +
                 " changed after it was read (another change came first); nothing was written: run the verb again";
        return false;
    }
    if (!image.StillInPlace(error))
        return false;
    uint8_t record[kHeaderJournalBytes];
    BuildHeaderJournal(oldHeader, newHeader, record);

    // A new file only: whatever lies at the journal's path (another user's file, a link) is
    // neither followed nor overwritten.
    const HeldFolder& folder = image.folder();
    const std::string journal = image.path() + kHeaderJournalSuffix;
    int jfd = folder.OpenEntry(kHeaderJournalSuffix, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (jfd < 0 && errno == EEXIST) {
        *error = journal + " exists and is not a journal this tool trusts; remove it and try again";
        sodium_memzero(record, sizeof record);
        return false;
    }
    // The journal's bytes are synced here and its name by the folder sync below; the header is not
    // touched until both have succeeded, or a crash could leave a torn header with no journal.
    bool ok = jfd >= 0 && WriteFully(jfd, record, sizeof record, 0) && fsync(jfd) == 0;
    if (jfd >= 0)
        ok = close(jfd) == 0 && ok;
    sodium_memzero(record, sizeof record);
    ok = ok && folder.Sync();
    if (!ok) {
        *error = Errno("cannot write the journal " + journal);
        // Removes only a journal this call created; one that was already there returned above.
        if (jfd >= 0)
            folder.RemoveEntry(kHeaderJournalSuffix);
        return false;
    }
    // The second copy first, then the first: a crash between them leaves the journal to finish.
    const int fd = image.fd();
    // SettleHeaderCopy comes last because it can cut off the old second copy, which must not go
    // before the new first copy is durable.
    ok = PlaceHeaderCopy(fd, oldHeader, newHeader) && WriteFully(fd, newHeader, kHeaderSize, 0) && fsync(fd) == 0 &&
         SettleHeaderCopy(fd, oldHeader, newHeader);
    if (!ok) {
        *error = Errno("cannot write the header of " + image.path());
        std::string ignored;
        // Recovery follows what reached offset 0, so after a failed SettleHeaderCopy it keeps the
        // new header: a false return does not prove that the old one is in place. Its own error is
        // dropped in favour of the write error.
        RecoverHeader(image, &ignored);
        return false;
    }
    // Goes last, once both copies agree, since until then it is the only means of recovery.
    folder.RemoveEntry(kHeaderJournalSuffix);
    folder.Sync();
    return true;
}

}  // namespace veldractl
