// check IMAGE and repair IMAGE: the two copies of an image's header compared, and a damaged
// one written again from the one a secret opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/image_guard.h"
#include "image/image_file.h"
#include "image/image_path.h"
#include "image_format/file_io.h"
#include "image_format/file_trust.h"
#include "image_format/header_copy.h"
#include "prompts/messages.h"
#include "prompts/unlock_prompt.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

// Holds the image (held_image.h; for writing when use is Finish, under the image lock until
// held goes), finishes (use Finish) or reports an interrupted header change, then reads both
// copies; exit code 0 or the failure's (message printed).
int ReadCopies(const Globals& g, const std::string& imageArg, JournalUse use, HeldImage* held, std::string* image,
               HeaderCopies* copies)
{
    std::string error, notice;
    if (!AbsoluteImagePath(imageArg, image, &error))
        return Fail(kExitFailure, error);
    auto access = use == JournalUse::Finish ? HeldImage::Access::Write : HeldImage::Access::Read;
    if (int code = HoldImage(g, *image, access, held, &error))
        return Fail(code, error);
    uint8_t header[kHeaderSize];
    int64_t size = 0;
    if (!ReadImageHeader(*held, header, &size, &error, use, &notice))
        return Fail(kExitFailure, error);
    if (!notice.empty() && use == JournalUse::Finish)
        return Fail(kExitFailure, notice);
    if (!notice.empty())
        std::fprintf(stderr, "veldractl: note: %s\n", notice.c_str());
    if (!ReadHeaderCopies(held->fd(), copies))
        return Fail(kExitFailure, "cannot read the header copies of " + *image + ": " + std::strerror(errno));
    return kExitOk;
}

}  // namespace

int RunCheckHeader(const std::string& imageArg)
{
    std::string image;
    HeldImage held;
    HeaderCopies copies;
    if (int rc = ReadCopies(Globals{}, imageArg, JournalUse::Report, &held, &image, &copies))
        return rc;
    CopyState state = AssessHeaderCopies(copies);
    std::printf("%s\n", CopyStateText(state, image).c_str());
    return state == CopyState::Intact || state == CopyState::NoCopy ? kExitOk : kExitFailure;
}

int RunRepair(const Globals& g, const RepairOptions& o)
{
    std::string image;
    HeldImage held;
    HeaderCopies copies;
    if (int rc = ReadCopies(g, o.image, JournalUse::Finish, &held, &image, &copies))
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
    if (!held.StillInPlace(&error))
        return Fail(kExitFailure, error);
    if (!WriteFully(held.fd(), good, kHeaderSize, at) || fsync(held.fd()) != 0)
        return Fail(kExitFailure, "cannot write the header of " + image + ": " + std::strerror(errno));
    std::printf("restored the %s copy of the header of %s from the %s\n", firstIsBad ? "first" : "second",
                image.c_str(), firstIsBad ? "second" : "first");
    return kExitOk;
}

}  // namespace veldractl
