// reencrypt: every sector of an unmounted image decrypted with the old key and encrypted under
// a new master secret (and cipher) in place, through the crypto service, chunk by chunk with a
// checkpoint in the journal (reencrypt_journal.h) before each chunk is rewritten. While it runs
// the image's header is the new one flagged as re-encrypting, which nothing mounts; --resume
// finishes an interrupted run from its newest checkpoint. Every slot whose secret is given keeps
// its number and derivation, sealing the new master secret; the others are dropped only with
// --force. With --integrity the volume becomes an integrity image's (it moves up behind a tag
// area and every sector is sealed); with --no-integrity the reverse (every tag checked first).
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/image_device.h"
#include "image/image_file.h"
#include "image/tag_area.h"
#include "image_format/file_io.h"
#include "image_format/header_copy.h"
#include "image_format/image_layout.h"
#include "image_format/reencrypt_journal.h"
#include "prompts/messages.h"
#include "prompts/progress.h"
#include "prompts/unlock_prompt.h"
#include "verbs/cipher_names.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"
#include "verbs/reencrypt_keys.h"

namespace veldractl {
namespace {

constexpr uint32_t kChunkBytes = 1u << 20;

// Crash tests stop the tool with SIGKILL at a named point of a chunk,
// VELDRACTL_REENCRYPT_KILL=POINT:CHUNK: "plan" (journal written, header not yet flagged),
// "record" (checkpoint durable, chunk untouched), "half" (half the chunk rewritten), "data"
// (chunk rewritten), "done" (last checkpoint written) and "header" (new header in place); for
// a volume that moves, "move-record", "move-half" and "move-data" of a chunk's copy, "grown"
// (the image grown before the copies) and "shrunk" (cut after them).
// Only builds with the tests have it (VELDRACTL_TEST_HOOKS); the shipped tool ignores the
// variable.
bool CrashPlanned([[maybe_unused]] const char* point, [[maybe_unused]] uint64_t chunk)
{
#ifdef VELDRACTL_TEST_HOOKS
    static const char* plan = std::getenv("VELDRACTL_REENCRYPT_KILL");
    return plan && std::string(point) + ":" + std::to_string(chunk) == plan;
#else
    return false;
#endif
}

void CrashPoint(const char* point, uint64_t chunk)
{
    if (CrashPlanned(point, chunk))
        raise(SIGKILL);
}

struct Run {
    Run(const Globals& globals, const ReencryptOptions& options) : g(globals), o(options) {}
    const Globals& g;
    const ReencryptOptions& o;
    OpenedImage image;
    ReencryptPlan plan{};
    ReencryptJournal journal;
    ReencryptKeys keys;
    SecretBuffer newMaster{sizeof(MasterSecret)};
    uint8_t flagged[kHeaderSize];

    // A secret given for a slot to keep, and the slot of the old header it opens.
    struct Given {
        SecretBuffer buffer{kMaxKeyFile + 1};
        SlotSecret secret{};
        int slot = -1;
    };
    std::vector<std::unique_ptr<Given>> given;
    // One source per passphrase file (or the terminal, ""), so that a file named again (or
    // several "-") gives its next line.
    std::vector<std::pair<std::string, std::unique_ptr<PassphraseSource>>> sources;

    PassphraseSource* SourceOf(const std::string& path)
    {
        for (auto& [name, source] : sources)
            if (name == path)
                return source.get();
        sources.emplace_back(path, std::make_unique<PassphraseSource>(path));
        return sources.back().second.get();
    }

    // Opens header with the first secret, read once: the first call reads it (three tries on a
    // terminal), later ones use the same secret.
    int Open(const uint8_t* header, MasterSecret* master, int* slot)
    {
        OpenOptions options;
        options.cap = UnlockCap(g, o.allowAbove);
        if (given.empty()) {
            given.push_back(std::make_unique<Given>());
            const bool passphrase = !o.passphraseFiles.empty() || o.keyFiles.empty();
            PassphraseSource* source = SourceOf(o.passphraseFiles.empty() ? std::string() : o.passphraseFiles[0]);
            std::string error;
            Given& first = *given[0];
            int code = AskAndOpen(*source, passphrase ? std::string() : o.keyFiles[0], image.path, header, options,
                                  &first.buffer, &first.secret, master, slot, &error);
            if (code != kExitOk) {
                given.clear();
                return Fail(code, error);
            }
            first.slot = *slot;
            return kExitOk;
        }
        HeaderStatus status = OpenMasterSecret(header, given[0]->secret, options, master, slot);
        return status == HeaderStatus::Ok ? kExitOk : HeaderFailure(status, image.path);
    }

    // The slot of the old header that secret opens and no earlier secret claimed: the first
    // it opens, else (the same secret sealed in several slots) the next unclaimed one.
    int ClaimSlot(const SlotSecret& secret, const std::string& what, int* slot)
    {
        OpenOptions options;
        options.cap = UnlockCap(g, o.allowAbove);
        SecretBuffer master(sizeof(MasterSecret));
        if (!master.ok())
            return Fail(kExitFailure, NoSecretMemoryText());
        auto claimed = [&](int s) {
            for (const auto& k : given)
                if (k->slot == s)
                    return true;
            return false;
        };
        HeaderStatus status = OpenMasterSecret(image.header, secret, options, master.as<MasterSecret>(), slot);
        if (status == HeaderStatus::Ok && !claimed(*slot))
            return kExitOk;
        if (status != HeaderStatus::Ok && status != HeaderStatus::WrongPassphrase)
            return HeaderFailure(status, image.path);
        for (int s = 0; status == HeaderStatus::Ok && s < kKeySlots; ++s) {
            if (claimed(s) || image.info.slots[s].kind != secret.kind)
                continue;
            options.onlySlot = s;
            if (OpenMasterSecret(image.header, secret, options, master.as<MasterSecret>(), slot) == HeaderStatus::Ok)
                return kExitOk;
        }
        if (status == HeaderStatus::Ok)
            return Fail(kExitUsage, what + " opens key slot " + std::to_string(*slot) +
                                        ", which an earlier secret given opens too; give each slot's secret once");
        return Fail(kExitBadSecret, what + " opens no key slot of " + image.path);
    }

    // After the first secret opened the image: the other secrets given, each claiming the slot
    // it opens; on a terminal without any given, the passphrase of each other passphrase slot,
    // asked in turn (an empty answer drops the slot).
    int ReadOtherSecrets()
    {
        std::string error;
        auto add = [&](const std::string& keyFile, PassphraseSource* source, const std::string& what) -> int {
            auto k = std::make_unique<Given>();
            if (!ReadSlotSecret(keyFile, source, "", false, &k->buffer, &k->secret, &error))
                return Fail(kExitFailure, error);
            if (int rc = ClaimSlot(k->secret, what, &k->slot))
                return rc;
            given.push_back(std::move(k));
            return kExitOk;
        };
        if (o.passphraseFiles.empty() && o.keyFiles.empty()) {
            PassphraseSource& terminal = *SourceOf("");
            for (int s = 0; s < kKeySlots; ++s) {
                if (s == given[0]->slot || image.info.slots[s].kind != SlotKind::Passphrase)
                    continue;
                const std::string lead = "Passphrase of key slot " + std::to_string(s) + " (empty: drop the slot)";
                const std::string prompt = PassphrasePrompt(image.path, lead.c_str());
                for (int attempt = 0;; ++attempt) {
                    auto k = std::make_unique<Given>();
                    long length = terminal.Next(prompt.c_str(), false, &k->buffer, &error);
                    if (length < 0)
                        return Fail(kExitFailure, error);
                    if (length == 0)
                        break;
                    k->secret = {k->buffer.chars(), static_cast<size_t>(length), SlotKind::Passphrase};
                    OpenOptions options;
                    options.cap = UnlockCap(g, o.allowAbove);
                    options.onlySlot = s;
                    SecretBuffer master(sizeof(MasterSecret));
                    if (OpenMasterSecret(image.header, k->secret, options, master.as<MasterSecret>(), &k->slot) ==
                        HeaderStatus::Ok) {
                        given.push_back(std::move(k));
                        break;
                    }
                    if (attempt == 2)
                        return Fail(kExitBadSecret,
                                    "the passphrase does not open key slot " + std::to_string(s) + " of " + image.path);
                    std::fprintf(stderr, "veldractl: that passphrase does not open key slot %d; try again\n", s);
                }
            }
            return kExitOk;
        }
        // The first passphrase file (or, without one, the first key file) opened the image.
        const bool firstIsPassphrase = !o.passphraseFiles.empty();
        for (size_t i = 1; i < o.passphraseFiles.size(); ++i)
            if (int rc = add("", SourceOf(o.passphraseFiles[i]), "the passphrase from " + o.passphraseFiles[i]))
                return rc;
        for (size_t i = firstIsPassphrase ? 0 : 1; i < o.keyFiles.size(); ++i)
            if (int rc = add(o.keyFiles[i], nullptr, "the key file " + o.keyFiles[i]))
                return rc;
        return kExitOk;
    }

    // The used slots of the old header that no secret given opens, as "key slot 1 (passphrase)"
    // joined with commas; empty when every slot is kept.
    std::string DroppedSlots() const
    {
        std::string list;
        for (int s = 0; s < kKeySlots; ++s) {
            if (image.info.slots[s].kind == SlotKind::Empty)
                continue;
            bool kept = false;
            for (const auto& k : given)
                kept = kept || k->slot == s;
            if (!kept)
                list += (list.empty() ? "key slot " : ", key slot ") + std::to_string(s) + " (" +
                        SlotKindName(image.info.slots[s].kind) + ")";
        }
        return list;
    }

    // The new header: every kept slot at its own number, sealing the new master secret under
    // its own secret and derivation, and the volume at dataOffset.
    HeaderStatus SealKeptSlots(int32_t algorithm, const MasterSecret& master, uint32_t dataOffset)
    {
        const Given& first = *given[0];
        HeaderStatus status = ReplaceMasterSecret(image.header, master, algorithm, first.secret,
                                                  image.info.slots[first.slot].kdf, 0, plan.newHeader, dataOffset);
        uint8_t next[kHeaderSize];
        int used = -1;
        if (status == HeaderStatus::Ok && first.slot != 0) {
            status = AddKeySlot(plan.newHeader, master, first.secret, image.info.slots[first.slot].kdf, first.slot,
                                next, &used);
            if (status == HeaderStatus::Ok)
                status = RemoveKeySlot(next, master, 0, plan.newHeader);
        }
        for (size_t i = 1; status == HeaderStatus::Ok && i < given.size(); ++i) {
            const Given& k = *given[i];
            status = AddKeySlot(plan.newHeader, master, k.secret, image.info.slots[k.slot].kdf, k.slot, next, &used);
            if (status == HeaderStatus::Ok)
                std::memcpy(plan.newHeader, next, kHeaderSize);
        }
        return status;
    }

    // The new cipher and where the volume will start; exit code 0 or the refusal's.
    int ChooseCipher(int32_t* algorithm, uint32_t* dataOffset)
    {
        const bool sealed = CipherIsSealed(image.info.algorithm);
        *algorithm = image.info.algorithm;
        *dataOffset = image.info.dataOffset;
        if (o.integrity && o.noIntegrity)
            return Fail(kExitUsage, "--integrity and --no-integrity exclude each other");
        if (!o.cipher.empty() && !CipherFromName(o.cipher.c_str(), algorithm))
            return Fail(kExitUsage, "unknown cipher '" + o.cipher + "'; choose " + CipherChoices());
        if (!o.cipher.empty() && CipherIsSealed(*algorithm))
            return Fail(kExitUsage, "name the cipher without \"+integrity\" and give --integrity to add the tags");
        if (o.integrity && sealed)
            return Fail(kExitUsage, image.path + " already has integrity tags (--no-integrity drops them)");
        if (o.noIntegrity && !sealed)
            return Fail(kExitUsage, image.path + " has no integrity tags to drop (it was not made with --integrity)");
        // Its sectors are re-encrypted as they move and lose their tags; a sealed volume is
        // not re-keyed in place.
        if (sealed && !o.noIntegrity)
            return Fail(kExitUsage, "re-encrypting " + image.path +
                                        " drops its integrity tags: give --no-integrity (and reencrypt --integrity "
                                        "afterwards to seal it under the new key)");
        if (sealed && o.cipher.empty())
            *algorithm = korrin::SealedDataAlgorithm(image.info.algorithm);
        if (std::string refusal = InsecureCipherRefusal(*algorithm, o.insecureCipher); !refusal.empty())
            return Fail(kExitUsage, refusal);
        const int64_t volume = image.size - image.info.dataOffset;
        if (o.integrity) {
            // The same sealed cipher and layout as create --integrity makes.
            if (!SealedAlgorithmOf(*algorithm, algorithm))
                return Fail(kExitUsage, std::string("--integrity needs --cipher aes-xts or twofish-xts (") +
                                            image.path + " uses " + CipherName(*algorithm) + ")");
            *dataOffset = SealedImageDataOffset(volume);
            if (*dataOffset == 0)
                return Fail(kExitUsage, "--integrity volumes are at most 43 GiB");
        } else if (o.noIntegrity) {
            *dataOffset = NewImageDataOffset(*algorithm);
        }
        if (*dataOffset != image.info.dataOffset && IsBlockDevice(image.path))
            return Fail(kExitUsage, std::string(o.integrity ? "--integrity" : "--no-integrity") +
                                        " converts image files only, not block devices (the image grows or shrinks)");
        return kExitOk;
    }

    // Every sector of a sealed volume checked against its tags before anything is changed; the
    // first that fails ends the run with its number.
    static constexpr uint64_t kNoSector = ~uint64_t{0};
    std::string FailingSectorText(uint64_t sector) const
    {
        return "sector " + std::to_string(sector) + " of " + image.path + " fails its integrity check";
    }

    int CheckTags()
    {
        std::string error;
        if (!MakeKeys(plan.oldHeader, &error))
            return Fail(kExitFailure, error);
        const int fd = image.held.fd();
        const uint64_t volume = plan.volumeBytes;
        std::vector<uint8_t> data(kChunkBytes);
        std::vector<korrin::SectorSlots> pairs(kChunkBytes / 512);
        ProgressStyle style = ProgressStyle::Auto;
        ParseProgressStyle(o.progress, &style);
        ProgressReporter progress("checking", static_cast<int64_t>(volume), style);
        bool ok = true;
        for (uint64_t offset = 0; ok && offset < volume; offset += kChunkBytes) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, volume - offset));
            uint64_t bad = kNoSector;
            if (!ReadFully(fd, data.data(), n, static_cast<off_t>(image.info.dataOffset + offset)) ||
                !ReadSlotPairs(fd, offset / 512, n / 512, pairs.data())) {
                error = "cannot read " + image.path + ": " + std::strerror(errno);
                ok = false;
            } else if (!keys.Check(offset / 512, data.data(), n, pairs.data(), &bad, &error)) {
                if (bad != kNoSector)
                    error =
                        FailingSectorText(bad) + "; nothing was changed (check --integrity lists every such sector)";
                ok = false;
            }
            progress.Update(static_cast<int64_t>(offset + n));
        }
        progress.Finish(ok);
        return ok ? kExitOk : Fail(kExitFailure, error);
    }

    int Start()
    {
        // A flagged header is refused by Open below, once its MAC shows the flag is genuine.
        int32_t algorithm;
        uint32_t dataOffset;
        if (int rc = ChooseCipher(&algorithm, &dataOffset))
            return rc;
        if (!newMaster.ok() || !image.master.ok())
            return Fail(kExitFailure, "cannot allocate locked memory for the secrets");
        if (int rc = Open(image.header, image.Master(), &image.slot))
            return rc;
        if (int rc = ReadOtherSecrets())
            return rc;
        // Nothing is changed before every slot that would be lost is named.
        if (std::string dropped = DroppedSlots(); !dropped.empty()) {
            if (!o.force)
                return Fail(kExitFailure, "re-encrypting " + image.path + " would drop " + dropped +
                                              ": no secret given opens it (give each slot's secret with "
                                              "--passphrase-file or --key-file, or pass --force to drop it)");
            std::fprintf(stderr, "veldractl: dropping %s of %s: no secret given opens it\n", dropped.c_str(),
                         image.path.c_str());
        }
        randombytes_buf(newMaster.data(), kMasterSize);
        std::memcpy(plan.oldHeader, image.header, kHeaderSize);
        HeaderStatus status = SealKeptSlots(algorithm, *newMaster.as<MasterSecret>(), dataOffset);
        if (status == HeaderStatus::Ok)
            status = SetFlags(plan.newHeader, *newMaster.as<MasterSecret>(), kFlagReencrypting, flagged);
        if (status != HeaderStatus::Ok)
            return HeaderFailure(status, image.path);
        plan.volumeBytes = static_cast<uint64_t>(image.size) - image.info.dataOffset;
        plan.chunkBytes = kChunkBytes;
        if (CipherIsSealed(image.info.algorithm))
            if (int rc = CheckTags())
                return rc;
        std::string error;
        if (!journal.Create(image.held.folder(), plan, &error))
            return Fail(kExitFailure, error);
        CrashPoint("plan", 0);
        if (int rc = CommitHeader(image, flagged))
            return rc;
        return Convert(nullptr, 0);
    }

    int Resume()
    {
        std::string error;
        std::string path = ReencryptJournalPath(image.path);
        switch (journal.Open(image.held.folder(), &plan, &error)) {
        case ReencryptJournal::Found::Missing:
            return Fail(kExitNotFound, "no interrupted re-encryption of " + image.path + " (no " + path + ")");
        case ReencryptJournal::Found::Torn:
            if (!error.empty())
                return Fail(kExitFailure, error);
            // Its fixed part was being written: nothing was changed yet.
            if (image.info.flags & kFlagReencrypting)
                return Fail(kExitFailure, path + " is damaged and the header is flagged: restore a header backup");
            if (!journal.Remove(&error))
                return Fail(kExitFailure, error);
            std::fprintf(stderr, "veldractl: the re-encryption of %s had not started; nothing was changed\n",
                         image.path.c_str());
            return kExitOk;
        case ReencryptJournal::Found::Whole:
            break;
        }
        // The image has its old size until the volume moves, its new one after.
        if (plan.volumeBytes + DataOffset(plan.oldHeader) != static_cast<uint64_t>(image.size) &&
            plan.volumeBytes + DataOffset(plan.newHeader) != static_cast<uint64_t>(image.size))
            return Fail(kExitFailure, image.path + " changed size since its re-encryption began; it cannot resume");
        if (!newMaster.ok() || !image.master.ok())
            return Fail(kExitFailure, "cannot allocate locked memory for the secrets");
        int slot = 0;
        if (int rc = Open(plan.oldHeader, image.Master(), &image.slot))
            return rc;
        if (int rc = Open(plan.newHeader, newMaster.as<MasterSecret>(), &slot))
            return rc;
        HeaderStatus status = SetFlags(plan.newHeader, *newMaster.as<MasterSecret>(), kFlagReencrypting, flagged);
        if (status != HeaderStatus::Ok)
            return HeaderFailure(status, image.path);
        if (SameAuthenticatedHeader(image.header, plan.newHeader))
            return journal.Remove(&error) ? kExitOk : Fail(kExitFailure, error);
        if (SameAuthenticatedHeader(image.header, plan.oldHeader)) {
            if (int rc = CommitHeader(image, flagged))
                return rc;
        } else if (!SameAuthenticatedHeader(image.header, flagged)) {
            return Fail(kExitFailure, "the header of " + image.path + " is not the one " + path + " expects");
        }
        ReencryptCheckpoint at{};
        if (!journal.Latest(&at))
            return Convert(nullptr, 0);
        return Convert(&at, at.sequence + 1);
    }

    bool MakeKeys(const uint8_t* oldHeader, std::string* error)
    {
        return keys.made() || keys.Make(g, *image.Master(), HeaderAlgorithm(oldHeader), *newMaster.as<MasterSecret>(),
                                        HeaderAlgorithm(plan.newHeader), error);
    }

    // The passes of the run, in order. A volume that moves up (to make room for a tag area)
    // is first copied as it is, from its last chunk down so that no copy overwrites bytes not
    // yet copied, and then re-encrypted where it now lies; one that moves down is re-encrypted
    // where it lies (its tags read from the tag area before the copies overwrite it) and then
    // copied from its first chunk up. The image grows before the copies up and shrinks after
    // the copies down.
    enum class Pass {
        Grow,
        MoveUp,
        Rewrite,
        MoveDown,
        Shrink
    };

    std::vector<Pass> Passes() const
    {
        const uint32_t from = DataOffset(plan.oldHeader), to = DataOffset(plan.newHeader);
        if (to > from)
            return {Pass::Grow, Pass::MoveUp, Pass::Rewrite};
        if (to < from)
            return {Pass::Rewrite, Pass::MoveDown, Pass::Shrink};
        return {Pass::Rewrite};
    }

    // Goes on from checkpoint at (none: from the start), whose chunk in flight is redone from
    // the bytes the journal kept, never read again from the image.
    int Convert(const ReencryptCheckpoint* at, uint64_t sequence)
    {
        std::string error;
        const std::vector<Pass> passes = Passes();
        // The checkpoint's pass, then the one after it when the checkpoint says it is done.
        size_t first = 0;
        if (at) {
            const Pass wanted = at->step == ReencryptStep::Rewrite ? Pass::Rewrite
                                : passes.front() == Pass::Grow     ? Pass::MoveUp
                                                                   : Pass::MoveDown;
            first = std::find(passes.begin(), passes.end(), wanted) - passes.begin();
            if (first == passes.size())
                return Fail(kExitFailure, ReencryptJournalPath(image.path) + " does not match this re-encryption");
            if (at->offset >= plan.volumeBytes) {
                ++first;
                at = nullptr;
            }
        }
        for (size_t i = first; i < passes.size(); ++i)
            if (passes[i] == Pass::Rewrite && !MakeKeys(plan.oldHeader, &error))
                return Fail(kExitFailure, error);
        // The image lock, taken before the header was first read, is held to the end.
        if (!image.held.StillInPlace(&error))
            return Fail(kExitFailure, error);
        const int fd = image.held.fd();
        const int64_t oldDisk = static_cast<int64_t>(DataOffset(plan.oldHeader) + plan.volumeBytes);
        const int64_t newDisk = static_cast<int64_t>(DataOffset(plan.newHeader) + plan.volumeBytes);
        for (size_t i = first; i < passes.size(); ++i) {
            const Pass pass = passes[i];
            if (pass == Pass::Grow || pass == Pass::Shrink) {
                // The header's copy follows the volume's new end, after the zero sector.
                static const uint8_t zeros[kHeaderSize] = {};
                if (!ResizeDisk(fd, flagged, oldDisk, newDisk) ||
                    (HeaderHasCopy(flagged) && !WriteFully(fd, zeros, sizeof zeros, static_cast<off_t>(newDisk))) ||
                    fdatasync(fd) != 0)
                    return Fail(ExitCodeOfErrno(errno), "cannot " + std::string(pass == Pass::Grow ? "grow " : "cut ") +
                                                            image.path + ": " + std::strerror(errno) +
                                                            " (run veldractl reencrypt --resume to go on)");
                CrashPoint(pass == Pass::Grow ? "grown" : "shrunk", 0);
                continue;
            }
            if (int rc = RunPass(pass, i == first ? at : nullptr, &sequence))
                return rc;
        }
        CrashPoint("done", 0);
        if (int rc = CommitHeader(image, plan.newHeader))
            return rc;
        CrashPoint("header", 0);
        return journal.Remove(&error) ? kExitOk : Fail(kExitFailure, error);
    }

    // One pass over every chunk: each recorded in the journal with its bytes as they were, then
    // rewritten in place (Rewrite) or copied to the new data offset (MoveUp, MoveDown); then a
    // checkpoint that the pass is done.
    int RunPass(Pass pass, const ReencryptCheckpoint* redo, uint64_t* sequence)
    {
        std::string error;
        const int fd = image.held.fd();
        const bool move = pass != Pass::Rewrite;
        const ReencryptStep step = move ? ReencryptStep::Move : ReencryptStep::Rewrite;
        const uint64_t volume = plan.volumeBytes, chunkBytes = plan.chunkBytes;
        const uint64_t chunks = (volume + chunkBytes - 1) / chunkBytes;
        const uint32_t from = DataOffset(plan.oldHeader), to = DataOffset(plan.newHeader);
        // A volume is re-encrypted where it lies after moving up and before moving down.
        const uint32_t rewriteAt = std::max(from, to);
        const bool oldSealed = CipherIsSealed(HeaderAlgorithm(plan.oldHeader));
        const bool newSealed = CipherIsSealed(HeaderAlgorithm(plan.newHeader));
        auto offsetOf = [&](uint64_t i) { return (pass == Pass::MoveUp ? chunks - 1 - i : i) * chunkBytes; };
        uint64_t start = 0;
        if (redo) {
            start = pass == Pass::MoveUp ? chunks - 1 - redo->offset / chunkBytes : redo->offset / chunkBytes;
            if (redo->offset % chunkBytes || start >= chunks)
                return Fail(kExitFailure, ReencryptJournalPath(image.path) + " does not match this re-encryption");
        }
        std::vector<uint8_t> old(chunkBytes), fresh(chunkBytes);
        std::vector<korrin::SectorSlots> oldPairs, newPairs;
        if (!move && oldSealed)
            oldPairs.resize(chunkBytes / 512);
        if (!move && newSealed)
            newPairs.resize(chunkBytes / 512);
        ProgressStyle style = ProgressStyle::Auto;
        ParseProgressStyle(o.progress, &style);
        ProgressReporter progress(move ? "moving" : "re-encrypting", static_cast<int64_t>(volume), style);
        bool ok = true;
        const char* recordPoint = move ? "move-record" : "record";
        const char* halfPoint = move ? "move-half" : "half";
        const char* dataPoint = move ? "move-data" : "data";
        for (uint64_t i = start; ok && i < chunks; ++i) {
            const uint64_t offset = offsetOf(i);
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunkBytes, volume - offset));
            const uint64_t chunk = offset / chunkBytes;
            const off_t source = static_cast<off_t>((move ? from : rewriteAt) + offset);
            const off_t target = static_cast<off_t>((move ? to : rewriteAt) + offset);
            if (redo && i == start) {
                ok = redo->oldData.size() == n;
                if (!ok) {
                    error = ReencryptJournalPath(image.path) + " does not match this re-encryption";
                    break;
                }
                std::memcpy(old.data(), redo->oldData.data(), n);
            } else {
                ok = ReadFully(fd, old.data(), n, source);
                if (!ok) {
                    error = "cannot read " + image.path + ": " + std::strerror(errno);
                    break;
                }
                ok = journal.Write((*sequence)++, offset, old.data(), n, &error, step);
            }
            CrashPoint(recordPoint, chunk);
            std::memcpy(fresh.data(), old.data(), n);
            uint64_t bad = kNoSector;
            if (ok && !move && oldSealed && !ReadSlotPairs(fd, offset / 512, n / 512, oldPairs.data())) {
                error = "cannot read " + image.path + ": " + std::strerror(errno);
                ok = false;
            }
            if (ok && !move &&
                !keys.Convert(offset / 512, fresh.data(), n, oldSealed ? oldPairs.data() : nullptr,
                              newSealed ? newPairs.data() : nullptr, &bad, &error)) {
                if (bad != kNoSector)
                    error = FailingSectorText(bad);
                ok = false;
            }
            if (ok && CrashPlanned(halfPoint, chunk)) {
                WriteFully(fd, fresh.data(), n / 2, target);
                fdatasync(fd);
                raise(SIGKILL);
            }
            if (ok && (!WriteFully(fd, fresh.data(), n, target) ||
                       (!move && newSealed && !WriteNewTags(offset, n, newPairs.data())) || fdatasync(fd) != 0)) {
                error = "cannot write " + image.path + ": " + std::strerror(errno);
                ok = false;
            }
            CrashPoint(dataPoint, chunk);
            progress.Update(static_cast<int64_t>(std::min<uint64_t>(volume, (i + 1) * chunkBytes)));
        }
        sodium_memzero(old.data(), old.size());
        sodium_memzero(fresh.data(), fresh.size());
        progress.Finish(ok);
        if (!ok)
            return Fail(kExitFailure, error + " (run veldractl reencrypt --resume to go on)");
        if (!journal.Write((*sequence)++, volume, nullptr, 0, &error, step))
            return Fail(kExitFailure, error);
        return kExitOk;
    }

    // The slot pairs of the sectors of a chunk just sealed; with the first chunk, the bytes
    // between the header and the tag area are made the zeros an integrity image holds there.
    bool WriteNewTags(uint64_t offset, uint32_t n, const korrin::SectorSlots* pairs)
    {
        static const uint8_t zeros[veldra::kTagAreaOffset - kHeaderSize] = {};
        if (offset == 0 && !WriteFully(image.held.fd(), zeros, sizeof zeros, kHeaderSize))
            return false;
        return WriteSlotPairs(image.held.fd(), offset / 512, n / 512, pairs, plan.volumeBytes / 512);
    }

    static int32_t HeaderAlgorithm(const uint8_t* header)
    {
        HeaderInfo info;
        ReadHeaderInfo(header, &info);
        return info.algorithm;
    }

    static uint32_t DataOffset(const uint8_t* header)
    {
        HeaderInfo info;
        return ReadHeaderInfo(header, &info) == HeaderStatus::Ok ? info.dataOffset : kDefaultDataOffset;
    }
};

}  // namespace

int RunReencrypt(const Globals& g, const ReencryptOptions& o)
{
    ProgressStyle style;
    if (!ParseProgressStyle(o.progress, &style))
        return Fail(kExitUsage, "--progress must be auto, none or json");
    if (o.resume && (!o.cipher.empty() || o.insecureCipher || o.integrity || o.noIntegrity))
        return Fail(kExitUsage, "--resume goes on with the cipher the re-encryption began with: give no --cipher, "
                                "--integrity or --no-integrity");
    Run run(g, o);
    if (int rc = LoadHeader(g, o.image, &run.image))
        return rc;
    return o.resume ? run.Resume() : run.Start();
}

}  // namespace veldractl
