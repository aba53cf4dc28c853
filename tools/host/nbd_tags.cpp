/*
 * Keeps one list of tags behind one mutex. A tag is added or replaced by its connection, dropped
 * by connection or by slot, and counted by slot, each in a linear pass.
 */
#include "nbd_tags.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace veldrahost {
namespace {

struct Tag {
    uint64_t connection;
    int slot;
    uint64_t id;
};

std::mutex g_lock;
std::vector<Tag> g_tags;

}  // namespace

void NoteNbdTag(uint64_t connection, int slot, uint64_t id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // A connection holds one disk: a second tag replaces the first.
    for (Tag& t : g_tags) {
        if (t.connection == connection) {
            t = {connection, slot, id};
            return;
        }
    }
    g_tags.push_back({connection, slot, id});
}

void ForgetNbdConnection(uint64_t connection)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::erase_if(g_tags, [connection](const Tag& t) { return t.connection == connection; });
}

void ForgetNbdDisk(int slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::erase_if(g_tags, [slot](const Tag& t) { return t.slot == slot; });
}

vtools::NbdUse NbdUseOf(int slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<uint64_t> ids;
    uint32_t handles = 0;
    for (const Tag& t : g_tags) {
        if (t.slot != slot)
            continue;
        ++handles;
        // One client may tag several connections with the same id, so ids are counted once and
        // handles every time: four connections sharing an id give {1, 4}, and an untagged slot
        // gives {0, 0}.
        if (std::find(ids.begin(), ids.end(), t.id) == ids.end())
            ids.push_back(t.id);
    }
    return {static_cast<uint32_t>(ids.size()), handles};
}

}  // namespace veldrahost
