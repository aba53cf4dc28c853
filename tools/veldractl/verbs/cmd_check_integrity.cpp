// check --integrity IMAGE: every sector of a sealed volume checked against its two tag slots,
// offline, from the image file and the key that a slot opens; the sectors that fail are listed.
#include <sodium.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "korrin/sector_tag.h"
#include "prompts/messages.h"
#include "prompts/secret_memory.h"
#include "veldra_disk/protocol.h"
#include "verbs/cipher_names.h"
#include "verbs/commands.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

using korrin::SectorSlots;

bool ReadAll(int fd, uint8_t* buffer, size_t n, off_t at)
{
    for (size_t done = 0; done < n;) {
        ssize_t got = pread(fd, buffer + done, n - done, at + static_cast<off_t>(done));
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int RunCheckIntegrity(const Globals& g, const TestSecretOptions& o)
{
    OpenedImage image;
    if (int rc = LoadHeader(g, o.image, &image, HeldImage::Access::Read))
        return rc;
    if (!CipherIsSealed(image.info.algorithm))
        return Fail(kExitUsage, image.path + " has no integrity tags (it was not made with create --integrity)");
    PassphraseSource source(o.secret.passphraseFile);
    if (int rc = OpenWithSecret(g, &image, o.secret.keyFile, &source, o.allowAbove))
        return rc;
    const SectorTagKind* kind = korrin::SectorTagOf(image.info.algorithm);
    SecretBuffer secrets(sizeof(ImageSecrets)), keyed(kind->StateBytes);
    if (!secrets.ok() || !keyed.ok())
        return Fail(NoSecretMemoryText());
    DeriveImageSecrets(*image.Master(), secrets.as<ImageSecrets>());
    if (!kind->KeyState(keyed.data(), secrets.as<ImageSecrets>()->whitening + korrin::kMacKeyOffset))
        return Fail(kExitFailure, "cannot key the integrity tags of " + image.path);

    // The disk's bytes: the header area and the volume, without the header's second copy.
    const int64_t volume = image.size - image.info.dataOffset;
    const uint64_t sectors = volume > 0 ? static_cast<uint64_t>(volume) / veldra::kSectorBytes : 0;
    // One tag block and the sectors it covers at a time.
    std::vector<uint8_t> block(veldra::kTagBlockBytes), data(veldra::kSectorsPerTagBlock * veldra::kSectorBytes);
    uint64_t bad = 0;
    for (uint64_t first = 0; first < sectors; first += veldra::kSectorsPerTagBlock) {
        const uint64_t n = std::min<uint64_t>(veldra::kSectorsPerTagBlock, sectors - first);
        const off_t blockAt =
            veldra::kTagAreaOffset + static_cast<off_t>(first / veldra::kSectorsPerTagBlock) * veldra::kTagBlockBytes;
        const off_t dataAt = image.info.dataOffset + static_cast<off_t>(first * veldra::kSectorBytes);
        if (!ReadAll(image.held.fd(), block.data(), block.size(), blockAt) ||
            !ReadAll(image.held.fd(), data.data(), n * veldra::kSectorBytes, dataAt))
            return Fail(kExitFailure, "cannot read " + image.path + " at sector " + std::to_string(first));
        for (uint64_t i = 0; i < n; ++i) {
            SectorSlots pair;
            std::memcpy(&pair, block.data() + i * sizeof pair, sizeof pair);
            const uint8_t* sector = data.data() + i * veldra::kSectorBytes;
            if (korrin::SlotVerifies(kind, keyed.data(), first + i, pair.Slot[0], sector) ||
                korrin::SlotVerifies(kind, keyed.data(), first + i, pair.Slot[1], sector))
                continue;
            ++bad;
            std::printf("sector %" PRIu64 " fails its integrity check\n", first + i);
        }
    }
    if (bad) {
        std::printf("%" PRIu64 " of %" PRIu64 " sectors of %s fail their integrity check\n", bad, sectors,
                    image.path.c_str());
        return kExitFailure;
    }
    std::printf("all %" PRIu64 " sectors of %s pass their integrity check\n", sectors, image.path.c_str());
    return kExitOk;
}

}  // namespace veldractl
