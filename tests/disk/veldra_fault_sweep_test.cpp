// Every fallible step of a disk transfer and of a header request fails in turn, in both
// methods. Each time the request ends with the status that its failure calls for and no data,
// the image and the caller's buffer keep what the request may not touch, every pool block and
// object it took is given back, and the same request then works again; a failure that loses the
// image instead leaves a disk that refuses transfers until it is deleted.
#include <gmock/gmock.h>

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "method_fixture.h"

namespace {

// A 512-byte header plus a 65,536-byte volume. The image file is made at this full size too, since
// the tests read the whole volume back.
constexpr int64_t kSize = 64 * 1024 + 512;
// Fill for buffers that a failed request must leave alone.
constexpr uint8_t kUntouched = 0xA5;
// Planted in the direct method's type record before a fault. It differs from 0 and from the 7 that
// reading the boot sector records, so a wrong update shows.
constexpr ULONG kSentinelType = 0x55;
// Stops the step count if a request should go on failing however late the fault is placed.
constexpr uint32_t kProbeLimit = 64;

enum class Op {
    Read,
    Write,
    GetPartitionInfo,
    GetPartitionInfoEx,
    GetDriveLayout,
    SetPartitionInfo
};

// Fallible steps, in the order of the counts below.
constexpr KsFaultKind kKinds[] = {KsFaultPool, KsFaultIrp, KsFaultMdl, KsFaultFileRead, KsFaultFileWrite};
using Counts = std::array<uint32_t, 5>;

struct Operation {
    const char* name;
    Op op;
    // Counted from the start of the volume; in the image file the same byte lies 512 further on.
    int64_t offset;
    uint32_t length;
    // How many steps of each kind one request takes, in the order of kKinds: pool, packet, MDL,
    // file read, file write. The direct method adds one packet for each image access, so setting
    // the type, a read and a write of the header, goes from 1 packet to 3.
    Counts byHandle;
    Counts direct;
};

// A transfer takes one crypto-service request (a packet and an MDL) whatever its length.
const Operation kOperations[] = {
    {"ReadOf4096At8192", Op::Read, 8192, 4096, {1, 1, 2, 1, 0}, {1, 2, 2, 1, 0}},
    {"WriteOf4096At8192", Op::Write, 8192, 4096, {1, 1, 2, 0, 1}, {1, 2, 2, 0, 1}},
    {"ReadOf2048At0", Op::Read, 0, 2048, {1, 1, 2, 1, 0}, {1, 2, 2, 1, 0}},
    {"WriteOf1024At0", Op::Write, 0, 1024, {1, 1, 2, 0, 1}, {1, 2, 2, 0, 1}},
    {"GetPartitionInfo", Op::GetPartitionInfo, 0, 0, {0, 1, 0, 1, 0}, {0, 2, 0, 1, 0}},
    {"GetPartitionInfoEx", Op::GetPartitionInfoEx, 0, 0, {0, 1, 0, 0, 0}, {0, 2, 0, 1, 0}},
    {"GetDriveLayout", Op::GetDriveLayout, 0, 0, {0, 1, 0, 1, 0}, {0, 2, 0, 1, 0}},
    {"SetPartitionInfo", Op::SetPartitionInfo, 0, 0, {0, 1, 0, 1, 1}, {0, 3, 0, 1, 1}},
};

// How the disk reaches its image, and whether the host file system answers at once or later
// from its own thread.
struct Service {
    const char* name;
    Method method;
    // Handed to KsSetHostFsBehaviour once the disk has been made.
    bool pending;
};

const Service kServices[] = {
    {"ByHandle", Method::ByHandle, false},
    {"ByHandlePending", Method::ByHandle, true},
    {"Direct", Method::Direct, false},
    {"DirectPending", Method::Direct, true},
};

struct Failure {
    const char* what;
    KsFaultKind kind;
    // The status that the failing image access gives, which is not always what the caller sees.
    NTSTATUS injected;
    // The status that the caller must get. Most rows pass the injected one on, but a network loss
    // turns into STATUS_DEVICE_NOT_READY.
    NTSTATUS expected;
    // True when the disk is given up after the failure, so the test must make a new one before it
    // can go on.
    bool losesImage;
};

// Rows may share a kind: a request with one image write goes through the disk-full, device-error
// and network rows, each on a separate run. Rows whose kind the request does not use are skipped.
const Failure kFailures[] = {
    {"pool allocation", KsFaultPool, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, false},
    {"packet", KsFaultIrp, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, false},
    {"MDL", KsFaultMdl, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, false},
    {"image read", KsFaultFileRead, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {"image write, disk full", KsFaultFileWrite, STATUS_DISK_FULL, STATUS_DISK_FULL, false},
    {"image write, device error", KsFaultFileWrite, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR, false},
    {"image read, network lost", KsFaultFileRead, STATUS_UNEXPECTED_NETWORK_ERROR, STATUS_DEVICE_NOT_READY, true},
    {"image write, network lost", KsFaultFileWrite, STATUS_UNEXPECTED_NETWORK_ERROR, STATUS_DEVICE_NOT_READY, true},
};

const char* KindName(KsFaultKind kind)
{
    switch (kind) {
    case KsFaultPool:
        return "pool";
    case KsFaultIrp:
        return "packet";
    case KsFaultMdl:
        return "MDL";
    case KsFaultFileRead:
        return "file read";
    case KsFaultFileWrite:
        return "file write";
    default:
        return "other";
    }
}

// Everything a request may take from the executive and must give back.
struct Holdings {
    // Block counts by pool tag. The tag list in Take and the one in the printing operator must
    // keep the same order, or a failure message names the wrong tag.
    std::array<uint64_t, 7> blocks;
    std::array<ULONG, 4> objects;

    static Holdings Take()
    {
        Holdings h{};
        const ULONG tags[] = {PoolTag("Ddk "), PoolTag("Irp "), PoolTag("Mdl "), PoolTag("SysB"),
                              PoolTag("HFil"), PoolTag("Obj "), PoolTag("EFS2")};
        for (size_t i = 0; i < h.blocks.size(); ++i)
            h.blocks[i] = KsQueryPoolTag(tags[i]).blocks;
        // This order is fixed by the printing operator as well, which labels the counts as files,
        // devices, threads and processes.
        const POBJECT_TYPE types[] = {IoFileObjectType, IoDeviceObjectType, PsThreadType, PsProcessType};
        for (size_t i = 0; i < h.objects.size(); ++i)
            h.objects[i] = KsCountObjects(types[i]);
        return h;
    }
    // Compares both arrays member by member, so one block or object left over makes two snapshots
    // unequal.
    bool operator==(const Holdings&) const = default;
};

// Lets a failed comparison print the counts by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Holdings& h)
{
    const char* tags[] = {"Ddk ", "Irp ", "Mdl ", "SysB", "HFil", "Obj ", "EFS2"};
    for (size_t i = 0; i < h.blocks.size(); ++i)
        out << "'" << tags[i] << "' " << h.blocks[i] << ", ";
    return out << "files " << h.objects[0] << ", devices " << h.objects[1] << ", threads " << h.objects[2]
               << ", processes " << h.objects[3];
}

// GoogleTest finds these by argument type and uses them to show the parameters of a case by name.
void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }
void PrintTo(const Service& service, std::ostream* out) { *out << service.name; }

// What the caller got back: the status, the byte count and its buffer afterwards.
struct Outcome {
    NTSTATUS status;
    ULONG returned;
    Bytes data;
    // Set by Run for SetPartitionInfo alone; it stays 0 for the other operations.
    uint8_t type;
};

// One case is one operation on one service. The helpers keep a copy of the plaintext in step with
// the disk, so the content can be checked after each failure.
class FaultSweepTest : public MethodTest, public ::testing::WithParamInterface<std::tuple<Operation, Service>> {
protected:
    const Operation& Which() const { return std::get<0>(GetParam()); }
    Method M() const { return std::get<1>(GetParam()).method; }
    bool Direct() const { return M() == Method::Direct; }
    // Looked up on each call, because RestartDisk replaces the device and an old pointer would no
    // longer be valid.
    DiskExtension* Disk() const { return DiskOf(d_.device); }

    uint32_t Expected(KsFaultKind kind) const
    {
        const Counts& c = Direct() ? Which().direct : Which().byHandle;
        for (size_t i = 0; i < std::size(kKinds); ++i)
            if (kKinds[i] == kind)
                return c[i];
        return 0;
    }

    // A disk over a fresh image whose volume holds known plaintext, an NTFS boot sector first,
    // and that has served the operation once.
    void StartDisk()
    {
        // The disk is made with a host file system that answers at once; the service's own
        // behaviour is switched on afterwards, so it applies to the requests and not to the setup.
        KsSetHostFsBehaviour(false, false);
        d_ = MakeDisk(M(), u'G', kSize, kSize);
        ASSERT_NE(d_.device, nullptr);
        KsSetHostFsBehaviour(std::get<1>(GetParam()).pending, false);
        volume_ = RandomBytes(kSize - 512, 3);
        // The name stands at offset 3, where an NTFS boot sector has it. The direct method
        // recognizes it when sector 0 is read and records type 7, which ExpectWorks relies on.
        std::memcpy(volume_.data() + 3, "NTFS", 4);
        ASSERT_EQ(WriteDisk(d_.handle, volume_, 0).status, STATUS_SUCCESS);
        // Confirms that the image holds the encrypted form after the header, so later comparisons
        // start from a known state.
        ASSERT_TRUE(Slice(ReadHostFile(d_.image), 512, volume_.size()) == StoredForm(material_, volume_));
        // Anything that is taken once, on the first request, is taken here, before steps are
        // counted or holdings compared.
        Outcome warm = Run();
        ASSERT_EQ(warm.status, STATUS_SUCCESS);
        Accept(warm);
        Traces();
    }

    // The letter is used again, so the lost disk has to be gone before the new one is made.
    // attempt_ is not reset, so later runs still send fresh data.
    void RestartDisk()
    {
        ASSERT_EQ(UcClose(app_, d_.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(d_.letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(d_.letter), STATUS_SUCCESS);
        StartDisk();
    }

    static uint32_t RecordBytes(enum Op op)
    {
        switch (op) {
        case Op::GetPartitionInfo:
            return sizeof(veldra::PartitionInformation);
        case Op::GetPartitionInfoEx:
            return sizeof(veldra::PartitionInformationEx);
        case Op::GetDriveLayout:
            return sizeof(veldra::DriveLayoutInformation);
        // Reads, writes and the set request have no output record.
        default:
            return 0;
        }
    }

    static ULONG Code(enum Op op)
    {
        switch (op) {
        case Op::GetPartitionInfo:
            return veldra::kIoctlDiskGetPartitionInfo;
        case Op::GetPartitionInfoEx:
            return veldra::kIoctlDiskGetPartitionInfoEx;
        case Op::GetDriveLayout:
            return veldra::kIoctlDiskGetDriveLayout;
        // Reached for SetPartitionInfo; Run does not ask for the code of a read or a write.
        default:
            return veldra::kIoctlDiskSetPartitionInfo;
        }
    }

    // Sends the operation once; each attempt writes other data or sets another type.
    Outcome Run()
    {
        ++attempt_;
        const Operation& op = Which();
        Outcome o{};
        Reply r{};
        switch (op.op) {
        case Op::Read:
            o.data.assign(op.length, kUntouched);
            r = ReadDisk(d_.handle, &o.data, op.offset);
            break;
        case Op::Write:
            // The seed changes with each attempt, so a repeated write cannot pass by finding the
            // bytes of the one before it.
            o.data = RandomBytes(op.length, 1000 + attempt_);
            r = WriteDisk(d_.handle, o.data, op.offset);
            break;
        case Op::SetPartitionInfo:
            // Gives types from 0x10 to 0xEF: attempt 1 sets 0x11, attempt 224 wraps to 0x10.
            // Neighbouring attempts differ, and 0 and 7 do not occur.
            o.type = static_cast<uint8_t>(0x10 + attempt_ % 0xE0);
            o.data.assign(16, kUntouched);
            o.data[0] = o.type;
            r = DiskControl(d_, Code(op.op), o.data.data(), 1, 0);
            break;
        default:
            // The 16 bytes after the record are not offered to the driver, so after a failure they
            // must still hold the fill value like the rest.
            o.data.assign(RecordBytes(op.op) + 16, kUntouched);
            r = DiskControl(d_, Code(op.op), o.data.data(), 0, RecordBytes(op.op));
            break;
        }
        o.status = r.status;
        o.returned = r.returned;
        Traces();
        return o;
    }

    // A successful write changes the volume's plaintext.
    void Accept(const Outcome& o)
    {
        // To be called for successful runs alone. A failed write may leave the image range
        // unknown, and the successful write that follows covers the same range and brings volume_
        // back in step.
        if (Which().op == Op::Write)
            std::memcpy(volume_.data() + Which().offset, o.data.data(), o.data.size());
    }

    // Counts the steps of a kind: the nth fails while there is an nth.
    uint32_t Count(KsFaultKind kind)
    {
        // With three packet steps, runs 1, 2 and 3 fail and run 4 succeeds because there is no
        // fourth step to hit, so the result is 3. A kind that is not used succeeds at once and
        // gives 0.
        for (uint32_t nth = 1; nth <= kProbeLimit; ++nth) {
            // A device error and not a network status, so that counting the image accesses does
            // not lose the disk.
            KsInjectFault(kind, nth, 0, STATUS_IO_DEVICE_ERROR, false);
            Outcome o = Run();
            // In the last run the fault was not reached, so it must be cleared or it would strike
            // a later request.
            KsClearFaults();
            if (NT_SUCCESS(o.status)) {
                Accept(o);
                return nth - 1;
            }
        }
        ADD_FAILURE() << "the request never got past its " << KindName(kind) << " steps";
        return kProbeLimit;
    }

    // Image bytes that a request which failed at this step may have changed.
    std::pair<size_t, size_t> MayTouch(const Failure& f) const
    {
        // A fault at any step other than an image write must leave the file exactly as it was.
        if (f.kind != KsFaultFileWrite)
            return {0, 0};
        // A failed write may have changed part of its own range. For 4096 bytes at volume offset
        // 8192 that is the 4096 bytes from 8704 in the image.
        if (Which().op == Op::Write)
            return {static_cast<size_t>(512 + Which().offset), Which().length};
        if (Which().op == Op::SetPartitionInfo)
            return {veldra::kHeaderPartitionTypeOffset, 4};
        return {0, 0};
    }

    static void ExpectSameOutside(const Bytes& now, const Bytes& before, std::pair<size_t, size_t> range)
    {
        // The lengths must agree before the slices are taken. For the empty range {0, 0} the
        // second slice is the whole file, so nothing may differ.
        ASSERT_EQ(now.size(), before.size());
        size_t end = range.first + range.second;
        EXPECT_TRUE(Slice(now, 0, range.first) == Slice(before, 0, range.first));
        EXPECT_TRUE(Slice(now, end, now.size() - end) == Slice(before, end, before.size() - end));
    }

    void FailOnce(const Failure& f, uint32_t nth)
    {
        Bytes image = ReadHostFile(d_.image);
        // Planted so that a failed read or query that changed the record would be noticed. The set
        // request is left out because it is meant to change the record.
        if (Direct() && Which().op != Op::SetPartitionInfo)
            Disk()->PartitionType = kSentinelType;
        ULONG typeBefore = Disk()->PartitionType;
        // Taken right before the faulted run, so that a difference afterwards belongs to that one
        // request.
        Holdings before = Holdings::Take();

        KsInjectFault(f.kind, nth, 0, f.injected, false);
        Outcome o = Run();
        KsClearFaults();

        EXPECT_EQ(Hex8(o.status), Hex8(f.expected));
        EXPECT_EQ(o.returned, 0u);
        // Writes and the set request are excluded because their buffer is input and holds data
        // from the start.
        if (Which().op != Op::Write && Which().op != Op::SetPartitionInfo) {
            EXPECT_TRUE(o.data == Bytes(o.data.size(), kUntouched)) << "nothing reaches the caller";
        }
        ExpectSameOutside(ReadHostFile(d_.image), image, MayTouch(f));
        // Depending on which step failed, the record may hold the old type or the new one, but no
        // third value.
        if (Which().op == Op::SetPartitionInfo && Direct())
            EXPECT_TRUE(Disk()->PartitionType == typeBefore || Disk()->PartitionType == o.type);
        else
            EXPECT_EQ(Disk()->PartitionType, typeBefore);
        EXPECT_EQ(Holdings::Take(), before);

        // A lost disk refuses transfers, so the working check cannot follow. A fresh disk is
        // started for the next step instead.
        if (f.losesImage) {
            ExpectLost(ReadHostFile(d_.image));
            RestartDisk();
            return;
        }
        EXPECT_FALSE(Disk()->ImageLost);
        EXPECT_FALSE(d_.device->Flags & DO_VERIFY_VOLUME);
        ExpectWorks();
    }

    // The image is lost: the volume is to be verified, and every later transfer is refused at
    // the intake without touching the image or the caller's buffer.
    void ExpectLost(const Bytes& image)
    {
        EXPECT_TRUE(Disk()->ImageLost);
        EXPECT_TRUE(d_.device->Flags & DO_VERIFY_VOLUME);
        // The device is recorded for the thread that sent the request, which is this one.
        EXPECT_EQ(IoGetDeviceToVerify(KeGetCurrentThread()), d_.device);
        // Cleared, so that the refusals below come from the lost image and not from a flag left
        // standing.
        d_.device->Flags &= ~DO_VERIFY_VOLUME;
        Holdings before = Holdings::Take();
        Bytes sector(512, kUntouched);
        Reply r = ReadDisk(d_.handle, &sector, 0);
        EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(sector, Bytes(512, kUntouched));
        r = WriteDisk(d_.handle, RandomBytes(1024, 5), 512);
        EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_TRUE(ReadHostFile(d_.image) == image);
        // Refused requests must take nothing that stays behind either.
        EXPECT_EQ(Holdings::Take(), before);
        Traces();
    }

    // Checks the record shared by the plain query and the layout. The caller supplies the type and
    // the recognized flag because these two depend on the method.
    void ExpectPartition(const veldra::PartitionInformation& p, uint8_t type, uint8_t recognized)
    {
        EXPECT_EQ(p.StartingOffset, 512);
        EXPECT_EQ(p.PartitionLength, kSize - 512);
        EXPECT_EQ(p.HiddenSectors, 1u);
        EXPECT_EQ(p.PartitionNumber, 0u);
        EXPECT_EQ(p.PartitionType, type);
        EXPECT_EQ(p.BootIndicator, 0);
        EXPECT_EQ(p.RecognizedPartition, recognized);
        EXPECT_EQ(p.RewritePartition, 0);
    }

    // The same request without a fault does its whole work.
    void ExpectWorks()
    {
        const Operation& op = Which();
        Bytes image = ReadHostFile(d_.image);
        // In the direct method this is normally still the planted 0x55 for reads and queries, so a
        // query has to report exactly that value.
        ULONG type = Disk()->PartitionType;
        Holdings before = Holdings::Take();
        Outcome o = Run();
        ASSERT_EQ(Hex8(o.status), Hex8(STATUS_SUCCESS));
        EXPECT_EQ(Holdings::Take(), before);
        Bytes now = ReadHostFile(d_.image);
        uint8_t headerType = image[veldra::kHeaderPartitionTypeOffset];
        switch (op.op) {
        case Op::Read:
            EXPECT_EQ(o.returned, op.length);
            EXPECT_TRUE(o.data == Slice(volume_, static_cast<size_t>(op.offset), op.length));
            // A direct read from offset 0 meets the NTFS boot sector and records 7. The read at
            // 8192 does not see that sector and leaves the type as it was.
            EXPECT_EQ(Disk()->PartitionType, Direct() && op.offset == 0 ? 7 : type);
            EXPECT_TRUE(now == image);
            break;
        case Op::Write:
            EXPECT_EQ(o.returned, op.length);
            ExpectSameOutside(now, image, {static_cast<size_t>(512 + op.offset), op.length});
            EXPECT_TRUE(Slice(now, static_cast<size_t>(512 + op.offset), op.length) == StoredForm(material_, o.data));
            Accept(o);
            break;
        case Op::GetPartitionInfo: {
            EXPECT_EQ(o.returned, sizeof(veldra::PartitionInformation));
            veldra::PartitionInformation p;
            std::memcpy(&p, o.data.data(), sizeof p);
            // The direct method answers from its own record and does not mark the partition as
            // recognized; by handle the type comes from the header byte and the mark is set.
            ExpectPartition(p, Direct() ? static_cast<uint8_t>(type) : headerType, Direct() ? 0 : 1);
            EXPECT_TRUE(now == image);
            break;
        }
        case Op::GetPartitionInfoEx: {
            EXPECT_EQ(o.returned, sizeof(veldra::PartitionInformationEx));
            veldra::PartitionInformationEx p;
            std::memcpy(&p, o.data.data(), sizeof p);
            EXPECT_EQ(p.PartitionStyle, veldra::kPartitionStyleMbr);
            EXPECT_EQ(p.StartingOffset, 512);
            EXPECT_EQ(p.PartitionLength, kSize - 512);
            // By handle the extended query gives 0 whatever the header says.
            EXPECT_EQ(p.Mbr.PartitionType, Direct() ? type : 0u);
            EXPECT_EQ(p.Mbr.RecognizedPartition, 0);
            EXPECT_EQ(p.Mbr.HiddenSectors, 1u);
            EXPECT_TRUE(now == image);
            break;
        }
        case Op::GetDriveLayout: {
            EXPECT_EQ(o.returned, sizeof(veldra::DriveLayoutInformation));
            veldra::DriveLayoutInformation layout;
            std::memcpy(&layout, o.data.data(), sizeof layout);
            EXPECT_EQ(layout.PartitionCount, 1u);
            EXPECT_EQ(layout.Signature, 0u);
            ExpectPartition(layout.PartitionEntry[0], Direct() ? static_cast<uint8_t>(type) : headerType,
                            Direct() ? 0 : 1);
            EXPECT_TRUE(now == image);
            break;
        }
        case Op::SetPartitionInfo: {
            EXPECT_EQ(o.returned, 0u);
            ExpectSameOutside(now, image, {veldra::kHeaderPartitionTypeOffset, 4});
            // The type takes one byte and the other three of the field are written as 0.
            EXPECT_EQ(Slice(now, veldra::kHeaderPartitionTypeOffset, 4), (Bytes{o.type, 0, 0, 0}));
            if (Direct()) {
                EXPECT_EQ(Disk()->PartitionType, o.type);
            }
            break;
        }
        }
        // The rest of the volume still reads back as written.
        Bytes volume(volume_.size(), kUntouched);
        // Done after the type checks, because a direct read from offset 0 changes the recorded
        // type. It also shows that the earlier failed attempts left the rest of the volume
        // readable.
        Reply r = ReadDisk(d_.handle, &volume, 0);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_TRUE(volume == volume_);
        Traces();
    }

    TestDisk d_;
    // The plaintext that the volume should hold; byte n is stored, encrypted, at image byte 512 +
    // n.
    Bytes volume_;
    // Goes up with each Run and picks the data or the type to send.
    uint32_t attempt_ = 0;
};

TEST_P(FaultSweepTest, EveryStepFailsInTurn)
{
    // An ASSERT inside a helper leaves only that helper, so the wrapper is needed to end the test
    // when the disk could not be set up.
    ASSERT_NO_FATAL_FAILURE(StartDisk());
    std::map<KsFaultKind, uint32_t> counts;
    for (KsFaultKind kind : kKinds) {
        counts[kind] = Count(kind);
        // A wrong count is reported, but the sweep goes on with the measured number, so the steps
        // that do exist are still failed one by one.
        EXPECT_EQ(counts[kind], Expected(kind)) << KindName(kind) << " steps";
    }
    for (const Failure& f : kFailures) {
        // The direct GetDriveLayout, for example, has 2 packet steps and 1 image read; with two
        // read rows in kFailures that makes 4 failures.
        for (uint32_t nth = 1; nth <= counts[f.kind]; ++nth) {
            SCOPED_TRACE(std::string(f.what) + ", step " + std::to_string(nth));
            ASSERT_NO_FATAL_FAILURE(FailOnce(f, nth));
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Operation, Service>>& info)
{
    // Joins the two names, as in ReadOf4096At8192DirectPending. GoogleTest accepts letters, digits
    // and underscores here, and the names must differ from case to case.
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

// 8 operations on 4 services give 32 cases.
INSTANTIATE_TEST_SUITE_P(Requests, FaultSweepTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kServices)),
                         CaseName);

}  // namespace
