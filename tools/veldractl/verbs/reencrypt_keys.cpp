/*
 * Re-encrypts runs of volume sectors by passing them through a crypto service that holds both
 * keys. Make must succeed first: it connects to the host, opens the service and creates the old
 * and new key there, and the destructor releases whatever was obtained. Convert then cuts a run
 * into requests and sends each through Decrypt and Encrypt in place, while Check runs Decrypt
 * alone on a scratch copy. Whether a key is sealed, fixed in Make, decides between a plain
 * transform and one that carries per-sector seals beside the data.
 */
#include "verbs/reencrypt_keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/host_connect.h"
#include "host/mount_ops.h"
#include "prompts/messages.h"
#include "prompts/secret_memory.h"
#include "verbs/cipher_names.h"

namespace veldractl {
namespace {

constexpr uint32_t kSector = 512;

// A buffer of the seal requests, wiped when it goes: between the two transforms it holds
// plaintext.
struct WipedBuffer {
    explicit WipedBuffer(size_t n) : bytes(n) {}
    // Runs before the vector frees its memory. The vector keeps the size it was built with;
    // growing it would leave an unwiped block behind.
    ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
    std::vector<uint8_t> bytes;
};

}  // namespace

ReencryptKeys::~ReencryptKeys()
{
    // Zero means never obtained, so a Make that stopped halfway unwinds correctly. Keys go before
    // the service handle and that before the connection, since each call needs the later ones.
    if (oldKey_)
        FreeKey(client_, crypto_, oldKey_);
    if (newKey_)
        FreeKey(client_, crypto_, newKey_);
    if (crypto_)
        UcClose(client_, crypto_);
    if (connected_)
        UcDisconnect(client_);
}

bool ReencryptKeys::Make(const Globals& g, const MasterSecret& oldMaster, int32_t oldAlgorithm,
                         const MasterSecret& newMaster, int32_t newAlgorithm, std::string* error)
{
    oldSealed_ = CipherIsSealed(oldAlgorithm);
    newSealed_ = CipherIsSealed(newAlgorithm);
    // The swap check comes before any key is derived, so a refusal leaves no key material behind.
    connected_ = ConnectHost(g.socketPath, g.autostart, &client_, error);
    if (!connected_ || !HostKeepsKeysOffSwap(client_, g.allowSwapSecrets, error))
        return false;
    NTSTATUS status = OpenCryptoService(client_, &crypto_);
    if (!NT_SUCCESS(status)) {
        // Keeps the destructor from closing a handle that was never opened.
        crypto_ = 0;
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
    status = CreateKey(client_, crypto_, oldAlgorithm, CipherKeyLength(oldAlgorithm), s->keyMaterial, s->whitening,
                       &oldKey_);
    if (NT_SUCCESS(status)) {
        // Overwrites the old image's secrets in the same locked buffer, so the old key must
        // already have been created.
        DeriveImageSecrets(newMaster, s);
        status = CreateKey(client_, crypto_, newAlgorithm, CipherKeyLength(newAlgorithm), s->keyMaterial, s->whitening,
                           &newKey_);
    }
    if (!NT_SUCCESS(status))
        *error = "the crypto service refused the key: " + StatusWords(status);
    return NT_SUCCESS(status);
}

// Returns false in every case, so that callers can set the error and leave in one statement.
bool ReencryptKeys::Failed(NTSTATUS status, std::string* error)
{
    *error =
        status == STATUS_VIRTUAL_CIRCUIT_CLOSED ? HostEndedText() : "the crypto service failed: " + StatusWords(status);
    return false;
}

bool ReencryptKeys::Decrypt(uint64_t firstSector, uint8_t* data, uint32_t length, const korrin::SectorSlots* pairs,
                            uint64_t* badSector, std::string* error)
{
    if (!oldSealed_) {
        NTSTATUS status = TransformSectors(client_, crypto_, false, oldKey_, firstSector, data, length);
        return NT_SUCCESS(status) || Failed(status, error);
    }
    const uint32_t sectors = length / kSector;
    WipedBuffer buffer(korrin::UnsealBufferBytes(length));
    std::memcpy(buffer.bytes.data(), data, length);
    // The request holds the data first, then one slot pair per sector: for 131072 bytes, 256 pairs
    // starting at offset 131072.
    std::memcpy(buffer.bytes.data() + length, pairs, sectors * sizeof *pairs);
    NTSTATUS status = UnsealSectors(client_, crypto_, oldKey_, firstSector, buffer.bytes.data(), length);
    if (NT_SUCCESS(status)) {
        // Copied back only on success; after a failure data still holds the stored form, which the
        // sector-by-sector search below reads again.
        std::memcpy(data, buffer.bytes.data(), length);
        return true;
    }
    // Other failures say nothing about a particular sector, so *badSector stays untouched.
    if (status != STATUS_DATA_CHECKSUM_ERROR)
        return Failed(status, error);
    // Which sector: each checked on its own.
    for (uint32_t i = 0; i < sectors; ++i) {
        WipedBuffer one(korrin::UnsealBufferBytes(kSector));
        std::memcpy(one.bytes.data(), data + i * kSector, kSector);
        std::memcpy(one.bytes.data() + kSector, &pairs[i], sizeof *pairs);
        status = UnsealSectors(client_, crypto_, oldKey_, firstSector + i, one.bytes.data(), kSector);
        if (status == STATUS_DATA_CHECKSUM_ERROR) {
            *badSector = firstSector + i;
            *error = "sector " + std::to_string(firstSector + i) + " fails its integrity check";
            return false;
        }
        if (!NT_SUCCESS(status))
            return Failed(status, error);
    }
    // Reached when the whole request failed but every sector passed alone; no sector can be named.
    return Failed(STATUS_DATA_CHECKSUM_ERROR, error);
}

bool ReencryptKeys::Encrypt(uint64_t firstSector, uint8_t* data, uint32_t length, korrin::SectorSlots* pairs,
                            std::string* error)
{
    if (!newSealed_) {
        NTSTATUS status = TransformSectors(client_, crypto_, true, newKey_, firstSector, data, length);
        return NT_SUCCESS(status) || Failed(status, error);
    }
    // A converted sector is one written once: counter 1 in slot 0, slot 1 never written.
    const uint32_t sectors = length / kSector;
    WipedBuffer buffer(korrin::SealBufferBytes(length));
    std::memcpy(buffer.bytes.data(), data, length);
    for (uint32_t i = 0; i < sectors; ++i) {
        korrin::SectorSeal seal{};
        seal.Counter = 1;
        // Seals follow the data as in Decrypt, but with one SectorSeal per sector instead of a
        // pair.
        std::memcpy(buffer.bytes.data() + length + i * sizeof seal, &seal, sizeof seal);
    }
    NTSTATUS status = SealSectors(client_, crypto_, newKey_, firstSector, buffer.bytes.data(), length);
    if (!NT_SUCCESS(status))
        return Failed(status, error);
    std::memcpy(data, buffer.bytes.data(), length);
    for (uint32_t i = 0; i < sectors; ++i) {
        // Clears both slots first, so that slot 1 stays zero whatever the caller's array held.
        pairs[i] = korrin::SectorSlots{};
        std::memcpy(&pairs[i].Slot[0], buffer.bytes.data() + length + i * sizeof(korrin::SectorSeal),
                    sizeof(korrin::SectorSeal));
    }
    return true;
}

bool ReencryptKeys::Convert(uint64_t firstSector, uint8_t* data, uint32_t length, const korrin::SectorSlots* oldPairs,
                            korrin::SectorSlots* newPairs, uint64_t* badSector, std::string* error)
{
    // 300 KiB goes as 128, 128 and 44 KiB, the second piece starting at firstSector + 256. If a
    // later piece fails, the earlier ones are already in the new form.
    for (uint32_t at = 0; at < length; at += kRequestBytes) {
        const uint32_t n = std::min(kRequestBytes, length - at);
        const uint64_t sector = firstSector + at / kSector;
        const uint32_t index = at / kSector;
        // A null pair array is passed on as null, not offset; it is allowed only where that side's
        // key is not sealed.
        if (!Decrypt(sector, data + at, n, oldPairs ? oldPairs + index : nullptr, badSector, error) ||
            !Encrypt(sector, data + at, n, newPairs ? newPairs + index : nullptr, error))
            return false;
    }
    return true;
}

bool ReencryptKeys::Check(uint64_t firstSector, const uint8_t* data, uint32_t length, const korrin::SectorSlots* pairs,
                          uint64_t* badSector, std::string* error)
{
    // One scratch buffer serves each piece in turn, because Decrypt works in place and the
    // caller's data must not change.
    WipedBuffer copy(std::min(kRequestBytes, length));
    for (uint32_t at = 0; at < length; at += kRequestBytes) {
        const uint32_t n = std::min(kRequestBytes, length - at);
        std::memcpy(copy.bytes.data(), data + at, n);
        if (!Decrypt(firstSector + at / kSector, copy.bytes.data(), n, pairs + at / kSector, badSector, error))
            return false;
    }
    return true;
}

}  // namespace veldractl
