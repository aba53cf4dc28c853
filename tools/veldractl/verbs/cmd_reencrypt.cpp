// reencrypt: every sector of an unmounted image decrypted with the old key and encrypted under
// a new master secret (and cipher) in place, through the crypto service, chunk by chunk with a
// checkpoint in the journal (reencrypt_journal.h) before each chunk is rewritten. While it runs
// the image's header is the new one flagged as re-encrypting, which nothing mounts; --resume
// finishes an interrupted run from its newest checkpoint. Every slot whose secret is given keeps
// its number and derivation, sealing the new master secret; the others are dropped only with
// --force.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/device_calls.h"
#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "image/image_file.h"
#include "image_format/file_io.h"
#include "image_format/reencrypt_journal.h"
#include "prompts/messages.h"
#include "prompts/progress.h"
#include "prompts/unlock_prompt.h"
#include "verbs/cipher_names.h"
#include "verbs/exit_codes.h"
#include "verbs/key_commands.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

constexpr uint32_t kChunkBytes = 1u << 20;
constexpr uint32_t kRequestBytes = 128u << 10;

// Crash tests stop the tool with SIGKILL at a named point of a chunk,
// VELDRACTL_REENCRYPT_KILL=POINT:CHUNK: "plan" (journal written, header not yet flagged),
// "record" (checkpoint durable, chunk untouched), "half" (half the chunk rewritten), "data"
// (chunk rewritten), "done" (last checkpoint written) and "header" (new header in place).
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

// The two keys in the crypto service, freed when the run ends.
struct Keys {
    UserClient client{};
    bool connected = false;
    UcHandle crypto = 0;
    uint32_t oldKey = 0, newKey = 0;
    ~Keys()
    {
        if (oldKey)
            FreeKey(client, crypto, oldKey);
        if (newKey)
            FreeKey(client, crypto, newKey);
        if (crypto)
            UcClose(client, crypto);
        if (connected)
            UcDisconnect(client);
    }
    bool Make(const Globals& g, const MasterSecret& oldMaster, int32_t oldAlgorithm, const MasterSecret& newMaster,
              int32_t newAlgorithm, std::string* error)
    {
        connected = ConnectHost(g.socketPath, g.autostart, &client, error);
        if (!connected || !HostKeepsKeysOffSwap(client, g.allowSwapSecrets, error))
            return false;
        NTSTATUS status = OpenCryptoService(client, &crypto);
        if (!NT_SUCCESS(status)) {
            crypto = 0;
            *error = "cannot open the crypto service: " + StatusWords(status);
            return false;
        }
        SecretBuffer secrets(sizeof(ImageSecrets));
        if (!secrets.ok()) {
            *error = "cannot allocate locked memory for the keys";
            return false;
        }
        auto* s = secrets.as<ImageSecrets>();
        DeriveImageSecrets(oldMaster, s);
        status = CreateKey(client, crypto, oldAlgorithm, CipherKeyLength(oldAlgorithm), s->keyMaterial, s->whitening,
                           &oldKey);
        if (NT_SUCCESS(status)) {
            DeriveImageSecrets(newMaster, s);
            status = CreateKey(client, crypto, newAlgorithm, CipherKeyLength(newAlgorithm), s->keyMaterial,
                               s->whitening, &newKey);
        }
        if (!NT_SUCCESS(status))
            *error = "the crypto service refused the key: " + StatusWords(status);
        return NT_SUCCESS(status);
    }
    // Old ciphertext to new, in place.
    bool Convert(uint64_t offset, uint8_t* data, uint32_t length, std::string* error)
    {
        for (uint32_t at = 0; at < length; at += kRequestBytes) {
            uint32_t n = std::min(kRequestBytes, length - at);
            uint64_t sector = (offset + at) / 512;
            NTSTATUS status = TransformSectors(client, crypto, false, oldKey, sector, data + at, n);
            if (NT_SUCCESS(status))
                status = TransformSectors(client, crypto, true, newKey, sector, data + at, n);
            if (!NT_SUCCESS(status)) {
                *error = status == STATUS_VIRTUAL_CIRCUIT_CLOSED ? HostEndedText()
                                                                 : "the crypto service failed: " + StatusWords(status);
                return false;
            }
        }
        return true;
    }
};

struct Run {
    Run(const Globals& globals, const ReencryptOptions& options) : g(globals), o(options) {}
    const Globals& g;
    const ReencryptOptions& o;
    OpenedImage image;
    ReencryptPlan plan{};
    ReencryptJournal journal;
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
    // its own secret and derivation.
    HeaderStatus SealKeptSlots(int32_t algorithm, const MasterSecret& master)
    {
        const Given& first = *given[0];
        HeaderStatus status = ReplaceMasterSecret(image.header, master, algorithm, first.secret,
                                                  image.info.slots[first.slot].kdf, 0, plan.newHeader);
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

    int Start()
    {
        // A flagged header is refused by Open below, once its MAC shows the flag is genuine.
        int32_t algorithm = image.info.algorithm;
        if (!o.cipher.empty() && !CipherFromName(o.cipher.c_str(), &algorithm))
            return Fail(kExitUsage, "unknown cipher '" + o.cipher + "'; choose " + CipherChoices());
        if (std::string refusal = InsecureCipherRefusal(algorithm, o.insecureCipher); !refusal.empty())
            return Fail(kExitUsage, refusal);
        // A sealed volume keeps its sectors with their tags, which re-encryption in place does
        // not move.
        if (CipherIsSealed(algorithm) || CipherIsSealed(image.info.algorithm))
            return Fail(kExitUsage, "reencrypt does not convert to or from integrity (--integrity) images; copy the "
                                    "volume into a new image instead");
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
        HeaderStatus status = SealKeptSlots(algorithm, *newMaster.as<MasterSecret>());
        if (status == HeaderStatus::Ok)
            status = SetFlags(plan.newHeader, *newMaster.as<MasterSecret>(), kFlagReencrypting, flagged);
        if (status != HeaderStatus::Ok)
            return HeaderFailure(status, image.path);
        plan.volumeBytes = static_cast<uint64_t>(image.size) - image.info.dataOffset;
        plan.chunkBytes = kChunkBytes;
        std::string error;
        if (!journal.Create(image.held.folder(), plan, &error))
            return Fail(kExitFailure, error);
        CrashPoint("plan", 0);
        if (int rc = CommitHeader(image, flagged))
            return rc;
        return Convert(0, 0);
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
        if (plan.volumeBytes != static_cast<uint64_t>(image.size) - DataOffset(plan.oldHeader))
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
            return Convert(0, 0);
        if (at.offset < plan.volumeBytes) {
            // Give the chunk in flight back its old ciphertext, then redo it.
            const int fd = image.held.fd();
            bool ok = image.held.StillInPlace(&error) &&
                      WriteFully(fd, at.oldData.data(), at.oldData.size(),
                                 static_cast<off_t>(DataOffset(plan.oldHeader) + at.offset)) &&
                      fdatasync(fd) == 0;
            if (!ok && !error.empty())
                return Fail(kExitFailure, error);
            if (!ok)
                return Fail(kExitFailure, "cannot write " + image.path + ": " + std::strerror(errno));
        }
        return Convert(at.offset, at.sequence + 1);
    }

    int Convert(uint64_t from, uint64_t sequence)
    {
        std::string error;
        Keys keys;
        if (from < plan.volumeBytes &&
            !keys.Make(g, *image.Master(), HeaderAlgorithm(plan.oldHeader), *newMaster.as<MasterSecret>(),
                       HeaderAlgorithm(plan.newHeader), &error))
            return Fail(kExitFailure, error);
        // The image lock, taken before the header was first read, is held to the end.
        if (!image.held.StillInPlace(&error))
            return Fail(kExitFailure, error);
        const int fd = image.held.fd();
        // The volume stays where it is: the new header keeps the old one's data offset.
        const uint64_t dataOffset = DataOffset(plan.oldHeader);
        std::vector<uint8_t> old(plan.chunkBytes), fresh(plan.chunkBytes);
        ProgressStyle style = ProgressStyle::Auto;
        ParseProgressStyle(o.progress, &style);
        ProgressReporter progress("re-encrypting", static_cast<int64_t>(plan.volumeBytes), style);
        bool ok = true;
        for (uint64_t offset = from; ok && offset < plan.volumeBytes; offset += plan.chunkBytes) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(plan.chunkBytes, plan.volumeBytes - offset));
            uint64_t chunk = offset / plan.chunkBytes;
            off_t at = static_cast<off_t>(dataOffset + offset);
            ok = ReadFully(fd, old.data(), n, at);
            if (!ok) {
                error = "cannot read " + image.path + ": " + std::strerror(errno);
                break;
            }
            ok = journal.Write(sequence++, offset, old.data(), n, &error);
            CrashPoint("record", chunk);
            std::memcpy(fresh.data(), old.data(), n);
            ok = ok && keys.Convert(offset, fresh.data(), n, &error);
            if (ok && CrashPlanned("half", chunk)) {
                WriteFully(fd, fresh.data(), n / 2, at);
                fdatasync(fd);
                raise(SIGKILL);
            }
            if (ok && (!WriteFully(fd, fresh.data(), n, at) || fdatasync(fd) != 0)) {
                error = "cannot write " + image.path + ": " + std::strerror(errno);
                ok = false;
            }
            CrashPoint("data", chunk);
            progress.Update(static_cast<int64_t>(offset + n));
        }
        sodium_memzero(old.data(), old.size());
        sodium_memzero(fresh.data(), fresh.size());
        progress.Finish(ok);
        if (!ok)
            return Fail(kExitFailure, error + " (run veldractl reencrypt --resume to go on)");
        if (from < plan.volumeBytes && !journal.Write(sequence, plan.volumeBytes, nullptr, 0, &error))
            return Fail(kExitFailure, error);
        CrashPoint("done", 0);
        if (int rc = CommitHeader(image, plan.newHeader))
            return rc;
        CrashPoint("header", 0);
        return journal.Remove(&error) ? kExitOk : Fail(kExitFailure, error);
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
    if (o.resume && (!o.cipher.empty() || o.insecureCipher))
        return Fail(kExitUsage, "--resume goes on with the cipher the re-encryption began with: give no --cipher");
    Run run(g, o);
    if (int rc = LoadHeader(g, o.image, &run.image))
        return rc;
    return o.resume ? run.Resume() : run.Start();
}

}  // namespace veldractl
