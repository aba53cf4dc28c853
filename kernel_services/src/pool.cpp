// Tagged pools with per-tag accounting of live blocks and bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

namespace kernel_services {
namespace {

constexpr uint32_t kPoolMagic = 0x504F4F4C;   // "POOL"
constexpr uint32_t kFreedMagic = 0x46524545;  // "FREE"

// Usage per tag in a fixed open-addressed table; a slot's tag is claimed once and kept.
struct TagUsage {
    std::atomic<ULONG> tag;
    std::atomic<uint64_t> blocks;
    std::atomic<uint64_t> bytes;
};

struct PoolHeader {
    uint32_t magic;
    ULONG tag;
    POOL_TYPE type;
    uint32_t sizeClass;   // 0, or the packet cache class the block returns to
    uint32_t threadSlot;  // the counting slot its tag had on the thread that made it
    size_t size;
    size_t capacity;  // bytes the block can hold (a reused transfer buffer may be larger)
    TagUsage* usage;  // the tag's counters, found once at allocation
    void* base;       // what the host allocator returned
    PoolHeader* prev;
    PoolHeader* next;
};

constexpr size_t kHeaderRoom = (sizeof(PoolHeader) + 15) & ~size_t(15);

std::mutex g_poolLock;
PoolHeader* g_blocks = nullptr;

constexpr size_t kTagSlots = 512;
TagUsage g_usage[kTagSlots];
TagUsage g_overflow;  // tags beyond the table share one slot

TagUsage& UsageOf(ULONG tag, bool claim)
{
    ULONG key = tag ? tag : 0xFFFFFFFFu;  // 0 marks a free slot
    size_t i = (key * 2654435761u) % kTagSlots;
    for (size_t probe = 0; probe < kTagSlots; ++probe, i = (i + 1) % kTagSlots) {
        ULONG seen = g_usage[i].tag.load(std::memory_order_acquire);
        if (seen == key)
            return g_usage[i];
        if (seen == 0) {
            if (!claim)
                return g_overflow;
            if (g_usage[i].tag.compare_exchange_strong(seen, key) || seen == key)
                return g_usage[i];
        }
    }
    return g_overflow;
}

// Packets, MDLs and small system buffers are made and released for every request: each
// thread keeps a few released blocks of each size class for reuse instead of going to the host
// allocator and the live-block list. They are accounted like any block while handed out.
constexpr ULONG kSystemBufferTag = PoolTag("SysB");

constexpr size_t kClassSizes[] = {0, 64, 128, 256, 512, 1024};
constexpr uint32_t kClasses = sizeof kClassSizes / sizeof kClassSizes[0];
constexpr uint32_t kCachePerClass = 32;

// The counts of packet blocks are kept by the thread that makes or releases them, without a
// locked instruction, and summed when someone asks; a thread folds its counts into the tag's
// own when it ends.
constexpr uint32_t kThreadTags = 4;
struct ThreadTagUsage {
    TagUsage* usage;
    std::atomic<int64_t> blocks;
    std::atomic<int64_t> bytes;
};

struct PacketCache {
    PoolHeader* free[kClasses];
    uint32_t count[kClasses];
    bool registered;
    ThreadTagUsage tags[kThreadTags];
};
__attribute__((tls_model("initial-exec"))) thread_local PacketCache t_packetCache = {};

std::mutex g_threadUsageLock;
// Never destroyed: a thread that ends after the process began its exit (a disk worker still
// winding down while static objects are destroyed) still takes its cache off the list.
std::vector<PacketCache*>& g_threadCaches = *new std::vector<PacketCache*>;

// Releases a thread's cached blocks and hands its counts back when the thread ends; made on
// the thread's first packet block.
struct PacketCacheFlush {
    ~PacketCacheFlush()
    {
        PacketCache& cache = t_packetCache;
        {
            std::lock_guard<std::mutex> guard(g_threadUsageLock);
            for (auto& t : cache.tags)
                if (t.usage) {
                    t.usage->blocks.fetch_add(static_cast<uint64_t>(t.blocks.load()));
                    t.usage->bytes.fetch_add(static_cast<uint64_t>(t.bytes.load()));
                    t.usage = nullptr;
                }
            for (size_t i = 0; i < g_threadCaches.size(); ++i)
                if (g_threadCaches[i] == &cache) {
                    g_threadCaches.erase(g_threadCaches.begin() + static_cast<long>(i));
                    break;
                }
        }
        for (auto*& list : cache.free)
            while (list) {
                PoolHeader* next = list->next;
                std::free(list->base);
                list = next;
            }
    }
};

// Adds to a tag's count on this thread; tags beyond the thread's few slots count globally.
// hint is the slot the tag had when the block was made (threads fill their slots in the
// order they meet the tags, so it is usually right); returns the slot used.
inline void AddToSlot(ThreadTagUsage& t, int64_t blocks, int64_t bytes)
{
    t.blocks.store(t.blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    t.bytes.store(t.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

__attribute__((noinline)) uint32_t CountPacketInNewSlot(TagUsage* usage, int64_t blocks, int64_t bytes)
{
    PacketCache& cache = t_packetCache;
    auto add = [&](ThreadTagUsage& t) { AddToSlot(t, blocks, bytes); };
    if (!cache.registered) {
        static thread_local PacketCacheFlush flush;
        (void)&flush;
        std::lock_guard<std::mutex> guard(g_threadUsageLock);
        g_threadCaches.push_back(&cache);
        cache.registered = true;
    }
    for (uint32_t i = 0; i < kThreadTags; ++i) {
        ThreadTagUsage& t = cache.tags[i];
        if (t.usage == usage) {
            add(t);
            return i;
        }
        if (!t.usage) {
            std::lock_guard<std::mutex> guard(g_threadUsageLock);
            t.blocks.store(blocks, std::memory_order_relaxed);
            t.bytes.store(bytes, std::memory_order_relaxed);
            t.usage = usage;
            return i;
        }
    }
    usage->blocks.fetch_add(static_cast<uint64_t>(blocks), std::memory_order_relaxed);
    usage->bytes.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    return kThreadTags;
}

inline uint32_t CountPacket(TagUsage* usage, int64_t blocks, int64_t bytes, uint32_t hint)
{
    PacketCache& cache = t_packetCache;
    if (hint < kThreadTags && cache.tags[hint].usage == usage) {
        AddToSlot(cache.tags[hint], blocks, bytes);
        return hint;
    }
    // A cached block often last served another tag of the same size: look through the
    // thread's few slots before taking the slow path.
    for (uint32_t i = 0; i < kThreadTags; ++i)
        if (cache.tags[i].usage == usage) {
            AddToSlot(cache.tags[i], blocks, bytes);
            return i;
        }
    return CountPacketInNewSlot(usage, blocks, bytes);
}

// A disk worker makes and releases one cache-aligned transfer buffer per request. Each thread
// keeps the last one it released (up to 4 MiB) for its next request, so large buffers are not
// mapped and faulted in afresh every time.
constexpr size_t kTransferCacheLimit = size_t(4) << 20;
__attribute__((tls_model("initial-exec"))) thread_local PoolHeader* t_transferBuffer = nullptr;

struct TransferBufferRelease {
    ~TransferBufferRelease()
    {
        if (t_transferBuffer)
            std::free(t_transferBuffer->base);
        t_transferBuffer = nullptr;
    }
};

bool CacheAligned(POOL_TYPE type) { return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned; }

PoolHeader* HeaderOfBlock(void* block)
{
    auto* header = reinterpret_cast<PoolHeader*>(static_cast<char*>(block) - kHeaderRoom);
    if (header->magic == kFreedMagic)
        BugCheck("pool block released twice");
    if (header->magic != kPoolMagic)
        BugCheck("release of memory that is not a pool block");
    return header;
}

}  // namespace

void* PacketAlloc(size_t size, ULONG tag)
{
    uint32_t c = 1;
    while (c < kClasses && kClassSizes[c] < size)
        ++c;
    if (c == kClasses || kExactPoolBlocks)
        return InternalAlloc(NonPagedPool, size, tag);
    PacketCache& cache = t_packetCache;
    PoolHeader* header = cache.free[c];
    if (header) {
        cache.free[c] = header->next;
        cache.count[c]--;
    } else {
        void* base = std::malloc(kHeaderRoom + kClassSizes[c]);
        if (!base)
            return nullptr;
        header = static_cast<PoolHeader*>(base);
        header->base = base;
        header->sizeClass = c;
    }
    header->magic = kPoolMagic;
    header->type = NonPagedPool;
    header->size = size;
    header->prev = header->next = nullptr;
    header->tag = tag;
    // The thread's counting slots usually know the tag already; the table is searched only
    // for a tag new to this thread.
    for (uint32_t i = 0; i < kThreadTags; ++i) {
        ThreadTagUsage& t = cache.tags[i];
        if (t.usage && tag && t.usage->tag.load(std::memory_order_relaxed) == tag) {
            header->usage = t.usage;
            header->threadSlot = i;
            AddToSlot(t, 1, static_cast<int64_t>(size));
            return reinterpret_cast<char*>(header) + kHeaderRoom;
        }
    }
    header->usage = &UsageOf(tag, true);
    header->threadSlot = CountPacketInNewSlot(header->usage, 1, static_cast<int64_t>(size));
    return reinterpret_cast<char*>(header) + kHeaderRoom;
}

void* InternalAlloc(POOL_TYPE type, size_t size, ULONG tag)
{
    size_t alignment = CacheAligned(type) ? KS_PAGE_SIZE : 16;
    size_t room = CacheAligned(type) ? KS_PAGE_SIZE : kHeaderRoom;
    if (size > (size_t(1) << 40))
        return nullptr;
    PoolHeader* header = nullptr;
    char* block;
    if (!kExactPoolBlocks && CacheAligned(type) && t_transferBuffer && t_transferBuffer->capacity >= size) {
        header = t_transferBuffer;
        t_transferBuffer = nullptr;
        block = reinterpret_cast<char*>(header) + kHeaderRoom;
    } else {
        void* base = nullptr;
        if (posix_memalign(&base, alignment, room + size) != 0)
            return nullptr;
        block = static_cast<char*>(base) + room;
        header = reinterpret_cast<PoolHeader*>(block - kHeaderRoom);
        header->base = base;
        header->capacity = size;
    }
    header->magic = kPoolMagic;
    header->tag = tag;
    header->type = type;
    header->sizeClass = 0;
    header->size = size;
    TagUsage& usage = UsageOf(tag, true);
    header->usage = &usage;
    usage.blocks.fetch_add(1, std::memory_order_relaxed);
    usage.bytes.fetch_add(size, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_poolLock);
    header->prev = nullptr;
    header->next = g_blocks;
    if (g_blocks)
        g_blocks->prev = header;
    g_blocks = header;
    return block;
}

void InternalFree(void* block)
{
    if (!block)
        return;
    PoolHeader* header = HeaderOfBlock(block);
    if (uint32_t c = header->sizeClass) {
        CountPacket(header->usage, -1, -static_cast<int64_t>(header->size), header->threadSlot);
        // What a request carried (a key record, say) does not stay in a cached system buffer.
        if (header->tag == kSystemBufferTag)
            std::memset(block, 0, header->size);
        header->magic = kFreedMagic;
        PacketCache& cache = t_packetCache;
        if (cache.count[c] < kCachePerClass) {
            header->next = cache.free[c];
            cache.free[c] = header;
            cache.count[c]++;
        } else {
            std::free(header->base);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        if (header->prev)
            header->prev->next = header->next;
        else
            g_blocks = header->next;
        if (header->next)
            header->next->prev = header->prev;
    }
    header->usage->blocks.fetch_sub(1, std::memory_order_relaxed);
    header->usage->bytes.fetch_sub(header->size, std::memory_order_relaxed);
    // Large system buffers, and every one when the caches are off, are released here: what
    // the request carried does not stay behind in freed memory either.
    if (header->tag == kSystemBufferTag)
        explicit_bzero(block, header->size);
    header->magic = kFreedMagic;
    if (!kExactPoolBlocks && CacheAligned(header->type) && header->capacity <= kTransferCacheLimit) {
        static thread_local TransferBufferRelease release;
        (void)&release;
        if (t_transferBuffer && t_transferBuffer->capacity > header->capacity) {
            std::free(header->base);
        } else {
            if (t_transferBuffer)
                std::free(t_transferBuffer->base);
            t_transferBuffer = header;
        }
        return;
    }
    std::free(header->base);
}

void FreeAllPoolBlocks()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    while (g_blocks) {
        PoolHeader* header = g_blocks;
        g_blocks = header->next;
        header->magic = kFreedMagic;
        // Blocks a driver never released (a key nobody freed, say) are wiped at shutdown.
        explicit_bzero(reinterpret_cast<char*>(header) + kHeaderRoom, header->size);
        std::free(header->base);
    }
    for (auto& usage : g_usage) {
        usage.blocks = 0;
        usage.bytes = 0;
    }
    g_overflow.blocks = 0;
    g_overflow.bytes = 0;
    std::lock_guard<std::mutex> threads(g_threadUsageLock);
    for (PacketCache* cache : g_threadCaches)
        for (auto& t : cache->tags) {
            t.blocks = 0;
            t.bytes = 0;
        }
}

}  // namespace kernel_services

using namespace kernel_services;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    if ((type == PagedPool || type == PagedPoolCacheAligned) && KeGetCurrentIrql() > APC_LEVEL && Exec().checkIrql)
        BugCheck("paged pool allocated at DISPATCH_LEVEL");
    NTSTATUS ignored;
    if (ShouldFail(KsFaultPool, tag, &ignored))
        return nullptr;
    return InternalAlloc(type, size, tag);
}

void ExFreePool(PVOID block)
{
    if (!block)
        BugCheck("ExFreePool of a null block");
    InternalFree(block);
}

void ExFreePoolWithTag(PVOID block, ULONG tag)
{
    if (!block)
        BugCheck("ExFreePoolWithTag of a null block");
    if (HeaderOfBlock(block)->tag != tag)
        BugCheck("pool block released with a tag it was not allocated with");
    InternalFree(block);
}

KsPoolUsage KsQueryPoolTag(ULONG tag)
{
    TagUsage& usage = UsageOf(tag, false);
    if (&usage == &g_overflow)
        return {0, 0};
    int64_t blocks = static_cast<int64_t>(usage.blocks.load());
    int64_t bytes = static_cast<int64_t>(usage.bytes.load());
    std::lock_guard<std::mutex> guard(g_threadUsageLock);
    for (PacketCache* cache : g_threadCaches)
        for (auto& t : cache->tags)
            if (t.usage == &usage) {
                blocks += t.blocks.load(std::memory_order_relaxed);
                bytes += t.bytes.load(std::memory_order_relaxed);
            }
    return {static_cast<uint64_t>(blocks), static_cast<uint64_t>(bytes)};
}

void KsForEachPoolBlock(KsPoolVisitor visit, void* context)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    for (PoolHeader* h = g_blocks; h; h = h->next)
        visit(context, h->tag, reinterpret_cast<char*>(h) + kHeaderRoom, h->size);
}
