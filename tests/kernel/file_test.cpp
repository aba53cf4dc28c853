// Host files through drive links: opening, reading and writing at offsets, share access,
// identities, process attachment, the host file-system device's packets, file faults and
// FSCTL_SET_ZERO_DATA.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "kernel_fixture.h"

namespace {

// Puts host files through the kernel's Zw calls and compares the statuses and byte counts with
// what the host's own stat, lseek and streams report. Make writes a file with known bytes by plain
// host I/O, and Open turns a host path into a drive-letter name before it asks for a handle, so
// tests that use it exercise the name mapping too. The tests close their own handles; the fixture
// does not. Drive mappings, injected faults, process identities and the host file system's
// behaviour outlive the call that sets them, so the order of steps within a test matters.
class FileTest : public KernelTest {
protected:
    void SetUp() override
    {
        // This override replaces the base set-up, which therefore runs only because it is called
        // here.
        KernelTest::SetUp();
        dir_ = TempDir();
    }

    std::string Path(const char* name) { return dir_ + "/" + name; }

    void Make(const char* name, const std::string& contents, mode_t mode = 0644)
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before any kernel open. Making a name again truncates the file first.
        std::ofstream(Path(name), std::ios::binary) << contents;
        // A new file's mode is cut by the umask, but chmod's is not, so a test that asks for 0600
        // gets exactly that.
        chmod(Path(name).c_str(), mode);
    }

    // The drive-letter name of a host path, as "\DosDevices\Z:\...".
    std::u16string DosName(const std::string& hostPath)
    {
        std::u16string dos;
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // conversion marks the test failed and carries on.
        EXPECT_TRUE(KsHostPathToDosPath(hostPath.c_str(), &dos));
        return u"\\DosDevices\\" + dos;
    }

    // Returns the status unchecked, so that refusals can be tested as well as successes; use h
    // only after a success. The default options make the handle synchronous, which is why callers
    // can look at results straight after a call, and refuse directories. When info is given it is
    // written whatever the status.
    NTSTATUS Open(const std::string& hostPath, ACCESS_MASK access, ULONG share, ULONG disposition, HANDLE* h,
                  ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, ULONG_PTR* info = nullptr)
    {
        // The UNICODE_STRING only points at these characters, so the string must live until
        // ZwCreateFile returns.
        std::u16string name = DosName(hostPath);
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, name.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = ZwCreateFile(h, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                       disposition, options, nullptr, 0);
        if (info)
            *info = iosb.Information;
        return status;
    }

    std::string dir_;
};

TEST_F(FileTest, HostPathsAreNamedThroughTheZDrive)
{
    std::u16string dos;
    ASSERT_TRUE(KsHostPathToDosPath("/a/b.img", &dos));
    // Z: stands for the host's root: the whole path stays and only the slashes turn.
    EXPECT_EQ(dos, u"Z:\\a\\b.img");
    // Once Y: covers the test directory, a path below it is named through Y: and loses the
    // directory's prefix. A letter already in use is refused, even for the same directory.
    ASSERT_EQ(KsMapDrive(u'Y', dir_.c_str()), STATUS_SUCCESS);
    ASSERT_TRUE(KsHostPathToDosPath((dir_ + "/x.img").c_str(), &dos));
    EXPECT_EQ(dos, u"Y:\\x.img");
    EXPECT_EQ(KsMapDrive(u'Y', dir_.c_str()), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(FileTest, ReadsAndWritesAtOffsetsReportBytesMoved)
{
    Make("f.bin", std::string(1000, 'a'));
    HANDLE h;
    ASSERT_EQ(Open(Path("f.bin"), GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, &h), STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = 100;
    char text[] = "hello";
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, text, 5, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    char buffer[16] = {};
    // Starts two bytes before the write: 98 and 99 are still 'a', 100 to 104 hold "hello", 105 and
    // 106 are 'a' again, 9 bytes in all. A write off by one on either side would show.
    at.QuadPart = 98;
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 9, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 9u);
    EXPECT_EQ(std::string(buffer, 9), "aahelloaa");
    // A short read succeeds with its count; at or past the end it fails.
    at.QuadPart = 995;
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 16, &at, nullptr), STATUS_SUCCESS);
    // The file is still 1000 bytes long, so 1000 - 995 = 5 of the 16 bytes asked for exist.
    EXPECT_EQ(iosb.Information, 5u);
    // 1000 is the first offset past the last byte and 5000 lies well beyond it. The status block
    // still holds 5 from the read before, so the zero count has to come from the failing call
    // itself.
    for (LONGLONG end : {1000LL, 5000LL}) {
        at.QuadPart = end;
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 16, &at, nullptr), STATUS_END_OF_FILE);
        EXPECT_EQ(iosb.Information, 0u);
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

// FSCTL_SET_ZERO_DATA: the range reads as zeros, the whole blocks inside it become a hole and
// the file keeps its size; the bytes around it stay. A handle that may not write, a short
// record, a backwards range and an unknown code are refused and change nothing.
TEST_F(FileTest, SetZeroDataPunchesAHoleAndKeepsTheBytesAround)
{
    constexpr size_t kSize = 64 * 1024;
    Make("z.bin", std::string(kSize, 'x'));
    // The defaults form a valid request, so each refused case changes only what it is about. The
    // range is half open: to is the first byte left alone.
    auto zeroData = [](HANDLE h, LONGLONG from, LONGLONG to, ULONG code = FSCTL_SET_ZERO_DATA,
                       ULONG length = sizeof(FILE_ZERO_DATA_INFORMATION)) {
        FILE_ZERO_DATA_INFORMATION range;
        range.FileOffset.QuadPart = from;
        range.BeyondFinalZero.QuadPart = to;
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, code, &range, length, nullptr, 0);
    };
    // Opens the file afresh through the host on each call, so the checks see the file itself and
    // not a kernel handle's view of it.
    auto contents = [&] {
        std::ifstream in(Path("z.bin"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Both handles are open at once, so each has to share reading and writing: the reader's share
    // mode must admit the writer's access.
    HANDLE reader, writer;
    ASSERT_EQ(Open(Path("z.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &reader),
              STATUS_SUCCESS);
    ASSERT_EQ(Open(Path("z.bin"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &writer),
              STATUS_SUCCESS);
    EXPECT_EQ(zeroData(reader, 4096, 32768), STATUS_ACCESS_DENIED);
    // Eight bytes hold only the first of the record's two 64-bit offsets.
    EXPECT_EQ(zeroData(writer, 4096, 32768, FSCTL_SET_ZERO_DATA, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zeroData(writer, 32768, 4096), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zeroData(writer, -4096, 4096), STATUS_INVALID_PARAMETER);
    // Handle, range and length are all good here, which leaves the code as the only ground for
    // refusal.
    EXPECT_EQ(zeroData(writer, 4096, 32768, CTL_CODE(9, 51, METHOD_BUFFERED, FILE_WRITE_ACCESS)),
              STATUS_INVALID_DEVICE_REQUEST);
    // One check serves all the refusals above: a call that zeroed something before failing would
    // leave bytes other than 'x'.
    EXPECT_EQ(contents(), std::string(kSize, 'x'));

    struct stat before {};
    ASSERT_EQ(stat(Path("z.bin").c_str(), &before), 0);
    // The range starts inside a block and ends on a boundary (40960 = 10 * 4096). With 4096-byte
    // blocks, bytes 1000 to 4095 share a block with data that stays, so they must be written as
    // zeros, while the nine blocks from 4096 to 40959 can be given back.
    ASSERT_EQ(zeroData(writer, 1000, 40960), STATUS_SUCCESS);
    EXPECT_EQ(contents(), std::string(1000, 'x') + std::string(40960 - 1000, '\0') + std::string(kSize - 40960, 'x'));
    struct stat after {};
    ASSERT_EQ(stat(Path("z.bin").c_str(), &after), 0);
    // st_size is the logical length and st_blocks the space in use. Zeros merely written over the
    // range would pass the contents check but leave the block count where it was.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_LT(after.st_blocks, before.st_blocks);
    int fd = open(Path("z.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // SEEK_DATA finds the first data at or after 4096, so a result below 40960 means part of the
    // range is still allocated. A host file system without holes reports everything as data and
    // fails here.
    EXPECT_GE(lseek(fd, 4096, SEEK_DATA), 40960) << "the whole blocks inside are a hole";
    close(fd);
    EXPECT_EQ(ZwClose(reader), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(writer), STATUS_SUCCESS);
}

TEST_F(FileTest, DispositionsAndMissingNames)
{
    // Each row has its own file name, so rows cannot affect one another. The information column is
    // compared only for rows that succeed.
    struct Case {
        const char* name;
        bool exists;
        ULONG disposition;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"open-missing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"open-present", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED},
        {"create-missing", false, FILE_CREATE, STATUS_SUCCESS, FILE_CREATED},
        {"create-present", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0},
        {"openif-missing", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED},
        {"overwrite-present", true, FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {"overwrite-missing", false, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"overwriteif-present", true, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists)
            Make(c.name, "xyz");
        HANDLE h;
        ULONG_PTR info = 99;
        EXPECT_EQ(Open(Path(c.name), GENERIC_READ | GENERIC_WRITE, 0, c.disposition, &h,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &info),
                  c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(info, c.information);
            ZwClose(h);
        }
        struct stat st;
        bool nowExists = stat(Path(c.name).c_str(), &st) == 0;
        // A refused open creates nothing and removes nothing; a successful one leaves the file
        // there whichever way it began.
        EXPECT_EQ(nowExists, c.exists || NT_SUCCESS(c.status));
        // FILE_OVERWRITE and FILE_OVERWRITE_IF are the highest disposition values, so the
        // comparison picks just these two. The three bytes from Make must be gone.
        if (c.exists && c.disposition >= FILE_OVERWRITE && NT_SUCCESS(c.status)) {
            EXPECT_EQ(st.st_size, 0);
        }
    }
    HANDLE h;
    // A missing directory on the way has its own status, unlike the missing last name in the table
    // above.
    EXPECT_EQ(Open(dir_ + "/no-such-dir/f", GENERIC_READ, 0, FILE_OPEN, &h), STATUS_OBJECT_PATH_NOT_FOUND);
    // Refused because Open's default options include FILE_NON_DIRECTORY_FILE.
    EXPECT_EQ(Open(dir_, GENERIC_READ, 0, FILE_OPEN, &h), STATUS_FILE_IS_A_DIRECTORY);
}

TEST_F(FileTest, ShareAccessIsEnforced)
{
    Make("shared.img", std::string(512, 0));
    HANDLE first, second;
    // The image is opened as the disk driver does: read and write, sharing only reading.
    ASSERT_EQ(Open(Path("shared.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &first),
              STATUS_SUCCESS);
    // Sharing is checked in both directions. Here the second open wants to write, which the first
    // does not share.
    EXPECT_EQ(Open(Path("shared.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &second),
              STATUS_SHARING_VIOLATION);
    // Reading is shared by the first handle, but this open does not itself share the writing that
    // the first already holds, so it fails too.
    EXPECT_EQ(Open(Path("shared.img"), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &second), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Open(Path("shared.img"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &second),
              STATUS_SUCCESS);
    ZwClose(second);
    ZwClose(first);
    // Sharing nothing succeeds only if both closes gave up their claims on the file.
    EXPECT_EQ(Open(Path("shared.img"), GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, &first), STATUS_SUCCESS);
    ZwClose(first);
}

// Each process opens host files as its own identity; attaching to a process lends its
// identity and its handle table to the thread.
TEST_F(FileTest, ProcessIdentityAndAttachment)
{
    Make("private.img", std::string(512, 'p'), 0600);
    KsIdentity owner{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
    KsIdentity nobody{65534, 65534};
    chown(Path("private.img").c_str(), owner.uid, owner.gid);
    // The test's thread runs in the system process until it attaches elsewhere. Mode 0600 admits
    // only the owner, so with this identity the open below is refused.
    KsSetProcessIdentity(PsInitialSystemProcess(), &nobody);
    HANDLE h;
    EXPECT_EQ(Open(Path("private.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &h),
              STATUS_ACCESS_DENIED);

    PEPROCESS creator;
    ASSERT_EQ(KsCreateProcess("creator", &owner, &creator), STATUS_SUCCESS);
    KeAttachProcess(creator);
    EXPECT_EQ(IoGetCurrentProcess(), creator);
    // The same request that was just refused; only the current process has changed.
    ASSERT_EQ(Open(Path("private.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &h), STATUS_SUCCESS);
    PVOID file;
    OBJECT_HANDLE_INFORMATION info;
    // The pointer belongs to no handle table, so it carries the file object across the detach. The
    // info block supplies the attributes for the second handle.
    ASSERT_EQ(
        ObReferenceObjectByHandle(h, FILE_READ_DATA | FILE_WRITE_DATA, IoFileObjectType, KernelMode, &file, &info),
        STATUS_SUCCESS);
    KeDetachProcess();
    // The creator's handle means nothing in the system process.
    PVOID none;
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, IoFileObjectType, KernelMode, &none, nullptr), STATUS_INVALID_HANDLE);
    HANDLE systemHandle;
    // Makes a handle to the existing file object in the system process's table. No file is opened
    // by name, so the identity that was refused above does not come into it.
    ASSERT_EQ(
        ObOpenObjectByPointer(file, info.HandleAttributes, nullptr, 3, IoFileObjectType, KernelMode, &systemHandle),
        STATUS_SUCCESS);
    // The value of h has a meaning only in the creator's table, so closing it takes another
    // attach.
    KeAttachProcess(creator);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    KeDetachProcess();
    // The creator ends; the file object lives on through the system handle.
    KsTerminateProcess(creator);
    // Gives back the reference held since KsCreateProcess; creator must not be used after this.
    ObfDereferenceObject(creator);
    char buffer[4] = {};
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at{};
    // The system process still could not open this file by name. The read works because it uses
    // the access of the handle, not the identity of the process.
    EXPECT_EQ(ZwReadFile(systemHandle, nullptr, nullptr, nullptr, &iosb, buffer, 4, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 4), "pppp");
    // The pointer reference is counted apart from the handles and needs its own release.
    ObfDereferenceObject(file);
    EXPECT_EQ(ZwClose(systemHandle), STATUS_SUCCESS);
}

TEST_F(FileTest, UnbufferedFilesTakeAnyBufferAndLength)
{
    Make("direct.img", std::string(8192, 'd'));
    HANDLE h;
    ASSERT_EQ(Open(Path("direct.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &h,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING |
                       FILE_RANDOM_ACCESS),
              STATUS_SUCCESS);
    std::vector<char> storage(8192 + 64);
    char* odd = storage.data() + 3;  // not aligned for the host's direct I/O
    std::memset(odd, 'x', 1000);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    // Offset, length and buffer are all unaligned. The write covers 513 to 1512, only part of each
    // of the two 512-byte sectors it touches, so the bytes around it in those sectors must
    // survive.
    at.QuadPart = 513;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, odd, 1000, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 1000u);
    // Reads back with an aligned buffer, offset and length, so the check does not lean on the
    // unaligned handling it is verifying.
    auto* aligned = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 4096, PoolTag("Tst8")));
    at.QuadPart = 0;
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, aligned, 4096, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4096u);
    // 510 to 512 are old bytes and 513 is the first new one. At the other end 513 + 1000 - 1 =
    // 1512 is the last new byte and 1513 is old again.
    EXPECT_EQ(std::string(aligned + 510, 5), "ddd"
                                             "xx");
    EXPECT_EQ(std::string(aligned + 1512, 2), "xd");
    ExFreePool(aligned);
    ZwClose(h);
}

TEST_F(FileTest, InjectedFileFaultsCarryTheirStatus)
{
    Make("faulty.img", std::string(1024, 'f'));
    // Writing appears twice with different statuses: the caller must get the status that was
    // injected, not one fixed for the kind of operation.
    struct Case {
        KsFaultKind kind;
        NTSTATUS status;
    } cases[] = {
        {KsFaultFileCreate, STATUS_ACCESS_DENIED},
        {KsFaultFileRead, STATUS_UNEXPECTED_NETWORK_ERROR},
        {KsFaultFileWrite, STATUS_VIRTUAL_CIRCUIT_CLOSED},
        {KsFaultFileWrite, STATUS_FILE_FORCED_CLOSED},
    };
    for (const Case& c : cases) {
        // Armed before the open, so a create fault strikes there, while read and write faults must
        // let the open pass and wait for their transfer.
        KsInjectFault(c.kind, 1, 0, c.status, false);
        HANDLE h;
        NTSTATUS open = Open(Path("faulty.img"), GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, &h);
        if (c.kind == KsFaultFileCreate) {
            EXPECT_EQ(open, c.status);
            // No handle was made, so there is nothing to transfer or close.
            continue;
        }
        ASSERT_EQ(open, STATUS_SUCCESS);
        char buffer[512];
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at{};
        NTSTATUS s = c.kind == KsFaultFileRead
                         ? ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 512, &at, nullptr)
                         : ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 512, &at, nullptr);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(iosb.Information, 0u);
        // The fault was used up: the next transfer works.
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 512, &at, nullptr), STATUS_SUCCESS);
        ZwClose(h);
    }
}

// Reads sent as packets under a file object straight to the file system, completed at once
// or from the file system's own thread with an MDL it attached.
struct DirectWait {
    // Set last by DirectDone, once the other fields are filled, so a thread that wakes on it may
    // read them.
    KEVENT event;
    // A copy, because the packet is freed before the test looks at the result.
    IO_STATUS_BLOCK iosb;
    bool sawMdl;
};

// Runs inside IofCallDriver or on the file system's thread, saves the outcome and releases the
// MDL. Returning STATUS_MORE_PROCESSING_REQUIRED stops further completion, so the packet stays
// with the test, which frees it.
NTSTATUS DirectDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* w = static_cast<DirectWait*>(context);
    w->iosb = irp->IoStatus;
    w->sawMdl = irp->MdlAddress != nullptr;
    if (PMDL mdl = irp->MdlAddress) {
        // The order counts: the mapping goes first, if there is one, then the page lock, then the
        // MDL that describes both.
        if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
            MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        irp->MdlAddress = nullptr;
    }
    // A waiting test may now free the packet and leave the scope that holds w, so neither may be
    // touched after this call.
    KeSetEvent(&w->event, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(FileTest, FileSystemPacketsCompleteAtOnceOrPending)
{
    Make("packets.img", std::string(2048, 'k'));
    HANDLE h;
    ASSERT_EQ(Open(Path("packets.img"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &h), STATUS_SUCCESS);
    PVOID object;
    ASSERT_EQ(ObReferenceObjectByHandle(h, 3, IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    auto* file = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT target = IoGetRelatedDeviceObject(file);
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread);
        KsSetHostFsBehaviour(fromThread, fromThread);
        std::vector<char> buffer(512, 0);
        DirectWait wait{};
        // Made anew in each pass: when the packet completes at once nobody waits, and the event is
        // left set.
        KeInitializeEvent(&wait.event, SynchronizationEvent, FALSE);
        // One stack location more than the target needs; the test takes it for itself by moving to
        // it before filling in the next one.
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
        ASSERT_NE(irp, nullptr);
        irp->UserBuffer = buffer.data();
        irp->Flags = IRP_NOCACHE | IRP_READ_OPERATION;
        irp->Tail.Overlay.OriginalFileObject = file;
        irp->Tail.Overlay.Thread = KeGetCurrentThread();
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->FileObject = file;
        next->Parameters.Read.Length = 512;
        next->Parameters.Read.ByteOffset.QuadPart = 1024;
        // The three TRUEs call the routine on success, error and cancellation alike, since nothing
        // else fills in wait.
        IoSetCompletionRoutine(irp, DirectDone, &wait, TRUE, TRUE, TRUE);
        NTSTATUS status = IofCallDriver(target, irp);
        EXPECT_EQ(status, fromThread ? STATUS_PENDING : STATUS_SUCCESS);
        // Without STATUS_PENDING, DirectDone has already run. With it, the buffer, the packet and
        // wait are still in use until the event is set.
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
        EXPECT_EQ(wait.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(wait.iosb.Information, 512u);
        EXPECT_EQ(wait.sawMdl, fromThread);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(512, 'k'));
    }
    KsSetHostFsBehaviour(false, false);
    ObfDereferenceObject(file);
    ZwClose(h);
    // A block left under either tag means that a packet or an MDL from one of the passes was not
    // freed.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Mdl ")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 0u);
}

TEST_F(FileTest, NamesCannotLeaveTheMappedDirectory)
{
    // The file exists, so dropping the "." from the second name would find it. The status must
    // therefore come from the form of the name.
    Make("inside", "x");
    ASSERT_EQ(KsMapDrive(u'Y', dir_.c_str()), STATUS_SUCCESS);
    for (const char16_t* name :
         {u"\\DosDevices\\Y:\\..\\etc\\passwd", u"\\DosDevices\\Y:\\.\\inside", u"\\DosDevices\\Y:\\a/../inside"}) {
        // The name is passed as it stands, without Open, which builds its names from host paths.
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE h;
        EXPECT_EQ(
            ZwCreateFile(&h, GENERIC_READ, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_INVALID);
    }
}

}  // namespace
