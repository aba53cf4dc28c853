// The version-2 header: slots of both kinds sealing one master secret, the MAC over the clear
// fields, the cost cap checked before any derivation, upgrade from version 1 and the
// re-encryption header.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image_format/image_header.h"

namespace {

using namespace veldractl;

const KdfParameters kFast = MinimumKdfParameters();

// The length leaves out the terminating zero, so Pass("third") stands for the same five bytes that
// UnlockHeader is given with a length of 5.
SlotSecret Pass(const char* text) { return {text, std::strlen(text), SlotKind::Passphrase}; }
SlotSecret Key(const char* text) { return {text, std::strlen(text), SlotKind::KeyFile}; }

// The master secret is kept beside the header because adding or removing a slot and setting the
// label all ask for it.
struct Made {
    uint8_t header[kHeaderSize];
    MasterSecret master;
};

// Makes a header with cipher 3 whose passphrase sits in slot 0; the other three slots are empty.
Made MakeV2(const char* passphrase = "first", const char* label = "label")
{
    Made m{};
    EXPECT_EQ(CreateImageHeader(Pass(passphrase), 3, kFast, label, m.header, &m.master), HeaderStatus::Ok);
    return m;
}

bool SameMaster(const MasterSecret& a, const MasterSecret& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lets a test leave out the results it does not need: the locals stand in for null pointers, so
// OpenMasterSecret gets a real place for both the master secret and the slot number. The default
// options apply the normal cost cap, try every slot and refuse a header under re-encryption.
HeaderStatus Open(const uint8_t* header, const SlotSecret& s, MasterSecret* out = nullptr, int* slot = nullptr,
                  OpenOptions options = OpenOptions{})
{
    MasterSecret scratch;
    int ignored;
    return OpenMasterSecret(header, s, options, out ? out : &scratch, slot ? slot : &ignored);
}

TEST(KeySlots, EverySlotOpensTheSameMasterAndOnlyWithASecretOfItsKind)
{
    Made m = MakeV2();
    uint8_t two[kHeaderSize], three[kHeaderSize];
    int used = -1;
    // A slot of -1 asks for the first free one. Slot 0 was filled at creation, so this lands in
    // slot 1.
    ASSERT_EQ(AddKeySlot(m.header, m.master, Key("key bytes"), kFast, -1, two, &used), HeaderStatus::Ok);
    EXPECT_EQ(used, 1);
    // The memory doubles along with the lanes because the minimum memory counts per lane.
    KdfParameters lanes{1, 2 * kFast.memLimitKiB, 2};
    // Naming slot 3 leaves slot 2 empty between used ones. Slots therefore need not be contiguous,
    // and a search must not stop at the first empty one.
    ASSERT_EQ(AddKeySlot(two, m.master, Pass("third"), lanes, 3, three, &used), HeaderStatus::Ok);
    EXPECT_EQ(used, 3);

    HeaderInfo info;
    ASSERT_EQ(ReadHeaderInfo(three, &info), HeaderStatus::Ok);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.algorithm, 3);
    EXPECT_STREQ(info.label, "label");
    EXPECT_EQ(info.usedSlots, 3);
    EXPECT_EQ(info.slots[1].kind, SlotKind::KeyFile);
    EXPECT_EQ(info.slots[2].kind, SlotKind::Empty);
    EXPECT_EQ(info.slots[3].kdf.parallelism, 2u);

    // The fourth and fifth cases hold the right bytes under the wrong kind: "key bytes" opens slot
    // 1 only as a key file and "first" opens slot 0 only as a passphrase. A refused secret leaves
    // no slot number to compare.
    struct Case {
        SlotSecret secret;
        HeaderStatus status;
        int slot;
    } cases[] = {
        {Pass("first"), HeaderStatus::Ok, 0},
        {Key("key bytes"), HeaderStatus::Ok, 1},
        {Pass("third"), HeaderStatus::Ok, 3},
        {Pass("key bytes"), HeaderStatus::WrongPassphrase, -1},
        {Key("first"), HeaderStatus::WrongPassphrase, -1},
        {Pass("fourth"), HeaderStatus::WrongPassphrase, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.secret.data));
        MasterSecret opened{};
        int slot = -1;
        EXPECT_EQ(Open(three, c.secret, &opened, &slot), c.status);
        if (c.status == HeaderStatus::Ok) {
            EXPECT_EQ(slot, c.slot);
            EXPECT_TRUE(SameMaster(opened, m.master));
        }
    }
    // Both versions give the volume the same secrets from one master.
    ImageSecrets a, b;
    // UnlockHeader goes from the passphrase straight to the volume's secrets, while
    // DeriveImageSecrets starts from the master secret. Both routes must end in the same bytes, or
    // data written through one could not be read through the other.
    ASSERT_EQ(UnlockHeader(three, "third", 5, &a), HeaderStatus::Ok);
    DeriveImageSecrets(m.master, &b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(KeySlots, SlotsFillUpAndAreRemovedOnlyWhereUsed)
{
    Made m = MakeV2();
    uint8_t header[kHeaderSize];
    std::memcpy(header, m.header, kHeaderSize);
    const char* secrets[] = {"b", "c", "d"};
    // Header is both input and output, so AddKeySlot has to work in place. The three secrets land
    // in slots 1, 2 and 3, which fills the header.
    for (const char* s : secrets)
        ASSERT_EQ(AddKeySlot(header, m.master, Pass(s), kFast, -1, header, nullptr), HeaderStatus::Ok);
    uint8_t out[kHeaderSize];
    // With all four slots used, asking for any free slot and asking for the occupied slot 2 both
    // give NoFreeSlot: a used slot is never overwritten. Slot 4 is outside 0 to 3 and gives
    // NoSuchSlot instead.
    EXPECT_EQ(AddKeySlot(header, m.master, Pass("e"), kFast, -1, out, nullptr), HeaderStatus::NoFreeSlot);
    EXPECT_EQ(AddKeySlot(header, m.master, Pass("e"), kFast, 2, out, nullptr), HeaderStatus::NoFreeSlot);
    EXPECT_EQ(AddKeySlot(header, m.master, Pass("e"), kFast, 4, out, nullptr), HeaderStatus::NoSuchSlot);
    // Removal also works in place. It empties slot 2 without moving slot 3 down, which is why "d"
    // still opens and a second removal of slot 2 finds nothing there.
    ASSERT_EQ(RemoveKeySlot(header, m.master, 2, header), HeaderStatus::Ok);
    EXPECT_EQ(Open(header, Pass("c")), HeaderStatus::WrongPassphrase);
    EXPECT_EQ(Open(header, Pass("d")), HeaderStatus::Ok);
    EXPECT_EQ(RemoveKeySlot(header, m.master, 2, out), HeaderStatus::NoSuchSlot);
    // A master secret that does not belong to the header changes nothing.
    MasterSecret stranger = m.master;
    // One flipped bit is enough: the header's MAC depends on the master secret, so a wrong one is
    // noticed before a slot or the label is changed.
    stranger.bytes[0] ^= 1;
    EXPECT_EQ(RemoveKeySlot(header, stranger, 0, out), HeaderStatus::Damaged);
    EXPECT_EQ(SetLabel(header, stranger, "x", out), HeaderStatus::Damaged);
    // The master secret is the right one here, so only the 49 characters can be the reason for the
    // refusal.
    EXPECT_EQ(SetLabel(header, m.master, std::string(49, 'x').c_str(), out), HeaderStatus::LabelTooLong);
}

TEST(KeySlots, EveryClearByteButThePartitionTypeIsAuthenticated)
{
    Made m = MakeV2();
    uint8_t header[kHeaderSize];
    ASSERT_EQ(AddKeySlot(m.header, m.master, Pass("second"), kFast, 1, header, nullptr), HeaderStatus::Ok);
    // Slots take 100 bytes each from offset 32, so slot 1 starts at 132 and byte 300 lies in the
    // empty slot 2, which spans 232 to 331. Damage to what the opening slot itself depends on
    // gives WrongPassphrase, because the slot no longer unseals. Damage elsewhere leaves that slot
    // working and is reported as Damaged.
    struct Case {
        const char* what;
        size_t offset;
        HeaderStatus status;
    } cases[] = {
        {"cipher", 10, HeaderStatus::Damaged},
        {"flags", 13, HeaderStatus::Damaged},
        {"image id, bound into each slot", 20, HeaderStatus::WrongPassphrase},
        {"own slot's salt", 32 + 12, HeaderStatus::WrongPassphrase},
        {"own sealed secret", 32 + 60, HeaderStatus::WrongPassphrase},
        {"other slot's salt", 132 + 14, HeaderStatus::Damaged},
        {"empty slot", 300, HeaderStatus::Damaged},
        {"label", 440, HeaderStatus::Damaged},
        {"reserved", 485, HeaderStatus::Damaged},
        {"mac", 500, HeaderStatus::Damaged},
        {"partition type", kPartitionTypeOffset, HeaderStatus::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t changed[kHeaderSize];
        std::memcpy(changed, header, kHeaderSize);
        // Flipping a bit changes the byte whatever it held, so random fields need no special case:
        // cipher 3 becomes 7 and a zero becomes 4.
        changed[c.offset] ^= 0x04;
        MasterSecret opened{};
        // "first" opens slot 0, which makes slot 0 the own slot of the table above and slot 1 the
        // other one.
        EXPECT_EQ(Open(changed, Pass("first"), &opened), c.status);
        if (c.status == HeaderStatus::Ok) {
            EXPECT_TRUE(SameMaster(opened, m.master));
        }
    }
}

TEST(KeySlots, SlotsAboveTheCapAreNotDerivedUnlessTheCapIsRaised)
{
    Made m = MakeV2();
    uint8_t header[kHeaderSize];
    // Only the passes go over the cap, by one; the memory stays at the minimum so that the raised
    // attempt below remains affordable.
    KdfParameters costly{kAcceptedKdfCap.maxOps + 1, kFast.memLimitKiB, 1};
    // Adding such a slot succeeds: the cap limits what an attempt to open will derive, not what a
    // header may hold.
    ASSERT_EQ(AddKeySlot(m.header, m.master, Pass("slow"), costly, 1, header, nullptr), HeaderStatus::Ok);
    // Slot 0 is within the cap and does not match, slot 1 is skipped. The status names the skipped
    // slot rather than a wrong passphrase, since the passphrase may well be right.
    EXPECT_EQ(Open(header, Pass("slow")), HeaderStatus::KdfAboveCap);
    EXPECT_EQ(Open(header, Pass("first")), HeaderStatus::Ok) << "other slots still open";
    OpenOptions raised;
    raised.cap = {kKdfMaxOps, kKdfMaxMemKiB, kKdfMaxParallelism};
    EXPECT_EQ(Open(header, Pass("slow"), nullptr, nullptr, raised), HeaderStatus::Ok);

    // A memory field raised to the format's limit is refused before anything is derived: in a
    // child process, so that its peak memory shows that the 4 GiB were never taken.
    uint8_t huge[kHeaderSize];
    std::memcpy(huge, header, kHeaderSize);
    const uint32_t most = kKdfMaxMemKiB;
    // Overwrites the memory field, 8 bytes into slot 1, and leaves the MAC as it was. Getting
    // KdfAboveCap rather than Damaged shows that the cost is checked first.
    std::memcpy(huge + 132 + 8, &most, 4);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, since test failures recorded in its copy of the
    // process would be lost. _exit also skips the exit handlers and output buffers inherited from
    // the parent.
    if (child == 0)
        _exit(Open(huge, Pass("slow")) == HeaderStatus::KdfAboveCap ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    // wait4 returns the resource usage of this one child, so memory used by the test process after
    // the fork does not count.
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused as above the cap";
    // Linux gives ru_maxrss in KiB, so the limit here is 1 GiB, well under the 4 GiB the field
    // asks for.
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "peak KiB of the refused attempt";
}

// One attempt derives at most the work of one slot at the cap, however many slots it tries: with
// a cap of 2 passes over 16 MiB and slots of 2 passes over 8 MiB, the first two slots of the
// secret's kind are tried and the rest are not. Slots of the other kind cost nothing.
TEST(KeySlots, OneAttemptDerivesAtMostTheCapsWorkOverEverySlot)
{
    // Work is passes times memory: each slot costs 2 x 8 = 16 MiB-passes, and the cap set below
    // allows 2 x 16 = 32, which is exactly two slots.
    const KdfParameters half{2, kKdfMinLaneMemKiB, 1};
    Made m{};
    // The key file takes slot 0 and the passphrases slots 1 to 3. If slot 0 were charged to a
    // passphrase attempt, "two" in slot 2 would already be out of reach.
    ASSERT_EQ(CreateImageHeader(Key("key bytes"), 3, half, "", m.header, &m.master), HeaderStatus::Ok);
    uint8_t a[kHeaderSize], b[kHeaderSize], full[kHeaderSize];
    ASSERT_EQ(AddKeySlot(m.header, m.master, Pass("one"), half, 1, a, nullptr), HeaderStatus::Ok);
    ASSERT_EQ(AddKeySlot(a, m.master, Pass("two"), half, 2, b, nullptr), HeaderStatus::Ok);
    ASSERT_EQ(AddKeySlot(b, m.master, Pass("three"), half, 3, full, nullptr), HeaderStatus::Ok);
    OpenOptions small;
    small.cap = {2, 2 * kKdfMinLaneMemKiB, 1};
    int slot = -1;
    // Slot 1 is tried and fails, then slot 2 opens with the last of the 32.
    EXPECT_EQ(Open(full, Pass("two"), nullptr, &slot, small), HeaderStatus::Ok);
    EXPECT_EQ(slot, 2);
    // Slots 1 and 2 use up the budget, and slot 3 would bring it to 48. The right passphrase is
    // thus refused for its cost and not called wrong.
    EXPECT_EQ(Open(full, Pass("three"), nullptr, nullptr, small), HeaderStatus::KdfAboveCap);
    OpenOptions onlyThird = small;
    // Naming the slot spends the budget on it alone, so the same cap is now enough.
    onlyThird.onlySlot = 3;
    EXPECT_EQ(Open(full, Pass("three"), nullptr, &slot, onlyThird), HeaderStatus::Ok);
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(Open(full, Key("key bytes"), nullptr, &slot, small), HeaderStatus::Ok);
    EXPECT_EQ(slot, 0);
}

TEST(KeySlots, UpgradeKeepsMasterCipherAndPartitionTypeAndReencryptionKeepsIdAndLabel)
{
    uint8_t v1[kHeaderSize];
    ImageSecrets secrets;
    ASSERT_EQ(CreateHeader("old", 3, 4, kFast, v1, &secrets), HeaderStatus::Ok);
    v1[kPartitionTypeOffset] = 7;
    MasterSecret master;
    // OpenMasterSecret reads version 1 headers too, which is how an upgrade gets the master secret
    // it has to keep.
    ASSERT_EQ(Open(v1, Pass("old"), &master), HeaderStatus::Ok);
    uint8_t v2[kHeaderSize];
    ASSERT_EQ(UpgradeHeader(v1, master, Pass("old"), kFast, v2), HeaderStatus::Ok);
    HeaderInfo info;
    ASSERT_EQ(ReadHeaderInfo(v2, &info), HeaderStatus::Ok);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.algorithm, 4);
    EXPECT_EQ(info.partitionType, 7);
    ImageSecrets after;
    ASSERT_EQ(UnlockHeader(v2, "old", 3, &after), HeaderStatus::Ok);
    // The upgraded header must give the very same volume secrets, because the data in the image is
    // not encrypted again.
    EXPECT_EQ(std::memcmp(&after, &secrets, sizeof after), 0);
    uint8_t again[kHeaderSize];
    // Each call refuses the other version: only a version 1 header can be upgraded, and only a
    // version 2 header has room for a label.
    EXPECT_EQ(UpgradeHeader(v2, master, Pass("old"), kFast, again), HeaderStatus::UnknownVersion);
    EXPECT_EQ(SetLabel(v1, master, "x", again), HeaderStatus::NeedsVersion2);

    Made m = MakeV2("pass", "kept");
    MasterSecret fresh{};
    fresh.bytes[0] = 9;
    uint8_t flagged[kHeaderSize];
    // The old master secret is not asked for. The new header takes the id and label from the old
    // one, seals the fresh master under the given passphrase and carries the re-encryption flag.
    ASSERT_EQ(ReplaceMasterSecret(m.header, fresh, 2, Pass("pass"), kFast, kFlagReencrypting, flagged),
              HeaderStatus::Ok);
    HeaderInfo before, replaced;
    ASSERT_EQ(ReadHeaderInfo(m.header, &before), HeaderStatus::Ok);
    ASSERT_EQ(ReadHeaderInfo(flagged, &replaced), HeaderStatus::Ok);
    EXPECT_EQ(std::memcmp(before.id, replaced.id, kImageIdSize), 0);
    EXPECT_STREQ(replaced.label, "kept");
    EXPECT_EQ(replaced.algorithm, 2);
    // The passphrase is right, yet the flag stops a normal open: while data is being re-encrypted,
    // one master secret does not fit the whole image. Only a caller that sets allowReencrypting
    // gets through.
    EXPECT_EQ(Open(flagged, Pass("pass")), HeaderStatus::Reencrypting);
    OpenOptions resume;
    resume.allowReencrypting = true;
    MasterSecret opened;
    ASSERT_EQ(Open(flagged, Pass("pass"), &opened, nullptr, resume), HeaderStatus::Ok);
    EXPECT_TRUE(SameMaster(opened, fresh));
}

TEST(KeySlots, PasswdOfAVersionTwoHeaderReplacesOnlyTheSlotItOpens)
{
    Made m = MakeV2("one");
    uint8_t header[kHeaderSize], changed[kHeaderSize];
    ASSERT_EQ(AddKeySlot(m.header, m.master, Pass("two"), kFast, 2, header, nullptr), HeaderStatus::Ok);
    // The old passphrase picks the slot: "two" opens slot 2, and the new passphrase is sealed into
    // that same slot while slot 0 keeps working.
    ASSERT_EQ(RewrapHeader(header, "two", 3, "three", 5, kFast, changed), HeaderStatus::Ok);
    int slot = -1;
    EXPECT_EQ(Open(changed, Pass("three"), nullptr, &slot), HeaderStatus::Ok);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(Open(changed, Pass("two")), HeaderStatus::WrongPassphrase);
    EXPECT_EQ(Open(changed, Pass("one"), nullptr, &slot), HeaderStatus::Ok);
    EXPECT_EQ(slot, 0);
}

}  // namespace

namespace {

// The volume's image offset: the default leaves its field zero, as headers had it before; the
// tweaked ciphers' 4096 is kept by re-encryption, authenticated, and impossible values are
// refused.
TEST(KeySlots, TheDataOffsetIsAnAuthenticatedFieldThatReencryptionKeeps)
{
    Made plain = MakeV2();
    HeaderInfo info;
    ASSERT_EQ(ReadHeaderInfo(plain.header, &info), HeaderStatus::Ok);
    EXPECT_EQ(info.dataOffset, 512u);
    // Zero in the four bytes at 480 stands for the default, which ReadHeaderInfo reports as 512.
    EXPECT_EQ(plain.header[480] | plain.header[481] | plain.header[482] | plain.header[483], 0);

    Made xts{};
    ASSERT_EQ(CreateImageHeader(Pass("first"), 16, kFast, "x", xts.header, &xts.master, 4096), HeaderStatus::Ok);
    ASSERT_EQ(ReadHeaderInfo(xts.header, &info), HeaderStatus::Ok);
    EXPECT_EQ(info.algorithm, 16);
    EXPECT_EQ(info.dataOffset, 4096u);

    MasterSecret fresh{};
    fresh.bytes[0] = 9;
    // The offset follows the source header, not the new cipher: going from 16 to 2 keeps 4096, and
    // going from 2's kind of header to 16 keeps 512. Moving it would shift where the volume's data
    // is looked for.
    struct Case {
        const uint8_t* from;
        int32_t to;
        uint32_t offset;
    } cases[] = {{xts.header, 2, 4096}, {plain.header, 16, 512}};
    for (const Case& c : cases) {
        uint8_t replaced[kHeaderSize];
        ASSERT_EQ(ReplaceMasterSecret(c.from, fresh, c.to, Pass("first"), kFast, 0, replaced), HeaderStatus::Ok);
        ASSERT_EQ(ReadHeaderInfo(replaced, &info), HeaderStatus::Ok);
        EXPECT_EQ(info.algorithm, c.to);
        EXPECT_EQ(info.dataOffset, c.offset);
    }

    uint8_t changed[kHeaderSize];
    std::memcpy(changed, xts.header, kHeaderSize);
    // The field is little-endian, so 4096 has 0x10 in byte 481; flipping 0x02 makes it 0x12, which
    // reads as 0x1200.
    changed[481] ^= 0x02;  // 4096 -> 4608, still a valid offset: only the MAC catches it
    EXPECT_EQ(Open(changed, Pass("first")), HeaderStatus::Damaged);
    // The field now reads 0x1201, or 4609. ReadHeaderInfo refuses it without any secret, since the
    // value is impossible in itself.
    changed[480] = 1;  // not a multiple of 512
    EXPECT_EQ(ReadHeaderInfo(changed, &info), HeaderStatus::Damaged);

    uint8_t refused[kHeaderSize];
    MasterSecret unused;
    // 100 and 513 are not multiples of 512, and 2 MiB is a multiple but too large. Zero is refused
    // as an argument even though a stored zero means the default.
    for (uint32_t bad : {0u, 100u, 513u, 2u << 20})
        EXPECT_EQ(CreateImageHeader(Pass("first"), 16, kFast, "", refused, &unused, bad), HeaderStatus::Damaged) << bad;
}

}  // namespace
