// Sealed disks: every sector stored as XTS ciphertext with a keyed tag over its number, the
// write's counter and the ciphertext, two tag slots per sector in the tag area, for both tag
// kinds. The stored form is decoded here from the layout alone, with OpenSSL's XTS and AES and
// libsodium's BLAKE2b, key derivation and Poly1305; a sector
// whose data, tag or counter was changed, or that was moved, fails with the integrity status and
// returns nothing; a write whose sector never reached the image leaves the old one readable.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "method_fixture.h"
#include "tag_cache.h"
#include "xts_reference.h"

namespace {

constexpr uint64_t kSectors = 2048;  // 1 MiB of volume: 25 tag blocks
constexpr int64_t kVolumeBytes = kSectors * 512;
const uint32_t kDataOffset = static_cast<uint32_t>(veldra::SealedDataOffset(kSectors));

struct StoredSector {
    Bytes data;
    korrin::SectorSlots slots;
};

int64_t SlotsAt(uint64_t sector)
{
    return veldra::kTagAreaOffset +
           static_cast<int64_t>(sector / veldra::kSectorsPerTagBlock) * veldra::kTagBlockBytes +
           static_cast<int64_t>(sector % veldra::kSectorsPerTagBlock) * veldra::kSlotPairBytes;
}

// One block of AES-256 from OpenSSL.
std::array<uint8_t, 16> OpenSslAes256Block(const uint8_t key[32], const uint8_t block[16])
{
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The tag of the layout for the algorithm's tag kind, from libsodium and OpenSSL.
std::array<uint8_t, 16> ReferenceTag(int32_t algorithm, const uint8_t* macKey, uint64_t sector, uint64_t counter,
                                     const uint8_t* cipher)
{
    Bytes message(16 + 512);
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<uint8_t>(sector >> (8 * i));
        message[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
    std::memcpy(message.data() + 16, cipher, 512);
    std::array<uint8_t, 16> tag{};
    if (algorithm == korrin::kAesXtsSealed) {
        crypto_generichash(tag.data(), tag.size(), message.data(), message.size(), macKey, 32);
        return tag;
    }
    uint8_t polyKey[32], aesKey[32], hash[16];
    crypto_kdf_derive_from_key(polyKey, sizeof polyKey, 1, "VeldraTg", macKey);
    crypto_kdf_derive_from_key(aesKey, sizeof aesKey, 2, "VeldraTg", macKey);
    crypto_onetimeauth_poly1305(hash, message.data(), message.size(), polyKey);
    return OpenSslAes256Block(aesKey, hash);
}

const char* AlgorithmName(int32_t algorithm) { return algorithm == korrin::kAesXtsSealed ? "Blake2b" : "PolyAes"; }
const char* MethodTestName(Method method) { return method == Method::ByHandle ? "ByHandle" : "Direct"; }

class SealedDiskTest : public MethodTest {
protected:
    void SetUpDisk(Method method, int32_t algorithm)
    {
        algorithm_ = algorithm;
        material_ = Material(algorithm, 41);
        material_.keyLength = korrin::kTweakedKeyLength + 1;
        kh_ = CreateKey(material_);
        disk_.letter = u'S';
        disk_.image = TempDir() + "/sealed.img";
        int fd = open(disk_.image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, method == Method::ByHandle ? 0666 : 0600), 0);
        ASSERT_EQ(ftruncate(fd, dataOffset_ + static_cast<int64_t>(sectors_ * 512)), 0);
        close(fd);
        method_ = method;
        Attach();
    }

    NTSTATUS CreateSealed(char16_t letter, const std::string& image, int64_t size, uint32_t options, uint32_t offset)
    {
        auto r = Request(letter, DosPath(image), size, kh_);
        uint8_t record[veldra::kCreateRequestWithLayoutBytes];
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        std::memcpy(record + veldra::kCreateRequestWithOptionsBytes, &offset, sizeof offset);
        return Control(veldra::kIoctlCreate, record, sizeof record, 0).status;
    }

    // A disk over the image with a cache and knowledge of its own.
    void Attach()
    {
        ASSERT_EQ(CreateSealed(disk_.letter, disk_.image, dataOffset_ + static_cast<int64_t>(sectors_ * 512),
                               veldra::kCreateOptionFullSectorNumbers | veldra::kCreateOptionIntegrity, dataOffset_),
                  STATUS_SUCCESS);
        OpenAndExpectMethod(method_, &disk_);
        Traces();
    }

    void Detach()
    {
        ASSERT_EQ(UcClose(app_, disk_.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(disk_.letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(disk_.letter), STATUS_SUCCESS);
        Traces();
    }

    StoredSector Stored(uint64_t sector)
    {
        StoredSector s{Bytes(512), {}};
        int fd = open(disk_.image.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, s.data.data(), 512, dataOffset_ + static_cast<int64_t>(sector) * 512), 512);
        EXPECT_EQ(pread(fd, &s.slots, sizeof s.slots, SlotsAt(sector)), static_cast<ssize_t>(sizeof s.slots));
        close(fd);
        return s;
    }

    void Store(uint64_t sector, const StoredSector& s)
    {
        int fd = open(disk_.image.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, s.data.data(), 512, dataOffset_ + static_cast<int64_t>(sector) * 512), 512);
        EXPECT_EQ(pwrite(fd, &s.slots, sizeof s.slots, SlotsAt(sector)), static_cast<ssize_t>(sizeof s.slots));
        close(fd);
    }

    // The open mark in tag block 0.
    uint64_t OpenMark()
    {
        uint64_t mark = ~0ull;
        int fd = open(disk_.image.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &mark, sizeof mark, veldra::kTagAreaOffset + veldra::kTagBlockBytes - 16), 8);
        close(fd);
        return mark;
    }

    void SetOpenMark(uint64_t mark)
    {
        int fd = open(disk_.image.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, &mark, sizeof mark, veldra::kTagAreaOffset + veldra::kTagBlockBytes - 16), 8);
        close(fd);
    }

    const uint8_t* MacKey() const { return material_.whitening.data() + korrin::kMacKeyOffset; }

    // What the layout says sector `sector` holds, decoded without the driver; empty when
    // neither slot verifies.
    Bytes Decode(uint64_t sector)
    {
        StoredSector s = Stored(sector);
        const auto& a = s.slots.Slot[0];
        const auto& b = s.slots.Slot[1];
        for (const korrin::SectorSeal* slot : {b.Counter > a.Counter ? &b : &a, b.Counter > a.Counter ? &a : &b}) {
            if (slot->Counter == 0)
                continue;
            auto tag = ReferenceTag(algorithm_, MacKey(), sector, slot->Counter, s.data.data());
            if (std::equal(tag.begin(), tag.end(), slot->Tag))
                return OpenSslXtsSectors(material_.key.data(), sector, s.data, false);
        }
        return {};
    }

    // Written and flushed: the disk holds written sectors until a flush writes them back.
    Bytes Written(uint64_t firstSector, uint64_t sectors, uint32_t seed)
    {
        Bytes data = RandomBytes(sectors * 512, seed);
        EXPECT_EQ(WriteDisk(disk_.handle, data, static_cast<int64_t>(firstSector * 512)).status, STATUS_SUCCESS);
        EXPECT_EQ(UcFlush(app_, disk_.handle), STATUS_SUCCESS);
        return data;
    }

    // The volume's size, and where it starts in the image.
    void SetVolumeSectors(uint64_t sectors)
    {
        sectors_ = sectors;
        dataOffset_ = static_cast<uint32_t>(veldra::SealedDataOffset(sectors));
    }

    Method method_ = Method::ByHandle;
    int32_t algorithm_ = 0;
    uint64_t sectors_ = kSectors;
    uint32_t dataOffset_ = kDataOffset;
    TestDisk disk_;
};

// Each tag kind's algorithm with each I/O method.
class SealedLayoutTest : public SealedDiskTest, public ::testing::WithParamInterface<std::tuple<int32_t, Method>> {
protected:
    void SetUpDisk() { SealedDiskTest::SetUpDisk(std::get<1>(GetParam()), std::get<0>(GetParam())); }
};

TEST_P(SealedLayoutTest, TheStoredFormDecodesFromTheLayoutAlone)
{
    SetUpDisk();
    const Bytes whole = Written(0, kSectors, 1);
    // Rewritten sectors across a tag block's end: the newer slot alternates.
    const Bytes again = Written(80, 10, 2);
    for (uint64_t sector : {0ul, 1ul, 84ul, 85ul, 86ul, 89ul, 90ul, kSectors - 1}) {
        SCOPED_TRACE(sector);
        const bool rewritten = sector >= 80 && sector < 90;
        const Bytes expected = rewritten ? Slice(again, (sector - 80) * 512, 512) : Slice(whole, sector * 512, 512);
        EXPECT_EQ(Decode(sector), expected);
        StoredSector s = Stored(sector);
        // One write puts counter 1 in one slot; a second puts 2 in the other.
        std::array<uint64_t, 2> counters{s.slots.Slot[0].Counter, s.slots.Slot[1].Counter};
        std::sort(counters.begin(), counters.end());
        EXPECT_EQ(counters, (rewritten ? std::array<uint64_t, 2>{1, 2} : std::array<uint64_t, 2>{0, 1}));
        Bytes back(512);
        ASSERT_EQ(ReadDisk(disk_.handle, &back, static_cast<int64_t>(sector * 512)).status, STATUS_SUCCESS);
        EXPECT_EQ(back, expected);
    }
    // Equal sectors at two places store unequal ciphertext and unequal tags.
    const Bytes same = RandomBytes(512, 9);
    ASSERT_EQ(WriteDisk(disk_.handle, same, 512 * 300).status, STATUS_SUCCESS);
    ASSERT_EQ(WriteDisk(disk_.handle, same, 512 * 301).status, STATUS_SUCCESS);
    ASSERT_EQ(UcFlush(app_, disk_.handle), STATUS_SUCCESS);
    EXPECT_NE(Stored(300).data, Stored(301).data);
    // The last 16 bytes of a tag block are zero but for the open mark of block 0: 1 while a
    // disk that wrote holds the image, 0 once it closed it.
    int fd = open(disk_.image.c_str(), O_RDONLY);
    Bytes gap(16);
    ASSERT_EQ(pread(fd, gap.data(), 16, veldra::kTagAreaOffset + 2 * veldra::kTagBlockBytes - 16), 16);
    close(fd);
    EXPECT_EQ(gap, Bytes(16, 0));
    EXPECT_EQ(OpenMark(), 1u);
    Detach();
    EXPECT_EQ(OpenMark(), 0u);
}

TEST_P(SealedLayoutTest, TheCryptoServiceMovesASealedKeysSectorsOnlyWithTheirTags)
{
    SetUpDisk();
    korrin::TransformRequest request{};
    korrin::SignRequest(&request.Header);
    request.KeyHandle = kh_;
    request.Length = 512;
    Bytes sector = RandomBytes(512, 3);
    const Bytes before = sector;
    ULONG returned = 0;
    EXPECT_EQ(UcDeviceIoControl(app_, korrin_, korrin::kIoctlEncrypt, &request, sizeof request, sector.data(), 512,
                                &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sector, before);
}

TEST_P(SealedLayoutTest, AWriteWhoseSectorNeverArrivedLeavesTheOldOneReadable)
{
    SetUpDisk();
    const Bytes old = Written(40, 8, 11);
    std::vector<Bytes> stored;
    for (uint64_t s = 40; s < 48; ++s)
        stored.push_back(Stored(s).data);
    // Three writes in a row whose tags were made durable and whose sectors were lost, each
    // followed by a new mount and, with nothing read in between, the next write: from the
    // second on, the slot that matches is the older one, which the disk must not reuse.
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Written(40, 8, 20 + round);
        Detach();
        // The image as a power cut left it: the old sectors, and the open mark still set.
        for (uint64_t s = 40; s < 48; ++s) {
            StoredSector now = Stored(s);
            now.data = stored[s - 40];
            Store(s, now);
        }
        SetOpenMark(1);
        Attach();
    }
    Bytes back(8 * 512);
    ASSERT_EQ(ReadDisk(disk_.handle, &back, 40 * 512).status, STATUS_SUCCESS);
    EXPECT_EQ(back, old);
    // And a write after all that is read back as written.
    const Bytes fresh = Written(40, 8, 30);
    ASSERT_EQ(ReadDisk(disk_.handle, &back, 40 * 512).status, STATUS_SUCCESS);
    EXPECT_EQ(back, fresh);
}

// Far more written without a flush than the disk holds in memory (it writes back every 8 MiB),
// each sector rewritten many times across those write backs: every read sees the last write,
// and what the disk leaves in the image when it closes decodes to it.
TEST_P(SealedLayoutTest, WritesFarBeyondWhatTheDiskHoldsReadAsWrittenAndAreStoredAtClose)
{
    SetUpDisk();
    constexpr uint64_t kChunkSectors = 256;
    Bytes volume(kVolumeBytes);
    for (uint32_t pass = 0; pass < 24; ++pass) {
        SCOPED_TRACE(pass);
        // Chunks in an order that differs from pass to pass, a few sectors off the chunk grid.
        const uint64_t shift = pass % 5;
        for (uint64_t c = 0; c < kSectors / kChunkSectors; ++c) {
            const uint64_t first = ((c * 5 + pass) % (kSectors / kChunkSectors)) * kChunkSectors;
            const uint64_t start = first + shift < kSectors ? first + shift : first;
            const uint64_t sectors = std::min<uint64_t>(kChunkSectors, kSectors - start);
            Bytes data = RandomBytes(sectors * 512, pass * 1000 + static_cast<uint32_t>(c));
            ASSERT_EQ(WriteDisk(disk_.handle, data, static_cast<int64_t>(start * 512)).status, STATUS_SUCCESS);
            std::copy(data.begin(), data.end(), volume.begin() + static_cast<std::ptrdiff_t>(start * 512));
        }
        Bytes back(kVolumeBytes);
        ASSERT_EQ(ReadDisk(disk_.handle, &back, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(back, volume);
    }
    Detach();
    for (uint64_t sector = 0; sector < kSectors; sector += 37)
        EXPECT_EQ(Decode(sector), Slice(volume, sector * 512, 512)) << "sector " << sector;
    EXPECT_EQ(OpenMark(), 0u);
    Attach();
    Bytes back(kVolumeBytes);
    ASSERT_EQ(ReadDisk(disk_.handle, &back, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(back, volume);
}

// A volume with more tag blocks than the disk caches, so that blocks whose numbers differ by
// the cache's size take turns in one place: a changed block evicted before its write back, and
// read again while its sectors are still held, keeps every write (sparse image, a few sectors).
TEST_P(SealedLayoutTest, ChangedTagBlocksEvictedBeforeTheirWriteBackKeepEveryWrite)
{
    constexpr uint64_t kAlias = uint64_t{kMaxTagCacheBlocks} * veldra::kSectorsPerTagBlock;
    SetVolumeSectors(2 * kAlias + veldra::kSectorsPerTagBlock);
    SetUpDisk();
    const uint64_t places[] = {3, kAlias + 3, 2 * kAlias + 3, kAlias + 90};
    std::map<uint64_t, Bytes> last;
    for (uint32_t round = 0; round < 4; ++round)
        for (uint64_t sector : places) {
            Bytes data = RandomBytes(2 * 512, round * 10 + static_cast<uint32_t>(sector % 97));
            ASSERT_EQ(WriteDisk(disk_.handle, data, static_cast<int64_t>(sector * 512)).status, STATUS_SUCCESS);
            last[sector] = data;
            for (const auto& [at, expected] : last) {
                Bytes back(expected.size());
                ASSERT_EQ(ReadDisk(disk_.handle, &back, static_cast<int64_t>(at * 512)).status, STATUS_SUCCESS);
                ASSERT_EQ(back, expected) << "sector " << at << " after round " << round;
            }
        }
    Detach();
    for (const auto& [at, expected] : last) {
        EXPECT_EQ(Decode(at), Slice(expected, 0, 512)) << "sector " << at;
        EXPECT_EQ(Decode(at + 1), Slice(expected, 512, 512)) << "sector " << at + 1;
    }
}

// The tag area is sized for the sectors a sealed disk was made with, and a trimmed sector would
// leave its tags without their ciphertext: a sealed disk neither grows nor takes trims.
TEST_P(SealedLayoutTest, ASealedDiskNeitherGrowsNorTakesTrims)
{
    SetUpDisk();
    auto grow = Request(disk_.letter, u"", kDataOffset + kVolumeBytes + 4096);
    EXPECT_EQ(Control(veldra::kIoctlSetSize, &grow, veldra::kLetterRequestBytes, 0).status, STATUS_INVALID_PARAMETER);
    Bytes data = Written(0, 8, 7);
    Detach();
    EXPECT_EQ(CreateSealed(disk_.letter, disk_.image, kDataOffset + kVolumeBytes,
                           veldra::kCreateOptionFullSectorNumbers | veldra::kCreateOptionIntegrity |
                               veldra::kCreateOptionAllowDiscards,
                           kDataOffset),
              STATUS_INVALID_PARAMETER);
    Attach();
    Bytes back(data.size());
    ASSERT_EQ(ReadDisk(disk_.handle, &back, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(TagKindsAndMethods, SealedLayoutTest,
                         ::testing::Combine(::testing::Values(korrin::kAesXtsSealed, korrin::kAesXtsPolySealed),
                                            ::testing::Values(Method::ByHandle, Method::Direct)),
                         [](const auto& info) {
                             return std::string(AlgorithmName(std::get<0>(info.param))) + "_" +
                                    MethodTestName(std::get<1>(info.param));
                         });

// A change made to the image without the key, with the sector it should make fail.
struct Tamper {
    const char* name;
    uint64_t failing;
    std::function<void(std::function<StoredSector(uint64_t)>, std::function<void(uint64_t, const StoredSector&)>)>
        apply;
};

void PrintTo(const Tamper& t, std::ostream* out) { *out << t.name; }

korrin::SectorSeal& Newer(StoredSector& s)
{
    return s.slots.Slot[s.slots.Slot[1].Counter > s.slots.Slot[0].Counter ? 1 : 0];
}

const Tamper kTampers[] = {
    {"DataByte", 5,
     [](auto get, auto put) {
         StoredSector s = get(5);
         s.data[100] ^= 0x01;
         put(5, s);
     }},
    {"Tag", 5,
     [](auto get, auto put) {
         StoredSector s = get(5);
         Newer(s).Tag[0] ^= 0x80;
         put(5, s);
     }},
    {"Counter", 5,
     [](auto get, auto put) {
         StoredSector s = get(5);
         Newer(s).Counter += 1;
         put(5, s);
     }},
    {"BothSlotsZeroed", 5,
     [](auto get, auto put) {
         StoredSector s = get(5);
         s.slots = {};
         put(5, s);
     }},
    {"SwappedWithItsNeighbour", 5,
     [](auto get, auto put) {
         StoredSector a = get(5), b = get(6);
         put(5, b);
         put(6, a);
     }},
    {"CopiedFromAnotherPlace", 5, [](auto get, auto put) { put(5, get(900)); }},
    {"OnlyTheDataCopied", 5,
     [](auto get, auto put) {
         StoredSector s = get(5);
         s.data = get(7).data;
         put(5, s);
     }},
};

class SealedTamperTest : public SealedDiskTest,
                         public ::testing::WithParamInterface<std::tuple<Tamper, int32_t, Method>> {};

TEST_P(SealedTamperTest, TheChangedSectorFailsAndReturnsNothing)
{
    const auto& [tamper, algorithm, method] = GetParam();
    SetUpDisk(method, algorithm);
    // Two writes, so that both slots of every sector hold a tag of a real write.
    Written(0, 1024, 1);
    const Bytes data = Written(0, 1024, 2);
    Detach();
    tamper.apply([this](uint64_t s) { return Stored(s); }, [this](uint64_t s, const StoredSector& v) { Store(s, v); });
    Attach();
    const int64_t at = static_cast<int64_t>(tamper.failing * 512);
    Bytes one(512, 0xEE);
    EXPECT_EQ(ReadDisk(disk_.handle, &one, at).status, STATUS_DATA_CHECKSUM_ERROR);
    EXPECT_EQ(one, Bytes(512, 0xEE)) << "a failing read returned data";
    // A read that covers it fails whole; one beside it does not.
    Bytes range(16 * 512, 0xEE);
    EXPECT_EQ(ReadDisk(disk_.handle, &range, 0).status, STATUS_DATA_CHECKSUM_ERROR);
    EXPECT_EQ(range, Bytes(16 * 512, 0xEE));
    Bytes beside(512);
    ASSERT_EQ(ReadDisk(disk_.handle, &beside, 512 * 20).status, STATUS_SUCCESS);
    EXPECT_EQ(beside, Slice(data, 20 * 512, 512));
    // The driver names the sector.
    std::ostringstream text;
    text << "Veldra: sector " << tamper.failing << " of ";
    const std::string line = text.str();
    std::vector<std::string> traces = Traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [&](const std::string& t) { return t.find(line) == 0; }))
        << "no trace begins with '" << line << "'";
    // Writing the sector anew makes it readable again.
    const Bytes fresh = RandomBytes(512, 77);
    ASSERT_EQ(WriteDisk(disk_.handle, fresh, at).status, STATUS_SUCCESS);
    ASSERT_EQ(ReadDisk(disk_.handle, &one, at).status, STATUS_SUCCESS);
    EXPECT_EQ(one, fresh);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedTamperTest,
                         ::testing::Combine(::testing::ValuesIn(kTampers),
                                            ::testing::Values(korrin::kAesXtsSealed, korrin::kAesXtsPolySealed),
                                            ::testing::Values(Method::ByHandle, Method::Direct)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             name.append(MethodTestName(std::get<2>(info.param)));
                             name.append("_").append(AlgorithmName(std::get<1>(info.param)));
                             return name;
                         });

}  // namespace
