// check IMAGE and repair IMAGE: the two copies of an image's header compared, and a damaged
// one written again from the one a secret opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "file_trust.h"
#include "header_copy.h"
#include "image_file.h"
#include "image_path.h"
#include "key_commands.h"
#include "key_verb_options.h"
#include "messages.h"
#include "unlock_prompt.h"

namespace veldractl {
namespace {

// The absolute path of an existing image; exit code 0 or the failure's (message printed).
int ExistingImage(const std::string& imageArg, std::string* image)
{
    std::string error;
    if (!AbsoluteImagePath(imageArg, image, &error))
        return Fail(kExitFailure, error);
    if (access(image->c_str(), F_OK) != 0 && errno == ENOENT)
        return Fail(kExitNotFound, *image + " does not exist");
    return kExitOk;
}

// Finishes (use Finish) or reports an interrupted header change, then reads both copies from fd
// (opened here when *fd < 0, for reading only).
int ReadCopies(const std::string& image, JournalUse use, int* fd, HeaderCopies* copies)
{
    uint8_t header[kHeaderSize];
    int64_t size = 0;
    std::string error, notice;
    if (!ReadImageHeader(image, header, &size, &error, use, &notice))
        return Fail(kExitFailure, error);
    if (!notice.empty() && use == JournalUse::Finish)
        return Fail(kExitFailure, notice);
    if (!notice.empty())
        std::fprintf(stderr, "veldractl: note: %s\n", notice.c_str());
    struct stat st;
    if (*fd < 0 && (*fd = OpenChecked(image, O_RDONLY, FileKind::RegularOrBlock, "image", &st, &error)) < 0)
        return Fail(kExitFailure, error);
    if (!ReadHeaderCopies(*fd, copies))
        return Fail(kExitFailure, "cannot read the header copies of " + image + ": " + std::strerror(errno));
    return kExitOk;
}

struct Closer {
    int fd = -1;
    ~Closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

int RunCheckHeader(const std::string& imageArg)
{
    std::string image;
    if (int rc = ExistingImage(imageArg, &image))
        return rc;
    Closer file;
    HeaderCopies copies;
    if (int rc = ReadCopies(image, JournalUse::Report, &file.fd, &copies))
        return rc;
    CopyState state = AssessHeaderCopies(copies);
    std::printf("%s\n", CopyStateText(state, image).c_str());
    return state == CopyState::Intact || state == CopyState::NoCopy ? kExitOk : kExitFailure;
}

int RunRepair(const Globals& g, const RepairOptions& o)
{
    std::string image;
    if (int rc = ExistingImage(o.image, &image))
        return rc;
    if (int rc = RefuseMountedImage(g, image))
        return rc;
    Closer file;
    if (int rc = OpenLockedImage(image, &file.fd))
        return rc;
    HeaderCopies copies;
    if (int rc = ReadCopies(image, JournalUse::Finish, &file.fd, &copies))
        return rc;
    const CopyState state = AssessHeaderCopies(copies);
    if (state == CopyState::Intact || state == CopyState::NoCopy) {
        std::printf("nothing to repair: %s\n", CopyStateText(state, image).c_str());
        return kExitOk;
    }
    if (state == CopyState::BothBad)
        return Fail(kExitFailure, CopyStateText(state, image));

    // The copy to keep must open with a secret, which proves its MAC; the first is tried first.
    const bool firstCandidate = state != CopyState::FirstBad;
    const uint8_t* good = firstCandidate ? copies.first : copies.second;
    const uint8_t* other = firstCandidate ? copies.second : copies.first;
    PassphraseSource source(o.secret.passphraseFile);
    SecretBuffer buffer(kMaxKeyFile + 1), master(sizeof(MasterSecret));
    if (!master.ok())
        return Fail(kExitFailure, NoSecretMemoryText());
    SlotSecret secret{};
    OpenOptions options;
    options.cap = UnlockCap(g, o.allowAbove);
    options.allowReencrypting = true;
    int slot = 0;
    std::string error;
    int code = AskAndOpen(source, o.secret.keyFile, image, good, options, &buffer, &secret, master.as<MasterSecret>(),
                          &slot, &error);
    if (code != kExitOk && state == CopyState::Differ && secret.data &&
        OpenMasterSecret(other, secret, options, master.as<MasterSecret>(), &slot) == HeaderStatus::Ok) {
        std::swap(good, other);
        code = kExitOk;
    }
    if (code != kExitOk)
        return Fail(code, error);
    // A damaged copy that still reads as a version-2 header (magic and version) must carry this
    // image's ID.
    constexpr size_t kMagicAndVersion = 10;
    if (std::memcmp(other, good, kMagicAndVersion) == 0 && !SameImageId(good, other))
        return Fail(kExitFailure, "the two copies of the header of " + image +
                                      " carry different image IDs; nothing was changed (header-restore writes a "
                                      "backup)");
    const bool firstIsBad = good != copies.first;
    const off_t at = firstIsBad ? 0 : static_cast<off_t>(copies.imageBytes - kHeaderSize);
    if (!WriteFully(file.fd, good, kHeaderSize, at) || fsync(file.fd) != 0)
        return Fail(kExitFailure, "cannot write the header of " + image + ": " + std::strerror(errno));
    std::printf("restored the %s copy of the header of %s from the %s\n", firstIsBad ? "first" : "second",
                image.c_str(), firstIsBad ? "second" : "first");
    return kExitOk;
}

}  // namespace veldractl
