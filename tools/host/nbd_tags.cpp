/*
 * Keeps a list of tags, one for each tagged connection, and derives from it which clients use a
 * disk. Clients are told apart by id, so connect and disconnect are logged for a client's first
 * and last connection to a slot, not for those between. g_lock covers each entry point whole; the
 * helpers expect it to be held.
 */
#include "nbd_tags.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host_log.h"

namespace veldrahost {
namespace {

struct Tag {
    // Unique in the list, while id may repeat across the connections of one client.
    uint64_t connection;
    int slot;
    uint64_t id;
};

std::mutex g_lock;
std::vector<Tag> g_tags;

bool Tagged(uint64_t id, int slot)
{
    return std::any_of(g_tags.begin(), g_tags.end(), [&](const Tag& t) { return t.id == id && t.slot == slot; });
}

char LetterOf(int slot) { return static_cast<char>('A' + slot); }

}  // namespace

void NoteNbdTag(uint64_t connection, int slot, uint64_t id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // A connection holds one disk: a second tag replaces the first.
    bool known = Tagged(id, slot);
    // Done after the lookup above: erasing first would make a client that repeats its only tag
    // look new and log it again.
    std::erase_if(g_tags, [connection](const Tag& t) { return t.connection == connection; });
    g_tags.push_back({connection, slot, id});
    // An NBD client opens several connections; it is named once.
    if (!known)
        LogF("veldra-host: NBD client connected to %c:", LetterOf(slot));
}

void ForgetNbdConnection(uint64_t connection)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it =
        std::find_if(g_tags.begin(), g_tags.end(), [connection](const Tag& t) { return t.connection == connection; });
    if (it == g_tags.end())
        return;
    // Copied because the erase invalidates the iterator, and the slot and id are still needed.
    Tag gone = *it;
    g_tags.erase(it);
    if (!Tagged(gone.id, gone.slot))
        LogF("veldra-host: NBD client of %c: disconnected", LetterOf(gone.slot));
}

void ForgetNbdDisk(int slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Logs nothing; when these connections close later, ForgetNbdConnection finds no tag and
    // returns.
    std::erase_if(g_tags, [slot](const Tag& t) { return t.slot == slot; });
}

tools_common::NbdUse NbdUseOf(int slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<uint64_t> ids;
    uint32_t handles = 0;
    for (const Tag& t : g_tags) {
        if (t.slot != slot)
            continue;
        ++handles;
        // Three tags with ids 7, 7 and 9 give two clients and three handles.
        if (std::find(ids.begin(), ids.end(), t.id) == ids.end())
            ids.push_back(t.id);
    }
    return {static_cast<uint32_t>(ids.size()), handles};
}

}  // namespace veldrahost
