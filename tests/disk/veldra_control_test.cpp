// The control device and its five requests: checks, answers, slots, letters and traces.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "veldra_client.h"
#include "wait_until.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// An image is a 512-byte header followed by the volume, so this one holds 64 KiB of data, or 128
// sectors of 512 bytes.
constexpr int64_t kSize = 64 * 1024 + 512;

// The last line traced while the driver loads must be a bare time such as 12:34:56. The exact
// length of 8 is what catches a line end left in the text, since one more character makes it 9.
TEST_F(VeldraTest, LoadTracesBuildTimeWithoutLineEnd)
{
    // This has to stop the test rather than just report, because back() on an empty vector is
    // undefined. The length check below is fatal for a similar reason: the indexes go up to 7.
    ASSERT_FALSE(loadTraces_.empty());
    const std::string& line = loadTraces_.back();
    ASSERT_EQ(line.size(), 8u) << line;
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
        EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
}

// The fixture enters the test with control_ already open, and the first half depends on that
// handle. The second half passes the single place from one client to another and back.
TEST_F(VeldraTest, ControlDeviceAdmitsOneHandleAtATime)
{
    UcHandle second = 0;
    // The platform refuses a second open of the exclusive device...
    EXPECT_EQ(UcOpen(app_, veldra::kControlUserName, GENERIC_READ, 0, &second), STATUS_ACCESS_DENIED);
    // ...and an open that reaches the driver while a handle is open is refused by it.
    EXPECT_EQ(UcOpen(app_, u"\\\\.\\VELDRA\\other", GENERIC_READ, 0, &second), STATUS_DEVICE_BUSY);
    // A different client is refused as well, so the limit belongs to the device and not to the
    // process that holds it.
    UserClient other = Connect("other");
    EXPECT_EQ(UcOpen(other, veldra::kControlUserName, GENERIC_READ, 0, &second), STATUS_ACCESS_DENIED);

    CloseControl();
    ASSERT_EQ(UcOpen(other, veldra::kControlUserName, GENERIC_READ, 0, &second), STATUS_SUCCESS);
    // The second client must let go first, or the reopen for app_ on the next line would be
    // refused like the opens above.
    EXPECT_EQ(UcClose(other, second), STATUS_SUCCESS);
    EXPECT_EQ(UcOpen(app_, veldra::kControlUserName, GENERIC_READ, 0, &control_), STATUS_SUCCESS);
    // UcOpen was called directly, so the fixture's own record that control_ is open is set by hand
    // here.
    controlOpen_ = true;
}

TEST_F(VeldraTest, ReadAndWriteOnTheControlDeviceDoNothing)
{
    // The buffer is filled with a pattern, so a read that copied or zeroed anything would show,
    // even though it reports 0 bytes.
    Bytes data(512, 0x5A);
    Reply r = ReadDisk(control_, &data, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(data, Bytes(512, 0x5A));
    EXPECT_EQ(WriteDisk(control_, data, 4096).status, STATUS_SUCCESS);
}

// Follows one disk through its whole life and compares the complete list of traces after each
// request, so an added, missing or reordered line fails. Traces() hands back the lines gathered
// since its previous call, which is why each comparison sees only its own request.
TEST_F(VeldraTest, CreateRemoveDeleteTraceEverySteps)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 1));
    std::string image = MakeImage(kSize);
    ASSERT_EQ(CreateDisk(u'E', image, kSize, kh), STATUS_SUCCESS);
    // The trace prints a device pointer as eight hex digits, so only the low 32 bits of the
    // address are compared.
    std::string co = Hex8(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(CryptoDevice())));
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_CREATE: on enter KH: " + Hex8(kh),
                                      "Veldra::IOCTL_CREATE: link: \\DosDevices\\E: name: \\Device\\VELDRAE",
                                      "Veldra::GetCO(\\Device\\KORRIN): " + co + ". return 00000000",
                                      "Veldra::CreateDisk: CO: " + co + " KH: " + Hex8(kh),
                                      ClosingTrace(veldra::kIoctlCreate, STATUS_SUCCESS)));

    PDEVICE_OBJECT disk = DiskDevice(u'E');
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
    EXPECT_EQ(disk->Characteristics, static_cast<ULONG>(FILE_VIRTUAL_VOLUME));
    EXPECT_TRUE(disk->Flags & DO_DIRECT_IO);
    // A device made after the driver's entry routine has returned must have this flag cleared by
    // the driver itself; while it is set the I/O manager refuses to open the device.
    EXPECT_FALSE(disk->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(disk->AlignmentRequirement, static_cast<ULONG>(FILE_WORD_ALIGNMENT));
    // The text is taken while the disk exists, because the device is gone after the delete. Remove
    // and delete must both print this same pointer.
    std::string ext = PointerText(disk->DeviceExtension);
    Traces();

    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_REMOVE: DrvLetter: E devExt=" + ext,
                                      ClosingTrace(veldra::kIoctlRemove, STATUS_SUCCESS)));
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_DELETE: DrvLetter: E devExt=" + ext,
                                      ClosingTrace(veldra::kIoctlDelete, STATUS_SUCCESS)));
    EXPECT_EQ(DiskDevice(u'E'), nullptr);

    // With no disk at the letter the request still traces its line, now with a null extension, and
    // fails with STATUS_UNSUCCESSFUL, not STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Remove(u'E'), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_REMOVE: DrvLetter: E devExt=" + PointerText(nullptr),
                                      ClosingTrace(veldra::kIoctlRemove, STATUS_UNSUCCESSFUL)));
}

// Each case spoils one field of an otherwise good request. The letters sit just outside the range:
// '@' is the character before 'A' and '[' the one after 'Z'. Size 1023 is the 512-byte header plus
// 511 bytes, one short of a sector.
TEST_F(VeldraTest, CreateRefusals)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 2));
    std::u16string path = DosPath(MakeImage(kSize));
    struct Case {
        const char* what;
        char16_t letter;
        int64_t size;
        uint32_t keyHandle;
        NTSTATUS status;
        // Two lines mean the entry trace and the closing one: the refusal comes before the line
        // that names the link and the device.
        size_t traces;  // lines, the closing one included
    } cases[] = {
        {"key handle 0", u'E', kSize, 0, STATUS_UNSUCCESSFUL, 2},
        {"lower-case letter", u'e', kSize, kh, STATUS_INVALID_PARAMETER, 2},
        {"letter below A", u'@', kSize, kh, STATUS_INVALID_PARAMETER, 2},
        {"letter above Z", u'[', kSize, kh, STATUS_INVALID_PARAMETER, 2},
        {"negative size", u'E', -1024, kh, STATUS_INVALID_PARAMETER, 2},
        {"size 0", u'E', 0, kh, STATUS_INVALID_PARAMETER, 2},
        {"header and less than a sector", u'E', 1023, kh, STATUS_INVALID_PARAMETER, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CreateDisk(c.letter, path, c.size, c.keyHandle), c.status);
        auto lines = Traces();
        // A fatal check, since front() and back() below need a line to exist.
        ASSERT_EQ(lines.size(), c.traces);
        EXPECT_EQ(lines.front(), "Veldra::IOCTL_CREATE: on enter KH: " + Hex8(c.keyHandle));
        EXPECT_EQ(lines.back(), ClosingTrace(veldra::kIoctlCreate, c.status));
    }
    // No refused create may leave a letter behind, and the same letter E must still be free for
    // the create that follows.
    EXPECT_EQ(Mask(), 0u);
    // The smallest disk: the header and one sector.
    EXPECT_EQ(CreateDisk(u'E', path, 1024, kh), STATUS_SUCCESS);
}

// Covers requests whose lengths are too short and paths that are too long or have no end. The disk
// at C exists so that the mask and check-image have something to answer about.
TEST_F(VeldraTest, ShortBuffersAndBadPathsAreRefusedWithoutTouchingAnything)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 3));
    std::u16string path = DosPath(MakeImage(kSize));
    ASSERT_EQ(CreateDisk(u'C', path, kSize, kh), STATUS_SUCCESS);
    Traces();

    // The contents are valid for a create, so in the table below only the stated lengths can be
    // the reason for a refusal.
    auto request = Request(u'E', path, kSize, kh);
    struct Case {
        const char* what;
        ULONG code;
        ULONG in, out;
    } cases[] = {
        {"create of 535 bytes", veldra::kIoctlCreate, 535, 0},
        {"create without a buffer", veldra::kIoctlCreate, 0, 0},
        {"remove of 9 bytes", veldra::kIoctlRemove, 9, 0},
        {"delete of 9 bytes", veldra::kIoctlDelete, 0, 9},
        {"mask into 3 bytes", veldra::kIoctlMask, 0, 3},
        {"check-image of 10 bytes", veldra::kIoctlCheckImage, 10, 0},
        {"check-image whose path runs past the buffer", veldra::kIoctlCheckImage, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The memory is larger than the lengths passed to the driver and the tail is filled with
        // 0xEE, so a write past the stated length is caught by the comparison with the copy.
        Bytes buffer(sizeof request + 16, 0xEE);
        std::memcpy(buffer.data(), &request, sizeof request);
        Bytes before = buffer;
        // When both lengths are 0 the pointer is null too; otherwise the same buffer serves for
        // input and output.
        Reply r = Control(c.code, c.in || c.out ? buffer.data() : nullptr, c.in, c.out);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(buffer, before);
        // Only the closing line appears. A create refused for its fields traces its entry line
        // first, so the length check comes before that trace.
        EXPECT_THAT(Traces(), ElementsAre(ClosingTrace(c.code, STATUS_INVALID_PARAMETER)));
    }

    // Paths: no NUL in the field, 248 characters, and the longest that is taken.
    auto unterminated = Request(u'E', std::u16string(261, u'a'), kSize, kh);
    EXPECT_EQ(Control(veldra::kIoctlCreate, &unterminated, sizeof unterminated, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(veldra::kIoctlCheckImage, &unterminated, sizeof unterminated, 1).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateDisk(u'E', std::u16string(248, u'a'), kSize, kh), STATUS_INVALID_PARAMETER);
    // A path that was really compared gives 0 or 1, so -1 keeps a refused request apart from a
    // plain "no match".
    EXPECT_EQ(CheckImage(u'E', std::u16string(248, u'a')), -1);
    // No such image was made, yet the create succeeds: the path's length is checked during the
    // create, while the image is opened later.
    EXPECT_EQ(CreateDisk(u'E', std::u16string(247, u'a'), kSize, kh), STATUS_SUCCESS);
    // Bit 0 stands for A, so C is bit 2 and E is bit 4, together 0x14.
    EXPECT_EQ(Mask(), (1u << 2) | (1u << 4));
    // A check-image buffer that ends right after the path's NUL is enough.
    auto shortCheck = Request(u'C', path);
    // The length is the letter part plus two bytes for each character and for the NUL. A path of
    // 20 characters adds 42 bytes.
    Reply r = Control(veldra::kIoctlCheckImage, &shortCheck,
                      static_cast<ULONG>(veldra::kLetterRequestBytes + (path.size() + 1) * 2), 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The one-byte answer comes back at the start of the request's own buffer, over what was sent
    // there.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&shortCheck)[0], 1);
}

// The buffer is valid for both directions, so the code alone causes the refusal. The closing trace
// must still appear and carry the unknown code.
TEST_F(VeldraTest, UnknownCodesAreRefused)
{
    uint32_t value = 0;
    for (ULONG code : {0x220014u, 0x220001u, 0x70000u, 0x22200Cu}) {
        SCOPED_TRACE(code);
        Reply r = Control(code, &value, sizeof value, sizeof value);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_THAT(Traces(), ElementsAre(ClosingTrace(code, STATUS_INVALID_PARAMETER)));
    }
}

// A disk is taken down in two steps: remove takes its letter, then delete ends the disk. The test
// tries the steps out of order and checks after each what the mask, an open handle and a new
// create at the same letter see.
TEST_F(VeldraTest, MaskAndRemoveDeleteOrder)
{
    KeyMaterial material = Material(korrin::kXor, 4);
    uint32_t kh = CreateKey(material);
    ASSERT_EQ(CreateDisk(u'C', MakeImage(kSize, "c.img"), kSize, kh), STATUS_SUCCESS);
    ASSERT_EQ(CreateDisk(u'E', MakeImage(kSize, "e.img"), kSize, kh), STATUS_SUCCESS);
    EXPECT_EQ(Mask(), 0x14u);
    Traces();
    // Called for its traces only; the value was checked above and the lines of that first call
    // were dropped.
    Mask();
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_MASK: 14", ClosingTrace(veldra::kIoctlMask, STATUS_SUCCESS)));

    // A disk with a letter takes no second disk at that letter, and cannot be deleted.
    EXPECT_EQ(CreateDisk(u'E', MakeImage(kSize, "x.img"), kSize, kh), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Delete(u'E'), STATUS_UNSUCCESSFUL);
    // The handle has to be opened before the remove, because afterwards there is no letter to open
    // the disk by.
    UcHandle e = OpenDisk(u'E');
    Bytes data = RandomBytes(1024, 5);
    EXPECT_EQ(WriteDisk(e, data, 512).status, STATUS_SUCCESS);

    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    // The mask shows disks that have a letter, so 0x14 loses bit 4 although the disk at E still
    // exists.
    EXPECT_EQ(Mask(), 0x4u);
    EXPECT_EQ(Remove(u'E'), STATUS_UNSUCCESSFUL);
    // Without its letter the disk still serves the handle that was open.
    Bytes back(1024);
    EXPECT_EQ(ReadDisk(e, &back, 512).status, STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    // The removed disk frees the letter as a link, yet still holds its device name, so a new
    // disk at E fails to be made and leaves nothing.
    EXPECT_EQ(CreateDisk(u'E', MakeImage(kSize, "e2.img"), kSize, kh), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Mask(), 0x4u);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
    EXPECT_EQ(Delete(u'E'), STATUS_UNSUCCESSFUL);
    // The handle outlives the disk: it stays open, but its reads now fail instead of returning
    // data.
    EXPECT_EQ(ReadDisk(e, &back, 512).status, STATUS_DEVICE_NOT_READY);
    // The old handle is still open here, and that must not keep the device name from being used
    // again.
    ASSERT_EQ(CreateDisk(u'E', MakeImage(kSize, "e2.img"), kSize, kh), STATUS_SUCCESS);
    EXPECT_EQ(Mask(), 0x14u);
    ASSERT_EQ(UcClose(app_, e), STATUS_SUCCESS);
    UcHandle e2 = OpenDisk(u'E');
    EXPECT_EQ(ReadDisk(e2, &back, 512).status, STATUS_SUCCESS);
    // The read deciphers an image of zeros, while StoredForm enciphers zeros. The two agree
    // because this cipher is its own inverse, so changing the algorithm would need another
    // expected value.
    EXPECT_EQ(back, StoredForm(material, Bytes(1024, 0))) << "the new disk at E reads its own zeroed image";
}

// Slots are searched in order, and the first one that matches decides the answer: 1 if its path
// equals the one given, otherwise 0. A slot matches when its letter is the one asked for, or when
// its disk has lost its letter. No match gives 0, as for G.
TEST_F(VeldraTest, CheckImageAnswersForTheFirstMatchingSlot)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 6));
    std::u16string c = DosPath(MakeImage(kSize, "c.img"));
    std::u16string e = DosPath(MakeImage(kSize, "e.img"));
    ASSERT_EQ(CreateDisk(u'C', c, kSize, kh), STATUS_SUCCESS);
    ASSERT_EQ(CreateDisk(u'E', e, kSize, kh), STATUS_SUCCESS);
    EXPECT_EQ(CheckImage(u'C', c), 1);
    EXPECT_EQ(CheckImage(u'E', e), 1);
    EXPECT_EQ(CheckImage(u'E', c), 0);
    EXPECT_EQ(CheckImage(u'G', c), 0);
    std::u16string upper = c;
    for (auto& ch : upper)
        if (ch >= u'a' && ch <= u'z')
            ch = static_cast<char16_t>(ch - 32);
    EXPECT_EQ(CheckImage(u'C', upper), 0) << "the comparison is case-sensitive";
    Traces();

    // A removed disk in an earlier slot answers for every letter.
    ASSERT_EQ(Remove(u'C'), STATUS_SUCCESS);
    // C's disk in the first slot has no letter now, so it matches E before E's own slot is
    // reached. Its path is c, hence 0 for e here and 1 for c on the next lines, even at Q, where
    // there is no disk.
    EXPECT_EQ(CheckImage(u'E', e), 0);
    EXPECT_EQ(CheckImage(u'E', c), 1);
    EXPECT_EQ(CheckImage(u'Q', c), 1);
}

// The slots can't be read directly, so their order is inferred from check-image, which stops at
// the first match. A to E fill slots 0 to 4 to begin with.
TEST_F(VeldraTest, NewDiskTakesTheFirstEmptySlotAndTheTwentySeventhIsRefused)
{
    // Every letter is needed, Z included, so the host drive goes; the images need not open.
    ASSERT_EQ(KsUnmapDrive(u'Z'), STATUS_SUCCESS);
    uint32_t kh = CreateKey(Material(korrin::kXor, 7));
    // These paths lead to no image. Creates still succeed, which lets the test make 26 disks
    // without 26 files.
    auto pathOf = [](char16_t letter) { return std::u16string(u"nowhere\\image-") + letter; };
    for (char16_t letter : std::u16string(u"ABCDE")) {
        ASSERT_EQ(CreateDisk(letter, pathOf(letter), kSize, kh), STATUS_SUCCESS);
    }
    // C is removed and deleted, which empties slot 2. E is only removed, so it keeps slot 4 and
    // answers for any letter not found earlier.
    ASSERT_EQ(Remove(u'C'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'C'), STATUS_SUCCESS);
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    // G goes into slot 2, ahead of the removed E in slot 4, which would otherwise answer first.
    ASSERT_EQ(CreateDisk(u'G', pathOf(u'G'), kSize, kh), STATUS_SUCCESS);
    // Had G gone into slot 5, E's disk in slot 4 would have answered first with another path,
    // giving 0.
    EXPECT_EQ(CheckImage(u'G', pathOf(u'G')), 1);
    // Slots 0 to 3 now hold A, B, G and D, so H falls through to the letterless disk in slot 4,
    // whose path is E's.
    EXPECT_EQ(CheckImage(u'H', pathOf(u'E')), 1);
    // Without this the loop below could not create E, whose device name and slot would still be
    // held.
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);

    // A, B, D and G are present at this point, mask 0x4B, so the loop makes the other 22 disks.
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (!(Mask() & (1u << (letter - u'A')))) {
            ASSERT_EQ(CreateDisk(letter, pathOf(letter), kSize, kh), STATUS_SUCCESS) << static_cast<char>(letter);
        }
    // The low 26 bits set, one for each letter from A to Z.
    EXPECT_EQ(Mask(), 0x3FFFFFFu);

    // With F removed its letter is free, yet every slot is still taken.
    ASSERT_EQ(Remove(u'F'), STATUS_SUCCESS);
    EXPECT_EQ(CreateDisk(u'F', pathOf(u'F'), kSize, kh), STATUS_UNSUCCESSFUL);
    // Delete, not remove, is what gives the slot back, so the same create now succeeds.
    ASSERT_EQ(Delete(u'F'), STATUS_SUCCESS);
    ASSERT_EQ(CreateDisk(u'F', pathOf(u'F'), kSize, kh), STATUS_SUCCESS);
    EXPECT_EQ(Mask(), 0x3FFFFFFu);
}

TEST_F(VeldraTest, LetterTakenByAnotherDeviceFailsAtTheLinkAndLeavesNothing)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 8));
    std::u16string path = DosPath(MakeImage(kSize));
    // Taken after the key and the image are made, so that only what the failing create leaves
    // behind can make a difference.
    PoolSnapshot before = PoolSnapshot::Take();
    Traces();
    // Z: is the host drive.
    EXPECT_EQ(CreateDisk(u'Z', path, kSize, kh), STATUS_UNSUCCESSFUL);
    // There is no GetCO line: the create fails at the link, before the crypto device is looked up.
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_CREATE: on enter KH: " + Hex8(kh),
                                      "Veldra::IOCTL_CREATE: link: \\DosDevices\\Z: name: \\Device\\VELDRAZ",
                                      ClosingTrace(veldra::kIoctlCreate, STATUS_UNSUCCESSFUL)));
    EXPECT_EQ(Mask(), 0u);
    EXPECT_EQ(DiskDevice(u'Z'), nullptr);
    EXPECT_EQ(PoolSnapshot::Take(), before);
    ASSERT_EQ(CreateDisk(u'E', path, kSize, kh), STATUS_SUCCESS);
    // The failed create has not used up anything the next one needs; 0x10 is E's bit alone.
    EXPECT_EQ(Mask(), 0x10u);
}

// Fails three chosen steps by name and checks that each create undoes what it had done so far. The
// same letter is used throughout, so a leftover link or device name would also break the create at
// the end.
TEST_F(VeldraTest, CreateFailuresLeaveNothingBehind)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 9));
    std::string image = MakeImage(kSize);
    PoolSnapshot before = PoolSnapshot::Take();
    struct Case {
        const char* what;
        KsFaultKind kind;
        uint32_t nth;
        // Narrows a pool fault to blocks of this tag, so nth counts only those: 1 is the link name
        // and 2 the device name. The thread fault has no use for a tag.
        ULONG tag;
    } cases[] = {
        {"no link name buffer", KsFaultPool, 1, PoolTag("Ddk ")},
        {"no device name buffer", KsFaultPool, 2, PoolTag("Ddk ")},
        {"no worker thread", KsFaultThread, 1, 0},
    };
    uint64_t objects = KsQueryPoolTag(PoolTag("Obj ")).blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KsInjectFault(c.kind, c.nth, c.tag, STATUS_INSUFFICIENT_RESOURCES, false);
        // The injected status is not passed on; the caller sees STATUS_UNSUCCESSFUL whichever step
        // failed.
        EXPECT_EQ(CreateDisk(u'E', image, kSize, kh), STATUS_UNSUCCESSFUL);
        // Faults are cleared before the checks, so that one still armed can't hit a later call.
        KsClearFaults();
        EXPECT_EQ(Mask(), 0u);
        EXPECT_EQ(DiskDevice(u'E'), nullptr);
        EXPECT_EQ(PoolSnapshot::Take(), before);
        // No device or file object is left behind.
        EXPECT_EQ(KsQueryPoolTag(PoolTag("Obj ")).blocks, objects);
    }
    // Nothing stands in the way afterwards.
    ASSERT_EQ(CreateDisk(u'E', image, kSize, kh), STATUS_SUCCESS);
    UcHandle e = OpenDisk(u'E');
    Bytes data = RandomBytes(512, 10);
    EXPECT_EQ(WriteDisk(e, data, 0).status, STATUS_SUCCESS);
}

// Every allocation the drivers make for a create fails in turn: the create fails, nothing
// is left behind, and a create without a fault works.
TEST_F(VeldraTest, EveryAllocationOfCreateCanFail)
{
    uint32_t kh = CreateKey(Material(korrin::kAes, 11));
    std::string image = MakeImage(kSize);
    PoolSnapshot before = PoolSnapshot::Take();
    uint64_t objects = KsQueryPoolTag(PoolTag("Obj ")).blocks;
    // Each kind of step a create takes, failed one occurrence at a time: pool blocks, packets
    // (the crypto service's open) and the worker thread. The image is opened later, by the
    // worker; a failing open is a disk without an image, not a failed create.
    struct Kind {
        const char* what;
        KsFaultKind kind;
        int atLeast;  // failures a create must be able to meet of this kind
    } kinds[] = {
        {"pool", KsFaultPool, 2},  // the link and device name buffers at least
        {"packet", KsFaultIrp, 1},
        {"thread", KsFaultThread, 1},
    };
    // A deleted disk's worker thread drops its last references just after it has signalled
    // its end, so the pools settle a moment after the delete returns.
    auto settled = [&] {
        return WaitUntil(
            [&] { return PoolSnapshot::Take() == before && KsQueryPoolTag(PoolTag("Obj ")).blocks == objects; });
    };
    // Moves on by one for each kind, so the three disks are made at E, F and G.
    char letter = 'E';
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        bool created = false;
        int failures = 0;
        // Fails the first occurrence, then the second, and so on. Once nth is greater than the
        // number of occurrences the fault never fires and the create succeeds, which ends the
        // loop. With one packet in a create, nth 1 fails, nth 2 succeeds and failures is 1. The
        // limit of 40 stops a create that never succeeds.
        for (uint32_t nth = 1; nth < 40 && !created; ++nth) {
            SCOPED_TRACE(nth);
            KsInjectFault(k.kind, nth, 0, STATUS_INSUFFICIENT_RESOURCES, false);
            NTSTATUS status = CreateDisk(static_cast<char16_t>(letter), image, kSize, kh);
            // On the successful round the fault has not been used up, and left armed it could
            // strike the reads, writes or delete below.
            KsClearFaults();
            if (status == STATUS_SUCCESS) {
                created = true;
                break;
            }
            failures++;
            // The step that fails is not known here, so either status will do, unlike in the test
            // with named steps.
            EXPECT_TRUE(status == STATUS_UNSUCCESSFUL || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
            EXPECT_EQ(Mask(), 0u);
            EXPECT_TRUE(settled()) << PoolSnapshot::Take() << " objects " << KsQueryPoolTag(PoolTag("Obj ")).blocks;
        }
        ASSERT_TRUE(created);
        // Keeps the test from passing emptily: if the faults no longer reached the create, the
        // first attempt would succeed with no failures counted.
        EXPECT_GE(failures, k.atLeast);
        UcHandle disk = OpenDisk(static_cast<char16_t>(letter));
        Bytes data = RandomBytes(1024, 12);
        EXPECT_EQ(WriteDisk(disk, data, 512).status, STATUS_SUCCESS);
        Bytes back(1024);
        EXPECT_EQ(ReadDisk(disk, &back, 512).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        // The handle must be closed before the pools are compared, since an open one holds objects
        // that were not there in the first snapshot.
        EXPECT_EQ(UcClose(app_, disk), STATUS_SUCCESS);
        ASSERT_EQ(Remove(static_cast<char16_t>(letter)), STATUS_SUCCESS);
        ASSERT_EQ(Delete(static_cast<char16_t>(letter)), STATUS_SUCCESS);
        // The next kind compares against the same snapshot, so this disk's remains have to be gone
        // before its first fault.
        EXPECT_TRUE(settled()) << PoolSnapshot::Take() << " objects " << KsQueryPoolTag(PoolTag("Obj ")).blocks;
        letter++;
    }
}

// The same fixture with the crypto service left out, for creates that find no crypto device.
class VeldraWithoutKorrin : public VeldraTest {
protected:
    void SetUp() override
    {
        // The flag must be set before the base SetUp, which does the preparing; set afterwards it
        // would come too late.
        withKorrin_ = false;
        VeldraTest::SetUp();
    }
};

// The link is made before the crypto device is looked up, so this failure has to undo both the
// link and the disk device. The lookup's own status appears only in the trace, and the caller gets
// STATUS_UNSUCCESSFUL.
TEST_F(VeldraWithoutKorrin, CreateFailsAtGetCO)
{
    std::string image = MakeImage(kSize);
    PoolSnapshot before = PoolSnapshot::Take();
    // No service exists to make a key, so the handle is made up. It only has to be other than 0,
    // which would be refused before the lookup.
    EXPECT_EQ(CreateDisk(u'E', image, kSize, 0x1234), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Traces(), ElementsAre("Veldra::IOCTL_CREATE: on enter KH: 00001234",
                                      "Veldra::IOCTL_CREATE: link: \\DosDevices\\E: name: \\Device\\VELDRAE",
                                      "Veldra::GetCO(\\Device\\KORRIN): 00000000. return " +
                                          Hex8(static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND)),
                                      ClosingTrace(veldra::kIoctlCreate, STATUS_UNSUCCESSFUL)));
    EXPECT_EQ(Mask(), 0u);
    EXPECT_EQ(DiskDevice(u'E'), nullptr);
    EXPECT_EQ(PoolSnapshot::Take(), before);
}

}  // namespace
