// resize: grows (sparse, or filled with random bytes) or shrinks the volume of an unmounted
// image, and grows a mounted one through its host. The header does not hold the size: the next
// mount takes it from the file.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image_format/header_copy.h"
#include "prompts/progress.h"
#include "verbs/cipher_names.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

// Random bytes over [from, to) of the file; they cannot be told from the cipher's output.
bool FillRandom(int fd, int64_t from, int64_t to, ProgressStyle style, std::string* error, int* code)
{
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> buffer(kChunk);
    ProgressReporter progress("filling", to - from, style);
    for (int64_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, to - at));
        randombytes_buf(buffer.data(), n);
        ssize_t w = pwrite(fd, buffer.data(), n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *code = errno == ENOSPC || errno == EDQUOT ? kExitNoSpace : kExitFailure;
            *error = errno == ENOSPC ? std::string("no space left on device") : std::strerror(errno);
            progress.Finish(false);
            return false;
        }
        at += w;
        progress.Update(at - from);
    }
    progress.Finish(true);
    return true;
}

// A mounted image only grows, sparse: the host that holds it grows the file, then its disk
// takes the new size. The same size is asked again too, so that a disk left behind by an
// interrupted run catches up with its image.
int GrowMounted(OpenedImage& image, int64_t volume, int64_t oldVolume, const ResizeOptions& o)
{
    const std::string mounted = image.path + " is in use as " + image.mounted.letter + ":";
    if (volume < oldVolume)
        return Fail(kExitInUse, mounted + " a mounted image only grows (unmount it first to shrink it with --force)");
    if (o.fill)
        return Fail(kExitInUse, mounted + " --fill needs the image unmounted (a mounted image grows sparse)");
    std::string error;
    if (int rc =
            GrowMountedImage(image.mounted, image.header, static_cast<int64_t>(image.info.dataOffset) + volume, &error))
        return Fail(rc, error);
    if (volume > oldVolume)
        std::fprintf(stderr,
                     "veldractl: %c: now holds %lld bytes; NBD clients see the new size when they connect again, and "
                     "a file system on it grows with resize2fs or xfs_growfs\n",
                     image.mounted.letter, static_cast<long long>(volume));
    return kExitOk;
}

}  // namespace

int RunResize(const Globals& g, const ResizeOptions& o)
{
    std::string sizeError;
    int64_t volume = ParseVolumeSize(o.size, &sizeError);
    if (volume < 0)
        return Fail(kExitUsage, sizeError);
    ProgressStyle style;
    if (!ParseProgressStyle(o.progress, &style))
        return Fail(kExitUsage, "--progress must be auto, none or json");
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Write, true))
        return rc;
    if (image.info.flags & kFlagReencrypting)
        return HeaderFailure(HeaderStatus::Reencrypting, image.path);
    // The tag area before the volume is sized for the volume it has.
    if (CipherIsSealed(image.info.algorithm))
        return Fail(kExitUsage, "resize does not change the size of an integrity (--integrity) image");
    const int64_t oldVolume = image.size - static_cast<int64_t>(image.info.dataOffset);
    if (image.mounted.letter)
        return GrowMounted(image, volume, oldVolume, o);
    if (volume == oldVolume)
        return kExitOk;
    if (volume < oldVolume && !o.force)
        return Fail(kExitFailure, "shrinking " + image.path + " cuts off the last " +
                                      std::to_string(oldVolume - volume) +
                                      " bytes of its volume (use --force to shrink it)");
    std::string error;
    if (!image.held.StillInPlace(&error))
        return Fail(kExitFailure, error);
    const int fd = image.held.fd();
    const off_t newSize = static_cast<off_t>(image.info.dataOffset) + volume;
    int code = kExitFailure;
    bool ok = ResizeDisk(fd, image.header, image.size, newSize);
    if (!ok) {
        code = errno == ENOSPC || errno == EFBIG ? kExitNoSpace : kExitFailure;
        error = std::strerror(errno);
    }
    if (ok && o.fill && volume > oldVolume)
        ok = FillRandom(fd, image.size, newSize, style, &error, &code);
    ok = ok && fsync(fd) == 0;
    if (!ok && volume > oldVolume && !ResizeDisk(fd, image.header, newSize, image.size)) {
        // The volume's old size could not be restored: say so beside the first error.
        error += "; the file stays at the larger size";
    }
    if (!ok)
        return Fail(code, "cannot resize " + image.path + ": " + error);
    return kExitOk;
}

}  // namespace veldractl
