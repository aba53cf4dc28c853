// The self-tests on engines with faults: each fault fails its test, whatever form it takes,
// and the tests after a failed one do not run. Engine calls are logged to show the order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "known_answer_tests.h"

namespace {

// What the engine was asked to do, in order: "sha", "des", "aes" for the first call of each
// check, "yield" for every yield.
std::vector<std::string> calls;

// Runs the self-tests on wrappers around the real engine functions, which spoil one kind of result
// chosen by the global fault. The wrappers also write to a shared log, so the order of checks and
// yields can be compared with an expected list. RunWithFault sets the fault, clears the log and
// sets the fault back; a test that sets the fault itself must restore None. Because this state is
// global, runs must not overlap.
enum class Fault {
    None,
    ShaDigest,
    DesInitResult,
    DesEncrypt,
    DesDecrypt,
    AesContextInit,
    AesMakeKeyCode,
    AesCipherInitCode,
    AesEncryptShortCount,
    AesEncryptErrorCode,
    AesDecryptErrorCode,
    Aes256Only,
};
Fault fault = Fault::None;

SHAContext* LoggedShaInit(SHAContext* c)
{
    calls.push_back("sha");
    return SHAInit(c);
}

void FaultyShaFinal(unsigned char* digest, SHAContext* c)
{
    SHAFinal(digest, c);
    // One flipped bit is enough, as the digest has to match in full.
    if (fault == Fault::ShaDigest)
        digest[0] ^= 0x01;
}

uint8_t FaultyDesInit(WvDes3Context* c)
{
    // The real set-up still runs; only its result is replaced by 0, which the self-test must take
    // as failure.
    uint8_t r = Wv3DesInit(c);
    return fault == Fault::DesInitResult ? 0 : r;
}

// The block function is not told its direction, because the key schedule decides it. The direction
// last given to the key set-up is kept here so that a fault can hit one direction only.
unsigned char lastDirection = 0;

void LoggedDesKey(WvDes3Context* c, const unsigned char* key, unsigned char direction)
{
    // Only the encryption key is logged, so a check that sets keys for both directions appears
    // once.
    if (direction == kDes3Encrypt)
        calls.push_back("des");
    lastDirection = direction;
    WvDes3Key(c, key, direction);
}

void FaultyDesEncDec(const WvDes3Context* c, const unsigned char* in, unsigned char* out)
{
    WvDes3EncDec(c, in, out);
    // This holds as long as a block is processed before a key for the other direction is set.
    if ((fault == Fault::DesEncrypt && lastDirection == kDes3Encrypt) ||
        (fault == Fault::DesDecrypt && lastDirection == kDes3Decrypt))
        out[1] ^= 0x40;
}

bool FaultyAesContextInit(RijndaelContext* c)
{
    // With the fault chosen the real set-up is skipped and no key is made afterwards, so the log
    // of that case has no "aes" entry.
    return fault == Fault::AesContextInit ? false : rijndael_contextInit(c);
}

int FaultyAesMakeKey(RijndaelContext* c, RijndaelKey* k, uint8_t direction, int bits, const char* text)
{
    // Logged before the result is known, so a check whose key set-up fails still appears.
    if (direction == kRijndaelDirEncrypt)
        calls.push_back("aes");
    int r = rijndael_makeKey(c, k, direction, bits, text);
    return fault == Fault::AesMakeKeyCode ? kRijndaelBadKeyMaterial : r;
}

int FaultyAesCipherInit(RijndaelCipher* c, uint8_t mode, const char* iv)
{
    int r = rijndael_cipherInit(c, mode, iv);
    return fault == Fault::AesCipherInitCode ? kRijndaelBadCipherMode : r;
}

int FaultyAesEncrypt(RijndaelContext* c, RijndaelCipher* ci, const RijndaelKey* k, const uint8_t* in, int bits,
                     uint8_t* out)
{
    int r = rijndael_blockEncrypt(c, ci, k, in, bits, out);
    // The result counts bits, so one block of 128 would be reported as 120 although its ciphertext
    // is right. This shows that the self-test compares the count as well.
    if (fault == Fault::AesEncryptShortCount)
        return r - 8;
    if (fault == Fault::AesEncryptErrorCode)
        return kRijndaelBadCipherState;
    // Shorter keys stay correct, so the self-test fails only if it really tries a 256-bit key.
    if (fault == Fault::Aes256Only && k->keyLength == 256)
        out[15] ^= 0x02;
    return r;
}

int FaultyAesDecrypt(RijndaelContext* c, RijndaelCipher* ci, const RijndaelKey* k, const uint8_t* in, int bits,
                     uint8_t* out)
{
    int r = rijndael_blockDecrypt(c, ci, k, in, bits, out);
    return fault == Fault::AesDecryptErrorCode ? kRijndaelBadData : r;
}

void LoggedYield() { calls.push_back("yield"); }

// The entries are matched to the engine's members by position. The encryption and decryption
// wrappers have the same signature, so swapping them would still compile.
const KnownAnswerEngine kEngine = {
    LoggedShaInit,    SHAUpdate,           FaultyShaFinal,       FaultyDesInit,
    LoggedDesKey,     FaultyDesEncDec,     FaultyAesContextInit, rijndael_contextDone,
    FaultyAesMakeKey, FaultyAesCipherInit, FaultyAesEncrypt,     FaultyAesDecrypt,
    LoggedYield,
};

// Returns a copy of the log for this run alone and stores the self-tests' verdict in result, 1 for
// passed and 0 for failed.
std::vector<std::string> RunWithFault(Fault f, uint8_t* result)
{
    fault = f;
    calls.clear();
    *result = maelis::RunKnownAnswerTests(kEngine);
    // Without this, a later test that uses kEngine would inherit the fault.
    fault = Fault::None;
    return calls;
}

using Log = std::vector<std::string>;

TEST(KnownAnswerTests, AllPassOnTheRealEnginesWithAYieldAfterEveryCheckAndTest)
{
    uint8_t result = 0;
    Log log = RunWithFault(Fault::None, &result);
    EXPECT_EQ(result, 1);
    // SHA and Triple DES yield once more when their test ends; the AES test, which comes last,
    // does not.
    EXPECT_EQ(log, (Log{"sha", "yield", "sha", "yield", "yield",                  // two checks, end of test
                        "des", "yield", "des", "yield", "des", "yield", "yield",  // three checks, end of test
                        "aes", "yield", "aes", "yield", "aes", "yield"}));
    // This run uses the library's own engine table, so the wrappers log nothing.
    EXPECT_EQ(maelis::RunKnownAnswerTests(maelis::KnownAnswerEngineInUse()), 1);
}

TEST(KnownAnswerTests, EachFaultFailsAndStopsTheTestsAfterIt)
{
    // The log holds everything up to the failing check. That check still yields, and so does the
    // end of a SHA or Triple DES test: a wrong digest gives "sha", "yield", "yield" and nothing
    // from the later tests.
    struct Case {
        const char* name;
        Fault fault;
        Log log;
    } cases[] = {
        {"wrong SHA-1 digest", Fault::ShaDigest, {"sha", "yield", "yield"}},
        {"Triple DES init result", Fault::DesInitResult, {"sha", "yield", "sha", "yield", "yield", "yield"}},
        {"wrong Triple DES encryption",
         Fault::DesEncrypt,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "yield"}},
        {"Triple DES decryption not restoring",
         Fault::DesDecrypt,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "yield"}},
        {"AES context not prepared",
         Fault::AesContextInit,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield"}},
        {"AES key set-up error code",
         Fault::AesMakeKeyCode,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield"}},
        {"AES cipher set-up error code",
         Fault::AesCipherInitCode,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield"}},
        {"AES encryption of fewer bits",
         Fault::AesEncryptShortCount,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield"}},
        {"AES encryption error code",
         Fault::AesEncryptErrorCode,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield"}},
        {"AES decryption error code",
         Fault::AesDecryptErrorCode,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield"}},
        {"AES-256 alone wrong",
         Fault::Aes256Only,
         {"sha", "yield", "sha", "yield", "yield", "des", "yield", "des", "yield", "des", "yield", "yield", "aes",
          "yield", "aes", "yield", "aes", "yield"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as passed, so the 0 expected below must come from the run.
        uint8_t result = 1;
        Log log = RunWithFault(c.fault, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log, c.log);
    }
}

TEST(KnownAnswerTests, EachTestJudgesItsOwnEngine)
{
    // Set by hand because the three tests are called one by one here: called directly, a test runs
    // whether or not another one fails.
    fault = Fault::ShaDigest;
    EXPECT_EQ(maelis::Sha1KnownAnswerTest(kEngine), 0);
    EXPECT_EQ(maelis::Des3KnownAnswerTest(kEngine), 1);
    EXPECT_EQ(maelis::AesKnownAnswerTest(kEngine), 1);
    fault = Fault::DesDecrypt;
    EXPECT_EQ(maelis::Sha1KnownAnswerTest(kEngine), 1);
    EXPECT_EQ(maelis::Des3KnownAnswerTest(kEngine), 0);
    // A failed EXPECT does not leave the function, so this reset is reached in that case too.
    fault = Fault::None;
}

}  // namespace
