// The nbdkit plugin "veldra": every drive letter of a veldra-host that is a disk is an export
// named by its letter. Parameters: socket=PATH (the host's socket), clients=N (remote clients
// per NBD connection, so that its parallel requests overlap; default 4), letter=X (serve only
// that letter's disk), max-connections=N (NBD connections served at once; default 64).
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk_connection.h"
#include "drive_letter.h"
#include "export_probe.h"
#include "socket_path.h"
#include "veldra_disk/protocol.h"

namespace {

using veldra::kSectorBytes;
constexpr uint32_t kPreferredBlock = 4096;
constexpr uint32_t kMaxBlock = 32u << 20;

std::string g_socket;
uint32_t g_clients = 4;
uint32_t g_maxConnections = 64;
std::atomic<uint32_t> g_connections{0};
char g_only = 0;  // the one letter served, or 0 for every letter

bool LetterOf(const char* name, char* letter);

// A number from 1 to most; 0 or -1 (said to nbdkit).
int ParseCount(const char* key, const char* value, uint32_t most, uint32_t* out)
{
    if (nbdkit_parse_uint32_t(key, value, out) == -1)
        return -1;
    if (*out < 1 || *out > most) {
        nbdkit_error("%s: must be 1 to %u", key, most);
        return -1;
    }
    return 0;
}

int Config(const char* key, const char* value)
{
    if (std::strcmp(key, "socket") == 0) {
        if (!value[0]) {
            nbdkit_error("socket: empty path");
            return -1;
        }
        g_socket = value;
        return 0;
    }
    if (std::strcmp(key, "clients") == 0)
        return ParseCount(key, value, 64, &g_clients);
    if (std::strcmp(key, "max-connections") == 0)
        return ParseCount(key, value, 1024, &g_maxConnections);
    if (std::strcmp(key, "letter") == 0) {
        char letter = 0;
        std::string given = value;
        if (given.size() == 2 && given[1] == ':')
            given.pop_back();
        if (!LetterOf(given.c_str(), &letter)) {
            nbdkit_error("letter: '%s' is not a drive letter", value);
            return -1;
        }
        g_only = letter;
        return 0;
    }
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
}

int ConfigComplete()
{
    if (g_socket.empty())
        g_socket = tools_common::DefaultSocketPath();
    return 0;
}

// An export name is one letter, either case.
bool LetterOf(const char* name, char* letter)
{
    if (!name || !name[0] || name[1])
        return false;
    *letter = tools_common::UpcaseLetter(name[0]);
    return *letter != 0;
}

int ListExports(int, int, struct nbdkit_exports* exports)
{
    std::string letters, why;
    if (int error = nbd_plugin::ListDiskLetters(g_socket, &letters, &why)) {
        nbdkit_error("%s", why.c_str());
        errno = error;
        return -1;
    }
    for (char letter : letters) {
        if (g_only && letter != g_only)
            continue;
        char name[2] = {letter, 0};
        char description[32];
        std::snprintf(description, sizeof description, "Veldra disk %c:", letter);
        if (nbdkit_add_export(exports, name, description) == -1)
            return -1;
    }
    return 0;
}

// A client that names no export gets the first disk.
const char* DefaultExport(int, int)
{
    std::string letters, why;
    if (nbd_plugin::ListDiskLetters(g_socket, &letters, &why)) {
        nbdkit_error("%s", why.c_str());
        return nullptr;
    }
    if (g_only) {
        char name[2] = {g_only, 0};
        return nbdkit_strdup_intern(name);
    }
    if (letters.empty()) {
        nbdkit_error("no disk is mounted");
        return nullptr;
    }
    char name[2] = {letters[0], 0};
    return nbdkit_strdup_intern(name);
}

void* Open(int readOnly)
{
    const char* name = nbdkit_export_name();
    char letter = 0;
    if (!LetterOf(name, &letter)) {
        nbdkit_error("export '%s' is not a drive letter", name ? name : "");
        errno = ENOENT;
        return nullptr;
    }
    if (g_only && letter != g_only) {
        nbdkit_error("%c: is not served here (this server serves %c: only)", letter, g_only);
        errno = ENOENT;
        return nullptr;
    }
    if (g_connections.fetch_add(1) >= g_maxConnections) {
        g_connections.fetch_sub(1);
        nbdkit_error("this server serves at most %u NBD connections at once (max-connections); try again later",
                     g_maxConnections);
        errno = EBUSY;
        return nullptr;
    }
    nbd_plugin::DiskConnection* connection = nullptr;
    std::string why;
    if (int error = nbd_plugin::OpenDiskConnection(g_socket, letter, readOnly != 0, g_clients, &connection, &why)) {
        g_connections.fetch_sub(1);
        nbdkit_error("%s", why.c_str());
        errno = error;
        return nullptr;
    }
    return connection;
}

void Close(void* handle)
{
    nbd_plugin::CloseDiskConnection(static_cast<nbd_plugin::DiskConnection*>(handle));
    g_connections.fetch_sub(1);
}

void Unload() { nbd_plugin::StopSpareReaper(); }

int64_t GetSize(void* handle)
{
    return static_cast<int64_t>(nbd_plugin::QueryDiskFacts(static_cast<nbd_plugin::DiskConnection*>(handle)).length);
}

int BlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum)
{
    *minimum = kSectorBytes;
    *preferred = kPreferredBlock;
    *maximum = kMaxBlock;
    return 0;
}

int CanWrite(void* handle)
{
    return nbd_plugin::QueryDiskFacts(static_cast<nbd_plugin::DiskConnection*>(handle)).writable;
}

// Every connection reaches the same disk queue and keeps no cache of its own.
int CanMultiConn(void*) { return 1; }

// A flush reaches the image: the disk queues it behind the writes before it and the host
// flushes the image file (docs/nbd.md says what it guarantees in each cache mode). FUA is a
// write followed by a flush, which nbdkit does for us.
// A read-only connection holds nothing to flush (and its handle may not flush).
int CanFlush(void* handle)
{
    return nbd_plugin::QueryDiskFacts(static_cast<nbd_plugin::DiskConnection*>(handle)).writable;
}
int CanFua(void*) { return NBDKIT_FUA_EMULATE; }
// Only a disk mounted with discards allowed takes trims; without, none is advertised and nbdkit
// refuses a client's trim itself.
int CanTrim(void* handle) { return nbd_plugin::QueryDiskFacts(static_cast<nbd_plugin::DiskConnection*>(handle)).trims; }
int CanZero(void*) { return 1; }
int CanFastZero(void*) { return 0; }
int CanCache(void*) { return NBDKIT_CACHE_NONE; }
// Holes of the image are reported as holes (not as zeros: a hole decrypts to noise), so that a
// client knows which writes may need space that the storage lacks.
int CanExtents(void*) { return 1; }

// Requests must be whole sectors at sector offsets; anything else changes nothing.
bool Aligned(uint32_t count, uint64_t offset, const char* what)
{
    if (count % kSectorBytes == 0 && offset % kSectorBytes == 0 && count <= kMaxBlock)
        return true;
    nbdkit_error("%s of %u bytes at %llu: %s", what, count, static_cast<unsigned long long>(offset),
                 count > kMaxBlock ? "longer than 32 MiB" : "not whole 512-byte sectors");
    nbdkit_set_error(EINVAL);
    return false;
}

int Fail(int error)
{
    nbdkit_set_error(error);
    return -1;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t)
{
    if (!Aligned(count, offset, "read"))
        return -1;
    if (int error = nbd_plugin::ReadDisk(static_cast<nbd_plugin::DiskConnection*>(handle), buffer, count, offset)) {
        nbdkit_error("read of %u bytes at %llu: %s", count, static_cast<unsigned long long>(offset),
                     std::strerror(error));
        return Fail(error);
    }
    return 0;
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t)
{
    if (!Aligned(count, offset, "write"))
        return -1;
    if (int error = nbd_plugin::WriteDisk(static_cast<nbd_plugin::DiskConnection*>(handle), buffer, count, offset)) {
        nbdkit_error("write of %u bytes at %llu: %s", count, static_cast<unsigned long long>(offset),
                     std::strerror(error));
        return Fail(error);
    }
    return 0;
}

// Zeroing of any length: written as zeros a piece at a time. Not fast, so a client that asks
// for a fast zero is told to write the zeros itself.
int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags)
{
    if (flags & NBDKIT_FLAG_FAST_ZERO)
        return Fail(ENOTSUP);
    if (count % kSectorBytes || offset % kSectorBytes) {
        nbdkit_error("zero of %u bytes at %llu: not whole 512-byte sectors", count,
                     static_cast<unsigned long long>(offset));
        return Fail(EINVAL);
    }
    if (int error = nbd_plugin::ZeroDisk(static_cast<nbd_plugin::DiskConnection*>(handle), count, offset)) {
        nbdkit_error("zero of %u bytes at %llu: %s", count, static_cast<unsigned long long>(offset),
                     std::strerror(error));
        return Fail(error);
    }
    return 0;
}

// A trim of the whole sectors inside the range (a trim may leave any part untouched); the disk
// gives back the image blocks wholly inside those.
int Trim(void* handle, uint32_t count, uint64_t offset, uint32_t)
{
    uint64_t start = (offset + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    uint64_t end = (offset + count) / kSectorBytes * kSectorBytes;
    if (end <= start)
        return 0;
    if (int error = nbd_plugin::TrimDisk(static_cast<nbd_plugin::DiskConnection*>(handle), end - start, start)) {
        nbdkit_error("trim of %u bytes at %llu: %s", count, static_cast<unsigned long long>(offset),
                     std::strerror(error));
        return Fail(error);
    }
    return 0;
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* extents)
{
    for (const nbd_plugin::VolumeExtent& e :
         nbd_plugin::DiskExtents(static_cast<nbd_plugin::DiskConnection*>(handle), offset, count)) {
        if (nbdkit_add_extent(extents, e.offset, e.length, e.hole ? NBDKIT_EXTENT_HOLE : 0) == -1)
            return -1;
        if (flags & NBDKIT_FLAG_REQ_ONE)
            break;
    }
    return 0;
}

int Flush(void* handle, uint32_t)
{
    if (int error = nbd_plugin::FlushDisk(static_cast<nbd_plugin::DiskConnection*>(handle))) {
        nbdkit_error("flush: %s", std::strerror(error));
        return Fail(error);
    }
    return 0;
}

struct nbdkit_plugin MakePlugin()
{
    struct nbdkit_plugin p {};
    p.name = "veldra";
    p.longname = "Veldra encrypted disks";
    p.version = VELDRA_VERSION;
    p.description = "Serves each disk letter of a veldra-host as an export named by its letter.";
    p.unload = Unload;
    p.config = Config;
    p.config_complete = ConfigComplete;
    p.config_help = "socket=<PATH>     The host's socket (default: veldra-host's).\n"
                    "clients=<N>       Host clients per NBD connection (default 4).\n"
                    "letter=<X>        Serve only the disk of drive letter X.\n"
                    "max-connections=<N> NBD connections served at once (default 64).";
    p.magic_config_key = "socket";
    p.list_exports = ListExports;
    p.default_export = DefaultExport;
    p.open = Open;
    p.close = Close;
    p.get_size = GetSize;
    p.block_size = BlockSize;
    p.can_write = CanWrite;
    p.can_multi_conn = CanMultiConn;
    p.can_flush = CanFlush;
    p.can_fua = CanFua;
    p.can_trim = CanTrim;
    p.can_zero = CanZero;
    p.can_fast_zero = CanFastZero;
    p.can_cache = CanCache;
    p.can_extents = CanExtents;
    p.pread = Pread;
    p.pwrite = Pwrite;
    p.flush = Flush;
    p.zero = Zero;
    p.trim = Trim;
    p.extents = Extents;
    return p;
}

struct nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
NBDKIT_REGISTER_PLUGIN(g_plugin)
