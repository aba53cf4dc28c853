// Key creation, handles, the zeroed key byte, failure paths and reclaiming removed keys.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "korrin_client.h"

namespace {

// Counts live pool blocks whose bytes contain the needle.
size_t BlocksHolding(const std::vector<uint8_t>& needle)
{
    struct Search {
        const std::vector<uint8_t>* needle;
        size_t found;
    } search{&needle, 0};
    KsForEachPoolBlock(
        [](void* context, ULONG, const void* block, SIZE_T size) {
            auto* s = static_cast<Search*>(context);
            auto* bytes = static_cast<const uint8_t*>(block);
            if (size >= s->needle->size() &&
                std::search(bytes, bytes + size, s->needle->begin(), s->needle->end()) != bytes + size)
                s->found++;
        },
        &search);
    return search.found;
}

TEST_F(KorrinTest, IdenticalRecordsGiveDistinctHandlesThatAreNeverReused)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        uint32_t kh = CreateKey(korrin::kPassThrough, Pattern<64>(7), Pattern<512>(8));
        ASSERT_NE(kh, 0u);
        EXPECT_TRUE(seen.insert(kh).second) << "handle issued twice";
        korrin::KeyHandleRequest reply;
        if (i % 2 == 0) {
            EXPECT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
        }
    }
    // Neighbouring handles are not valid keys: handles are not a counter.
    uint32_t kh = CreateKey(korrin::kPassThrough, Pattern<64>(7), Pattern<512>(8));
    korrin::KeyHandleRequest reply;
    EXPECT_EQ(KeyRequest(korrin::kIoctlTestKey, kh + 1, &reply).status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(KorrinTest, KeyLengthZeroesOneByteOfTheRecord)
{
    // KeyLength 10: keys that differ only in byte 10 make sessions that transform alike.
    auto key = Pattern<64>(9);
    auto other = key;
    other[10] ^= 0xFF;
    auto whitening = Pattern<512>(10);
    uint32_t a = CreateKey(korrin::kXor, key, whitening, 10);
    EXPECT_THAT(Traces()[0], CreateKeyStartTrace(korrin::kXor, 80));
    uint32_t b = CreateKey(korrin::kXor, other, whitening, 10);
    std::vector<uint8_t> x(512, 0x33), y(512, 0x33);
    ASSERT_EQ(Encrypt(a, x).status, STATUS_SUCCESS);
    ASSERT_EQ(Encrypt(b, y).status, STATUS_SUCCESS);
    EXPECT_EQ(x, y);

    // KeyLength 64 and 200 clear whitening bytes 0 and 136; pass-through of zeros shows W.
    for (uint32_t keyLength : {64u, 200u}) {
        SCOPED_TRACE(keyLength);
        auto w = Pattern<512>(11);
        w[keyLength - 64] = 0x77;
        auto record = CreateRecord(korrin::kPassThrough, Pattern<64>(12), w, keyLength);
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        EXPECT_EQ(record.Whitening[keyLength - 64], 0) << "the caller's buffer shows the change";
        std::vector<uint8_t> zeros(512, 0);
        ASSERT_EQ(Encrypt(record.KeyHandle, zeros).status, STATUS_SUCCESS);
        auto expected = std::vector<uint8_t>(w.begin(), w.end());
        expected[keyLength - 64] = 0;
        EXPECT_EQ(zeros, expected);
    }
}

// From 576 on the zero byte would fall into Algorithm: refused, and Algorithm is untouched.
TEST_F(KorrinTest, KeyLengthsReachingTheAlgorithmAreRefused)
{
    for (uint32_t keyLength : {576u, 579u, 580u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(keyLength);
        auto record = CreateRecord(korrin::kAes, Pattern<64>(13), Pattern<512>(14), keyLength);
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        EXPECT_EQ(record.Header.ErrorCode, 1);
        EXPECT_EQ(record.KeyHandle, 0u);
        EXPECT_EQ(record.Algorithm, korrin::kAes);
    }
    // 575 still works as written: the last whitening byte is cleared.
    auto record = CreateRecord(korrin::kXor, Pattern<64>(13), Pattern<512>(14), 575);
    record.Whitening[511] = 0x99;
    ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
    EXPECT_EQ(record.Header.ErrorCode, 0);
    EXPECT_EQ(record.Whitening[511], 0);
}

// Every allocation of create-key can fail; each failure reports ErrorCode 1 and leaves
// nothing allocated behind.
TEST_F(KorrinTest, CreateKeyFailuresReleaseEverything)
{
    struct Case {
        const char* tag;
        uint32_t nth;
        bool addToListTrace;
    } cases[] = {
        {"EFS2", 1, false},  // entry
        {"EFS2", 2, false},  // module table
        {"Ddk ", 1, false},  // whitening block
        {"EFS2", 3, false},  // XOR session record
        {"EFS2", 4, false},  // XOR key copy
        {"Ddk ", 2, true},   // list node
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " #" + std::to_string(c.nth));
        KsInjectFault(KsFaultPool, c.nth, PoolTag(*reinterpret_cast<const char(*)[5]>(c.tag)), 0, false);
        auto record = CreateRecord(korrin::kXor, Pattern<64>(15), Pattern<512>(16));
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        KsClearFaults();
        EXPECT_EQ(record.Header.ErrorCode, 1);
        EXPECT_EQ(record.KeyHandle, 0u);
        auto lines = Traces();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "AddToList: not enough memory"), c.addToListTrace ? 1 : 0);
        EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
        EXPECT_EQ(KsQueryPoolTag(PoolTag("Ddk ")).blocks, 0u);
    }
}

TEST_F(KorrinTest, FreedKeysLeaveNothingInThePools)
{
    auto key = Pattern<64>(17);
    auto whitening = Pattern<512>(18);
    uint32_t kh = CreateKey(korrin::kXor, key, whitening);
    std::vector<uint8_t> keyBytes(key.begin() + 17, key.end());
    std::vector<uint8_t> whiteBytes(whitening.begin(), whitening.begin() + 64);
    EXPECT_GT(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    EXPECT_GE(BlocksHolding(keyBytes), 1u);
    EXPECT_GE(BlocksHolding(whiteBytes), 1u);
    korrin::KeyHandleRequest reply;
    ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Ddk ")).blocks, 0u);
    EXPECT_EQ(BlocksHolding(keyBytes), 0u);
    EXPECT_EQ(BlocksHolding(whiteBytes), 0u);
}

// Sends one transform request on the client's own handle.
NTSTATUS SendTransform(UserClient c, UcHandle h, ULONG code, uint32_t kh, std::vector<uint8_t>& data)
{
    korrin::TransformRequest request{};
    std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
    request.KeyHandle = kh;
    request.Length = static_cast<uint32_t>(data.size());
    ULONG ret;
    return UcDeviceIoControl(c, h, code, &request, sizeof request, data.data(), static_cast<ULONG>(data.size()), &ret);
}

const int32_t kEveryCipher[] = {korrin::kPassThrough, korrin::kRc4,       korrin::kAes, korrin::kTwofish,
                                korrin::kBlowfish,    korrin::kTripleDes, korrin::kXor};

// Many threads transform with two keys while others free one of them: every transform either
// gives the right answer or fails cleanly, and nothing of the freed key stays. For every cipher,
// since requests for one key now call its session without the key's lock.
TEST_F(KorrinTest, FreeKeyRacingTransformsIsSafe)
{
    for (int32_t algorithm : kEveryCipher) {
        SCOPED_TRACE(algorithm);
        auto keepKey = Pattern<64>(19);
        auto keepWhite = Pattern<512>(20);
        for (int round = 0; round < (algorithm == korrin::kXor ? 20 : 6); ++round) {
            uint32_t keep = CreateKey(algorithm, keepKey, keepWhite);
            uint32_t doomed = CreateKey(algorithm, Pattern<64>(21), Pattern<512>(22));
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 6; ++t) {
                threads.emplace_back([&, t] {
                    UserClient c = Connect("worker");
                    UcHandle h;
                    ASSERT_EQ(UcOpen(c, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
                    for (int i = 0; i < 30; ++i) {
                        uint32_t kh = (i + t) % 2 ? keep : doomed;
                        std::vector<uint8_t> data(1024, static_cast<uint8_t>(i));
                        NTSTATUS e = SendTransform(c, h, korrin::kIoctlEncrypt, kh, data);
                        if (e != STATUS_SUCCESS) {
                            if (kh == keep || e != STATUS_INSUFFICIENT_RESOURCES)
                                wrong++;
                            continue;
                        }
                        NTSTATUS d = SendTransform(c, h, korrin::kIoctlDecrypt, kh, data);
                        if (d == STATUS_SUCCESS && data != std::vector<uint8_t>(1024, static_cast<uint8_t>(i)))
                            wrong++;
                        if (d != STATUS_SUCCESS && kh == keep)
                            wrong++;
                    }
                    UcClose(c, h);
                    Disconnect(c);
                });
            }
            korrin::KeyHandleRequest reply;
            EXPECT_EQ(KeyRequest(korrin::kIoctlFreeKey, doomed, &reply).status, STATUS_SUCCESS);
            for (auto& t : threads)
                t.join();
            EXPECT_EQ(wrong.load(), 0);
            ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, keep, &reply).status, STATUS_SUCCESS);
            EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
            EXPECT_EQ(KsQueryPoolTag(PoolTag("Ddk ")).blocks, 0u);
            Traces();
        }
    }
}

// Several threads encrypting and decrypting with one key, for every cipher, give exactly the
// bytes that one thread gets: the sessions are called in parallel and none keeps state from a
// call (a module that did would mix up the data of overlapping calls).
TEST_F(KorrinTest, ParallelRequestsForOneKeyGiveTheBytesOfOneThread)
{
    const uint32_t lengths[] = {512, 1000, 4096, 24, 131072};
    constexpr int kThreads = 6;
    for (int32_t algorithm : kEveryCipher) {
        SCOPED_TRACE(algorithm);
        uint32_t kh = CreateKey(algorithm, Pattern<64>(31), Pattern<512>(32));
        std::vector<std::vector<uint8_t>> plain, expected;
        for (uint32_t n : lengths) {
            std::vector<uint8_t> p(n);
            for (uint32_t i = 0; i < n; ++i)
                p[i] = static_cast<uint8_t>(i * 7 + n);
            std::vector<uint8_t> c = p;
            ASSERT_EQ(Encrypt(kh, c).status, STATUS_SUCCESS);
            plain.push_back(p);
            expected.push_back(c);
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                UserClient c = Connect("worker");
                UcHandle h;
                ASSERT_EQ(UcOpen(c, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
                for (int i = 0; i < 40; ++i) {
                    size_t which = static_cast<size_t>(i + t) % plain.size();
                    std::vector<uint8_t> data = plain[which];
                    if (SendTransform(c, h, korrin::kIoctlEncrypt, kh, data) != STATUS_SUCCESS ||
                        data != expected[which])
                        wrong++;
                    if (SendTransform(c, h, korrin::kIoctlDecrypt, kh, data) != STATUS_SUCCESS || data != plain[which])
                        wrong++;
                }
                UcClose(c, h);
                Disconnect(c);
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
        korrin::KeyHandleRequest reply;
        ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
        Traces();
    }
}

}  // namespace

namespace {

// Every allocation that create-key makes, for every cipher, fails in turn: the key is not
// created, nothing stays allocated, and the next create works.
TEST_F(KorrinTest, EveryAllocationOfCreateKeyCanFail)
{
    for (int32_t algorithm : {0, 1, 2, 3, 4, 6, 7}) {
        SCOPED_TRACE(algorithm);
        bool created = false;
        for (uint32_t nth = 1; nth < 64 && !created; ++nth) {
            KsInjectFault(KsFaultPool, nth, 0, 0, false);
            auto record = CreateRecord(algorithm, Pattern<64>(60), Pattern<512>(61));
            ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
            KsClearFaults();
            if (record.Header.ErrorCode == 0) {
                created = true;  // nth is beyond the allocations create-key makes
                korrin::KeyHandleRequest reply;
                ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, record.KeyHandle, &reply).status, STATUS_SUCCESS);
            } else {
                EXPECT_EQ(record.KeyHandle, 0u);
            }
            ASSERT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u) << "allocation " << nth;
            ASSERT_EQ(KsQueryPoolTag(PoolTag("Ddk ")).blocks, 0u) << "allocation " << nth;
        }
        EXPECT_TRUE(created);
        Traces();
    }
}

}  // namespace

namespace {

// Under a pool fault a Triple DES transform, whose key schedules need temporary memory, does
// nothing and the request fails; a Blowfish transform needs no memory and succeeds. Either way
// the key works as before once memory is back.
TEST_F(KorrinTest, TransformUnderAPoolFaultFailsOnlyWhereItNeedsMemory)
{
    const struct {
        int32_t algorithm;
        NTSTATUS underFault;
    } cases[] = {{korrin::kBlowfish, STATUS_SUCCESS}, {korrin::kTripleDes, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto& c : cases) {
        const int32_t algorithm = c.algorithm;
        SCOPED_TRACE(algorithm);
        uint32_t kh = CreateKey(algorithm, Pattern<64>(62), Pattern<512>(63));
        std::vector<uint8_t> expected(512, 0x42), data(512, 0x42);
        KsInjectFault(KsFaultPool, 1, PoolTag("EFS2"), 0, false);
        EXPECT_EQ(Encrypt(kh, data).status, c.underFault);
        KsClearFaults();
        ASSERT_EQ(Encrypt(kh, expected).status, STATUS_SUCCESS);
        if (c.underFault == STATUS_SUCCESS) {
            EXPECT_EQ(data, expected);
        }
        data.assign(512, 0x42);
        ASSERT_EQ(Encrypt(kh, data).status, STATUS_SUCCESS);
        EXPECT_EQ(data, expected);
        EXPECT_NE(data, std::vector<uint8_t>(512, 0x42));
        korrin::KeyHandleRequest reply;
        ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
        EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    }
}

}  // namespace

// The protocol header's table of algorithms is what create-key takes: every number in it gives
// a key, and the numbers around and between them are refused.
TEST_F(KorrinTest, CreateKeyTakesExactlyTheAlgorithmsOfTheProtocolTable)
{
    for (int32_t algorithm = -1; algorithm <= 40; ++algorithm) {
        SCOPED_TRACE("algorithm " + std::to_string(algorithm));
        const uint32_t keyLength = korrin::IsTweakedAlgorithm(algorithm) ? korrin::kTweakedKeyLength : 16;
        auto record = CreateRecord(algorithm, Pattern<64>(31), Pattern<512>(32), keyLength);
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        if (korrin::IsKnownAlgorithm(algorithm)) {
            EXPECT_NE(record.KeyHandle, 0u);
            korrin::KeyHandleRequest reply;
            EXPECT_EQ(KeyRequest(korrin::kIoctlFreeKey, record.KeyHandle, &reply).status, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(record.Header.ErrorCode, 1);
            EXPECT_EQ(record.KeyHandle, 0u);
        }
    }
}
