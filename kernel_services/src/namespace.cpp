// The object namespace: directories, named objects and symbolic links, names compared
// without regard to case.
#include "internal.h"

namespace kernel_services {
namespace {

// Keeps a flat map from upcased full path to directory, object or link. The tree exists only
// through two rules: an insertion needs its parent to be present as a directory, and a lookup
// walks the path prefix by prefix. ResetNamespace must run first, because it creates the
// directories that later insertions need as parents. LookupName restarts whenever it meets a link
// and returns a referenced object with the unused rest of the path. One lock guards the map, while
// the string converters work on their arguments alone.
struct NameEntry {
    enum Kind {
        Directory,
        Object,
        Link
    } kind;
    std::u16string name;     // as given, for display
    void* object = nullptr;  // Object: not referenced (the owner removes the name first)
    std::u16string target;   // Link
};

std::mutex g_nameLock;
std::map<std::u16string, NameEntry> g_names;  // keyed by the upcased full name

std::u16string Upcase(const std::u16string& s)
{
    std::u16string r = s;
    for (auto& c : r)
        c = RtlUpcaseUnicodeChar(c);
    return r;
}

// "\Device\Disk" gives "\Device"; "\Device" gives the root, because its only backslash is at index
// 0.
std::u16string ParentOf(const std::u16string& name)
{
    size_t slash = name.rfind(u'\\');
    if (slash == 0 || slash == std::u16string::npos)
        return u"\\";
    return name.substr(0, slash);
}

// Accepts the root "\" itself, which Insert then refuses separately. Names such as "Device", "\A\"
// and "\A\\B" fail.
bool WellFormed(const std::u16string& name)
{
    if (name.empty() || name[0] != u'\\')
        return false;
    if (name.size() > 1 && name.back() == u'\\')
        return false;
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] == u'\\' && name[i - 1] == u'\\')
            return false;
    // Counted strings can carry an embedded zero character, which would cut the name short
    // wherever it is treated as terminated.
    return name.find(u'\0') == std::u16string::npos;
}

NTSTATUS Insert(const std::u16string& name, NameEntry entry)
{
    if (!WellFormed(name) || name == u"\\")
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string key = Upcase(name);
    // The collision test and the insertion share one hold of the lock, so two callers adding the
    // same name cannot both succeed.
    std::lock_guard<std::mutex> guard(g_nameLock);
    auto parent = g_names.find(Upcase(ParentOf(name)));
    if (parent == g_names.end() || parent->second.kind != NameEntry::Directory)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (g_names.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    // The key has lost the caller's case, so the spelling is kept here; callers leave the field
    // empty.
    entry.name = name;
    g_names.emplace(key, std::move(entry));
    return STATUS_SUCCESS;
}

}  // namespace

void ResetNamespace()
{
    std::lock_guard<std::mutex> guard(g_nameLock);
    g_names.clear();
    // These entries bypass Insert, which refuses the root and would find no parent for the others.
    for (const char16_t* dir : {u"\\", u"\\Device", u"\\DosDevices", u"\\Driver"})
        g_names[Upcase(dir)] = {NameEntry::Directory, dir, nullptr, {}};
    // "\??" is the short name of the drive-letter directory.
    g_names[u"\\??"] = {NameEntry::Link, u"\\??", nullptr, u"\\DosDevices"};
}

NTSTATUS InsertName(const std::u16string& name, void* object)
{
    return Insert(name, {NameEntry::Object, {}, object, {}});
}

void RemoveName(const std::u16string& name)
{
    std::lock_guard<std::mutex> guard(g_nameLock);
    auto it = g_names.find(Upcase(name));
    // A missing name, a directory or a link is left alone without an error.
    if (it != g_names.end() && it->second.kind == NameEntry::Object)
        g_names.erase(it);
}

// Compares the stored target text without resolving it, so a link that reaches the target through
// another link stays.
void RemoveLinksTo(const std::u16string& target)
{
    std::u16string key = Upcase(target);
    std::lock_guard<std::mutex> guard(g_nameLock);
    for (auto it = g_names.begin(); it != g_names.end();) {
        if (it->second.kind == NameEntry::Link && Upcase(it->second.target) == key)
            it = g_names.erase(it);
        else
            ++it;
    }
}

NTSTATUS LookupName(const std::u16string& fullName, void** object, std::u16string* remainder)
{
    std::u16string name = fullName;
    // Bounds the number of link substitutions: a link that leads back to itself ends in
    // STATUS_OBJECT_NAME_NOT_FOUND instead of looping forever.
    for (int reparse = 0; reparse < 32; ++reparse) {
        // Checked on every pass, because a link's target is stored unchecked and may lack the
        // leading backslash.
        if (name.empty() || name[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::lock_guard<std::mutex> guard(g_nameLock);
        // Walk the components from the root; stop at the first object or link.
        size_t end = 0;
        bool restarted = false;
        while (true) {
            size_t next = name.find(u'\\', end + 1);
            std::u16string prefix = name.substr(0, next);
            auto it = g_names.find(Upcase(prefix));
            bool last = next == std::u16string::npos;
            // A missing final component is a missing name; one missing earlier is a missing path.
            if (it == g_names.end())
                return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            // The rest keeps its leading backslash, so it can be appended directly to a link's
            // target.
            std::u16string rest = last ? std::u16string() : name.substr(next);
            if (it->second.kind == NameEntry::Link) {
                name = it->second.target + rest;
                restarted = true;
                break;
            }
            if (it->second.kind == NameEntry::Object) {
                *object = it->second.object;
                // Referenced while the lock is held: the owner must take the lock to remove the
                // name before the object goes, so an entry found here still points to a live
                // object.
                ObfReferenceObject(*object);
                *remainder = rest;
                return STATUS_SUCCESS;
            }
            if (last)
                return STATUS_OBJECT_TYPE_MISMATCH;  // a directory is not something to open
            end = next;
        }
        if (!restarted)
            break;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::u16string ToU16(const UNICODE_STRING* s)
{
    if (!s || !s->Buffer)
        return {};
    // Length counts bytes, not characters, and the buffer needs no terminator.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string ToUtf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
            // below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // An unpaired surrogate has no UTF-8 form and becomes the replacement character.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            c = 0xFFFD;
            extra = 0;
        }
        ++i;
        for (int k = 0; k < extra; ++k, ++i) {
            // A byte that does not continue the sequence is not consumed, so decoding resumes at
            // it: C3 41 gives U+FFFD and then "A".
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        }
        if (c >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D
            // and whose low ten bits 0x200 give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace kernel_services

using namespace kernel_services;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING targetName)
{
    if (!linkName || !targetName || !linkName->Buffer || !targetName->Buffer)
        return STATUS_INVALID_PARAMETER;
    // The target need not exist yet; it is resolved at each lookup.
    return Insert(ToU16(linkName), {NameEntry::Link, {}, nullptr, ToU16(targetName)});
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName)
{
    if (!linkName || !linkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_nameLock);
    auto it = g_names.find(Upcase(ToU16(linkName)));
    if (it == g_names.end() || it->second.kind != NameEntry::Link)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    g_names.erase(it);
    return STATUS_SUCCESS;
}
