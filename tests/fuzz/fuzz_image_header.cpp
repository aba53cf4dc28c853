// Fuzzes the management tool's image-header parser. An input of 512 bytes or more is a header
// and the passphrase after it; a shorter one picks one of two headers made at start-up with a
// known passphrase (its first byte: even for version 1, odd for version 2) and is then a list
// of edits (offset, xor) to it. ReadHeaderInfo runs on every header; UnlockHeader only on
// headers whose every slot asks for the cheapest passphrase derivation, so that an execution
// stays fast. The clear fields of an accepted header are in range, a header that
// unlocks gives the same answer twice, and an edited header unlocks exactly when only the
// unauthenticated partition-type word changed, to the original secrets.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_format/image_header.h"

using namespace veldractl;

namespace {

constexpr char kPassphrase[] = "fuzz passphrase";
uint8_t g_reference[2][kHeaderSize];
ImageSecrets g_referenceSecrets[2];

void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_image_header: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (sodium_init() < 0)
        Fail("libsodium did not start");
    if (CreateHeader(kPassphrase, sizeof kPassphrase - 1, 2, MinimumKdfParameters(), g_reference[0],
                     &g_referenceSecrets[0]) != HeaderStatus::Ok)
        Fail("CreateHeader failed");
    MasterSecret master;
    if (CreateImageHeader({kPassphrase, sizeof kPassphrase - 1, SlotKind::Passphrase}, 2, MinimumKdfParameters(),
                          "fuzz", g_reference[1], &master) != HeaderStatus::Ok)
        Fail("CreateImageHeader failed");
    DeriveImageSecrets(master, &g_referenceSecrets[1]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The header in a buffer of exactly its size, so that any read beyond it is caught.
    auto* header = new uint8_t[kHeaderSize]();
    bool edited = size < kHeaderSize;
    bool authenticatedChange = false;
    size_t passLength;
    char* passphrase;
    int version = size > 0 ? data[0] & 1 : 0;
    if (edited) {
        std::memcpy(header, g_reference[version], kHeaderSize);
        for (size_t i = 1; i + 3 <= size; i += 3) {
            size_t at = (data[i] | data[i + 1] << 8) % kHeaderSize;
            header[at] ^= data[i + 2];
        }
        for (size_t i = 0; i < kHeaderSize; ++i)
            if (header[i] != g_reference[version][i] && (i < kPartitionTypeOffset || i >= kHeaderMacOffset))
                authenticatedChange = true;
        passLength = sizeof kPassphrase - 1;
        passphrase = new char[passLength];
        std::memcpy(passphrase, kPassphrase, passLength);
    } else {
        std::memcpy(header, data, kHeaderSize);
        passLength = size - kHeaderSize;
        passphrase = new char[passLength ? passLength : 1];
        if (passLength)
            std::memcpy(passphrase, data + kHeaderSize, passLength);
    }

    HeaderInfo info{};
    HeaderStatus status = ReadHeaderInfo(header, &info);
    if (HeaderStatusText(status) == nullptr)
        Fail("a status without text");
    KdfParameters min = MinimumKdfParameters();
    if (status == HeaderStatus::Ok) {
        bool cheapest = true;
        for (const SlotInfo& slot : info.slots) {
            if (slot.kind == SlotKind::Empty)
                continue;
            if (slot.kdf.opsLimit < min.opsLimit || slot.kdf.memLimitKiB < min.memLimitKiB * slot.kdf.parallelism)
                Fail("a header below the minimum derivation cost was accepted");
            cheapest = cheapest && slot.kdf.opsLimit == min.opsLimit && slot.kdf.memLimitKiB == min.memLimitKiB &&
                       slot.kdf.parallelism == 1;
        }
        if (info.partitionType != header[kPartitionTypeOffset])
            Fail("the partition type is not the byte at its offset");
        if (cheapest) {
            ImageSecrets first{}, second{};
            HeaderStatus unlocked = UnlockHeader(header, passphrase, passLength, &first);
            if (unlocked != HeaderStatus::Ok && unlocked != HeaderStatus::WrongPassphrase &&
                unlocked != HeaderStatus::Damaged && unlocked != HeaderStatus::OutOfMemory &&
                unlocked != HeaderStatus::Reencrypting)
                Fail("an unexpected status from UnlockHeader");
            if (unlocked == HeaderStatus::Ok) {
                if (UnlockHeader(header, passphrase, passLength, &second) != HeaderStatus::Ok ||
                    std::memcmp(&first, &second, sizeof first) != 0)
                    Fail("a header unlocked to different secrets");
            }
            if (edited && authenticatedChange && unlocked == HeaderStatus::Ok)
                Fail("a header changed in its authenticated bytes still unlocks");
            if (edited && !authenticatedChange &&
                (unlocked != HeaderStatus::Ok || std::memcmp(&first, &g_referenceSecrets[version], sizeof first) != 0))
                Fail("a header changed only in its partition type does not unlock to its secrets");
        }
    } else if (status != HeaderStatus::NotAnImageHeader && status != HeaderStatus::UnknownVersion &&
               status != HeaderStatus::Damaged) {
        Fail("an unexpected status from ReadHeaderInfo");
    }
    delete[] passphrase;
    delete[] header;
    return 0;
}
