// XTS-AES-256 keying, the table path's sector loop and the choice of implementation.
#include "aes/rijndael_xts.h"

#include <atomic>

#include "aes/rijndael_backend.h"
#include "cipher/wipe.h"
#include "xts/xts_units.h"

namespace {

// Unpacks the 60 schedule words into 15 round keys of 16 bytes, most significant byte first. Word
// 6, for example, goes to bytes 8 to 11 of round key 1.
void ToInstructionOrder(const uint32_t* rk, uint8_t (*bytes)[16])
{
    for (int i = 0; i < 4 * (kXtsAesRounds + 1); ++i)
        rijndael_store32(bytes[i / 4] + 4 * (i % 4), rk[i]);
}

// Adapts the table backend to the untyped key pointer that xts::TransformUnits passes. It names
// the table backend directly, so this path stays on tables whatever rijndael_backend() returns.
void TableEncryptBlocks(const void* rk, const uint8_t* in, uint8_t* out, size_t blocks)
{
    RijndaelTableBackend()->ecbEncrypt(static_cast<const uint32_t*>(rk), kXtsAesRounds, in, out, blocks);
}

void TableDecryptBlocks(const void* rk, const uint8_t* in, uint8_t* out, size_t blocks)
{
    RijndaelTableBackend()->ecbDecrypt(static_cast<const uint32_t*>(rk), kXtsAesRounds, in, out, blocks);
}

void TableEncrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    xts::TransformUnits(TableEncryptBlocks, keys->rkDataEnc, TableEncryptBlocks, keys->rkTweakEnc, firstUnit, data,
                        units);
}

void TableDecrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    // Only the data blocks are decrypted. The tweak is encrypted in both directions, so the tweak
    // key has no decryption schedule.
    xts::TransformUnits(TableDecryptBlocks, keys->rkDataDec, TableEncryptBlocks, keys->rkTweakEnc, firstUnit, data,
                        units);
}

constexpr RijndaelXtsLoops kTableLoops = {TableEncrypt, TableDecrypt};

// Relaxed access is enough because the value is a plain selector and no other data is published
// through it.
std::atomic<RijndaelXtsPath> g_forced{RijndaelXtsPath::Automatic};

RijndaelXtsPath AutomaticPath()
{
    // Tables chosen for the block engine, by environment or by force, carry over to XTS.
    if (rijndael_backend() == RijndaelTableBackend())
        return RijndaelXtsPath::Tables;
    // The wider loop is tried first; a null result means it cannot run here.
    if (RijndaelXtsLoopsFor(RijndaelXtsPath::Vaes))
        return RijndaelXtsPath::Vaes;
    if (RijndaelXtsLoopsFor(RijndaelXtsPath::Aesni))
        return RijndaelXtsPath::Aesni;
    return RijndaelXtsPath::Tables;
}

const RijndaelXtsLoops* ActiveLoops()
{
    // Null for Automatic as well as for a forced path that cannot run, so both cases fall through
    // to the automatic choice.
    const RijndaelXtsLoops* forced = RijndaelXtsLoopsFor(g_forced.load(std::memory_order_relaxed));
    return forced ? forced : RijndaelXtsLoopsFor(AutomaticPath());
}

}  // namespace

// Defined with the instruction paths; null where they cannot run.
const RijndaelXtsLoops* RijndaelXtsAesniLoops();
const RijndaelXtsLoops* RijndaelXtsVaesLoops();

const RijndaelXtsLoops* RijndaelXtsLoopsFor(RijndaelXtsPath path)
{
    switch (path) {
    case RijndaelXtsPath::Tables:
        return &kTableLoops;
    case RijndaelXtsPath::Aesni:
        return RijndaelXtsAesniLoops();
    case RijndaelXtsPath::Vaes:
        return RijndaelXtsVaesLoops();
    case RijndaelXtsPath::Automatic:
        // Automatic has no loops of its own; callers resolve it through AutomaticPath.
        break;
    }
    return nullptr;
}

void RijndaelForceXtsPath(RijndaelXtsPath path) { g_forced.store(path, std::memory_order_relaxed); }

// Follows the same fallback rule as ActiveLoops; the two must change together or the reported path
// will differ from the one used.
RijndaelXtsPath RijndaelXtsPathActive()
{
    const RijndaelXtsPath forced = g_forced.load(std::memory_order_relaxed);
    return RijndaelXtsLoopsFor(forced) ? forced : AutomaticPath();
}

bool rijndael_xtsInit(RijndaelXtsKeys* keys, const uint8_t key[64])
{
    // Collects the differences of all 32 byte pairs without stopping early; it ends as zero only
    // when the halves are equal.
    uint8_t differ = 0;
    for (int i = 0; i < 32; ++i)
        differ |= static_cast<uint8_t>(key[i] ^ key[32 + i]);
    const RijndaelBackend* backend = rijndael_backend();
    // Equal halves end the test before any schedule is written. Key setup returns the round count,
    // 14 for 256 bits, so any other value is a failure.
    if (differ == 0 || backend->keySetupEnc(keys->rkDataEnc, key, 256) != kXtsAesRounds ||
        backend->keySetupDec(keys->rkDataDec, key, 256) != kXtsAesRounds ||
        backend->keySetupEnc(keys->rkTweakEnc, key + 32, 256) != kXtsAesRounds) {
        // A later setup may fail after an earlier one has written its schedule, so the whole
        // record is cleared.
        cipher::SecureWipe(keys, sizeof *keys, 0);
        return false;
    }
    // These copies come from the finished word schedules, so they must follow all three setups.
    // Holding both forms lets one record serve any path.
    ToInstructionOrder(keys->rkDataEnc, keys->dataEnc);
    ToInstructionOrder(keys->rkDataDec, keys->dataDec);
    ToInstructionOrder(keys->rkTweakEnc, keys->tweakEnc);
    return true;
}

void rijndael_xtsEncrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    // The path is looked up on each call, so a forced change applies to records that are already
    // keyed.
    ActiveLoops()->encrypt(keys, firstUnit, data, units);
}

void rijndael_xtsDecrypt(const RijndaelXtsKeys* keys, uint64_t firstUnit, uint8_t* data, size_t units)
{
    ActiveLoops()->decrypt(keys, firstUnit, data, units);
}
