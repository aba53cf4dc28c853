// Inside one executive with both drivers loaded: once a key is freed (or abandoned by a failed
// create-key), nothing of its key material, its whitening block or the forms the sessions
// derive from them is left in any live pool block or in any trace line.
#include <openssl/sha.h>

#include <mutex>

#include "blowfish/blowfish.h"
#include "des3/des3.h"
#include "secret_scan.h"
#include "veldra_client.h"

namespace {

using hygiene::Distinct;
using hygiene::Hit;
using hygiene::SecretScanner;

struct CipherCase {
    const char* name;
    int32_t algorithm;
    // The derived form the session keeps while the key lives: found in the pool then, gone after.
    const char* liveForm;
};

const CipherCase kCiphers[] = {
    {"none", korrin::kPassThrough, "whitening"},
    {"rc4", korrin::kRc4, "key"},
    {"aes", korrin::kAes, "digest (hex)"},
    {"twofish", korrin::kTwofish, "digest (hex)"},
    {"blowfish", korrin::kBlowfish, "P-array"},
    {"3des", korrin::kTripleDes, "derived key"},
    {"xor", korrin::kXor, "key"},
};

// Key length 63, as the management tool states it: byte 63 of the key is cleared.
constexpr uint32_t kKeyLength = 63;

KeyMaterial MaterialFor(const CipherCase& c, uint64_t salt)
{
    KeyMaterial m{c.algorithm, {}, {}, kKeyLength};
    Bytes key = Distinct(64, 1000 + salt * 16 + static_cast<uint64_t>(c.algorithm));
    Bytes whitening = Distinct(512, 2000 + salt * 16 + static_cast<uint64_t>(c.algorithm));
    std::memcpy(m.key.data(), key.data(), 64);
    std::memcpy(m.whitening.data(), whitening.data(), 512);
    return m;
}

// Every form of a key's secrets that may not outlive it, named "<cipher> <form>".
void AddSecrets(SecretScanner* scanner, const std::string& cipher, const KeyMaterial& m)
{
    Bytes sent(m.key.begin(), m.key.end());
    auto storedKey = m.StoredKey();
    Bytes stored(storedKey.begin(), storedKey.end());
    scanner->AddWithHex(cipher + " key", sent);
    scanner->AddWithHex(cipher + " key", stored);
    scanner->AddWithHex(cipher + " whitening", Bytes(m.whitening.begin(), m.whitening.end()));
    // The sessions key from SHA-1 of the 64 bytes the service holds; the key text is the
    // lowercase hex of that digest.
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(stored.data(), stored.size(), digest.data());
    scanner->AddWithHex(cipher + " digest", digest);
    // Triple DES folds the key text into 24 bytes; Blowfish expands the raw key into its P-array.
    WvDes3Context des{};
    Wv3DesInit(&des);
    std::string text = Hex(digest);
    Bytes derived(24);
    WvDesMake3Key(&des, text.data(), derived.data());
    scanner->AddWithHex(cipher + " derived key", derived);
    static BlowfishContext blowfish;
    EXPECT_TRUE(Blowfish_Init(&blowfish, stored.data(), 64));
    Bytes parray(sizeof blowfish.P);
    std::memcpy(parray.data(), blowfish.P, parray.size());
    scanner->AddWithHex(cipher + " P-array", parray);
}

struct PoolHit {
    ULONG tag;
    size_t size;
    Hit hit;
};

std::vector<PoolHit> ScanPool(const SecretScanner& scanner)
{
    struct Context {
        const SecretScanner* scanner;
        std::vector<PoolHit> hits;
    } context{&scanner, {}};
    KsForEachPoolBlock(
        [](void* p, ULONG tag, const void* block, SIZE_T size) {
            auto* c = static_cast<Context*>(p);
            for (const Hit& h : c->scanner->Scan(static_cast<const uint8_t*>(block), size))
                c->hits.push_back({tag, size, h});
        },
        &context);
    return context.hits;
}

std::string Describe(const std::vector<PoolHit>& hits)
{
    std::string text;
    for (const PoolHit& p : hits) {
        char tag[5] = {};
        std::memcpy(tag, &p.tag, 4);
        text += hygiene::Describe({p.hit}, std::string("pool block '") + tag + "' of " + std::to_string(p.size));
    }
    return text;
}

bool Holds(const std::vector<PoolHit>& hits, const std::string& secret)
{
    for (const PoolHit& p : hits)
        if (p.hit.secret == secret)
            return true;
    return false;
}

class PoolHygieneTest : public VeldraTest {
protected:
    void ConfigureExecutive(KsSettings* settings) override
    {
        settings->traceSink = [](void* context, const char* line) {
            auto* self = static_cast<PoolHygieneTest*>(context);
            std::lock_guard<std::mutex> guard(self->linesLock_);
            self->lines_.emplace_back(line);
        };
        settings->traceContext = this;
    }

    // After the executive is gone: whatever pool block survived it, and every trace line of
    // the whole test, including those of the shutdown.
    void TearDown() override
    {
        VeldraTest::TearDown();
        std::vector<PoolHit> left = ScanPool(scanner_);
        EXPECT_TRUE(left.empty()) << "after shutdown:\n" << Describe(left);
        ExpectCleanTraces();
    }

    void ExpectCleanTraces()
    {
        std::vector<std::string> taken = KsTakeTraceLines();
        std::lock_guard<std::mutex> guard(linesLock_);
        lines_.insert(lines_.end(), taken.begin(), taken.end());
        ASSERT_FALSE(lines_.empty()) << "the drivers trace every key request: no line seen means no line scanned";
        for (const std::string& line : lines_) {
            std::vector<Hit> hits = scanner_.Scan(line);
            EXPECT_TRUE(hits.empty()) << hygiene::Describe(hits, "trace \"" + line + "\"");
        }
    }

    NTSTATUS FreeKey(uint32_t handle)
    {
        korrin::KeyHandleRequest r{};
        std::memcpy(r.Header.Signature, korrin::kRequestSignature, 8);
        r.KeyHandle = handle;
        ULONG returned = 0;
        return UcDeviceIoControl(app_, korrin_, korrin::kIoctlFreeKey, &r, sizeof r, &r, sizeof r, &returned);
    }

    // Writes a few sectors at two places and reads them back through the disk.
    void DiskTraffic(char16_t letter, uint32_t seed)
    {
        UcHandle disk = OpenDisk(letter);
        ASSERT_NE(disk, 0u);
        for (int64_t offset : {int64_t(0), int64_t(8192)}) {
            Bytes data = RandomBytes(4096, seed + static_cast<uint32_t>(offset));
            ASSERT_EQ(WriteDisk(disk, data, offset).status, STATUS_SUCCESS);
            Bytes back(data.size());
            ASSERT_EQ(ReadDisk(disk, &back, offset).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
        }
        EXPECT_EQ(UcClose(app_, disk), STATUS_SUCCESS);
    }

    SecretScanner scanner_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

constexpr int64_t kImageBytes = 512 + 64 * 1024;

// Every cipher at once: keys, disks on them, I/O, then the disks deleted and the keys freed.
// While a key lives its whitening block and its session's form are in the pool (the scan sees
// them); afterwards no window of any of them is anywhere.
TEST_F(PoolHygieneTest, FreedKeysLeaveNothingInThePoolOrTheTraces)
{
    struct Live {
        const CipherCase* cipher;
        uint32_t handle;
        char16_t letter;
    };
    std::vector<Live> keys;
    char16_t letter = u'E';
    for (const CipherCase& c : kCiphers) {
        KeyMaterial m = MaterialFor(c, 0);
        AddSecrets(&scanner_, c.name, m);
        uint32_t handle = CreateKey(m);
        ASSERT_NE(handle, 0u) << c.name;
        std::string image = MakeImage(kImageBytes, (std::string(c.name) + ".img").c_str());
        ASSERT_EQ(CreateDisk(letter, image, kImageBytes, handle), STATUS_SUCCESS) << c.name;
        keys.push_back({&c, handle, letter++});
    }
    for (const Live& k : keys)
        DiskTraffic(k.letter, static_cast<uint32_t>(k.cipher->algorithm) * 7919u);

    std::vector<PoolHit> live = ScanPool(scanner_);
    for (const Live& k : keys) {
        std::string name = k.cipher->name;
        EXPECT_TRUE(Holds(live, name + " whitening")) << name << ": the scan does not see the whitening block";
        EXPECT_TRUE(Holds(live, name + " " + k.cipher->liveForm))
            << name << ": the scan does not see the session's " << k.cipher->liveForm;
    }

    for (const Live& k : keys) {
        EXPECT_EQ(Remove(k.letter), STATUS_SUCCESS);
        EXPECT_EQ(Delete(k.letter), STATUS_SUCCESS);
        EXPECT_EQ(FreeKey(k.handle), STATUS_SUCCESS);
    }
    std::vector<PoolHit> left = ScanPool(scanner_);
    EXPECT_TRUE(left.empty()) << Describe(left);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    ExpectCleanTraces();
}

// A key freed while a disk still uses it: the disk's later requests fail, and when the disk
// goes, nothing of the key is left.
TEST_F(PoolHygieneTest, KeyFreedUnderItsDiskLeavesNothing)
{
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        KeyMaterial m = MaterialFor(c, 1);
        AddSecrets(&scanner_, c.name, m);
        uint32_t handle = CreateKey(m);
        std::string image = MakeImage(kImageBytes, (std::string(c.name) + "-freed.img").c_str());
        ASSERT_EQ(CreateDisk(u'F', image, kImageBytes, handle), STATUS_SUCCESS);
        DiskTraffic(u'F', 17);
        ASSERT_EQ(FreeKey(handle), STATUS_SUCCESS);
        UcHandle disk = OpenDisk(u'F');
        Bytes data(4096, 0x5A);
        EXPECT_NE(WriteDisk(disk, data, 0).status, STATUS_SUCCESS) << "the disk still encrypts with a freed key";
        UcClose(app_, disk);
        EXPECT_EQ(Remove(u'F'), STATUS_SUCCESS);
        EXPECT_EQ(Delete(u'F'), STATUS_SUCCESS);
        std::vector<PoolHit> left = ScanPool(scanner_);
        EXPECT_TRUE(left.empty()) << Describe(left);
    }
    ExpectCleanTraces();
}

// Create-key whose last allocation (the list node, after the session is made) fails: the
// abandoned whitening block and session are wiped like a freed key's.
TEST_F(PoolHygieneTest, AbandonedKeysLeaveNothing)
{
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        KeyMaterial m = MaterialFor(c, 2);
        AddSecrets(&scanner_, c.name, m);
        korrin::CreateKeyRequest record = m.Record();
        KsInjectFault(KsFaultPool, 2, PoolTag("Ddk "), 0, false);
        ULONG returned = 0;
        ASSERT_EQ(UcDeviceIoControl(app_, korrin_, korrin::kIoctlCreateKey, &record, sizeof record, &record,
                                    sizeof record, &returned),
                  STATUS_SUCCESS);
        KsClearFaults();
        ASSERT_EQ(record.Header.ErrorCode, korrin::kErrorKeyNotCreated) << "the fault did not hit create-key";
        ASSERT_EQ(record.KeyHandle, 0u);
        std::vector<PoolHit> left = ScanPool(scanner_);
        EXPECT_TRUE(left.empty()) << Describe(left);
        EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    }
    ExpectCleanTraces();
}

}  // namespace
