// Drive mapping: one device and one "X:" link per mapped host directory, and the translation of
// names on a drive to host paths and back.
#include <sys/stat.h>

#include <cstring>

#include "host_fs_internal.h"

namespace kernel_services::hostfs {
namespace {

// Keeps a table from drive letter to device under g_volumeLock; the device's extension holds the
// host directory. A mapping enters the table only once its device and link exist, and unmapping
// takes it out before deleting either. Translation to a host path reads the extension alone, while
// the way back searches the table. The driver has to be set before the first drive is mapped.
std::mutex g_volumeLock;
PDRIVER_OBJECT g_driver = nullptr;
std::map<WCHAR, PDEVICE_OBJECT> g_volumes;

// The volume's root without a trailing separator (except the host's root itself).
std::string VolumeRoot(const VolumeExtension* volume)
{
    std::string root = volume->root;
    if (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::u16string DriveLinkName(WCHAR letter) { return std::u16string(u"\\DosDevices\\") + letter + u":"; }

}  // namespace

void SetVolumeDriver(PDRIVER_OBJECT driver) { g_driver = driver; }

// Empties the table only; the devices and their links are not deleted here.
void ForgetVolumes()
{
    std::lock_guard<std::mutex> guard(g_volumeLock);
    g_volumes.clear();
    g_driver = nullptr;
}

// Components "." and ".." and host separators are refused so that no name reaches outside the
// mapped directory.
NTSTATUS HostPath(const VolumeExtension* volume, const std::u16string& name, std::string* path)
{
    // An empty name skips the loop and gives the root itself, while a lone or trailing "\" leaves
    // an empty component and is refused.
    std::string result = VolumeRoot(volume);
    size_t i = 0;
    while (i < name.size()) {
        if (name[i] != u'\\')
            return STATUS_OBJECT_NAME_INVALID;
        size_t end = name.find(u'\\', i + 1);
        if (end == std::u16string::npos)
            end = name.size();
        std::u16string component = name.substr(i + 1, end - i - 1);
        // A "/" would make two host components out of one, and an embedded NUL would cut the path
        // short where it is used as a C string.
        if (component.empty() || component == u"." || component == u".." ||
            component.find(u'/') != std::u16string::npos || component.find(u'\0') != std::u16string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        // With root "/srv/d", "\a\b.img" grows to "/srv/d/a" and then "/srv/d/a/b.img"; root "/"
        // already ends in its separator.
        if (result != "/")
            result += '/';
        result += ToUtf8(component);
        i = end;
    }
    *path = result;
    return STATUS_SUCCESS;
}

std::string ParentDirectory(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a"; "/a" has its only slash at 0 and gives "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace kernel_services::hostfs

using namespace kernel_services;
using namespace kernel_services::hostfs;

NTSTATUS kernel_services::MapHostDrive(WCHAR letter, const std::string& root)
{
    letter = RtlUpcaseUnicodeChar(letter);
    if (letter < u'A' || letter > u'Z' || root.empty() || root[0] != '/' || root.size() >= sizeof VolumeExtension::root)
        return STATUS_INVALID_PARAMETER;
    // Held from the duplicate check to the insertion, so two calls for one letter cannot both pass
    // it.
    std::lock_guard<std::mutex> guard(g_volumeLock);
    if (g_volumes.count(letter))
        return STATUS_OBJECT_NAME_COLLISION;
    std::u16string deviceName = std::u16string(u"\\Device\\HostVolume") + letter;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(g_driver, sizeof(VolumeExtension), &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* volume = static_cast<VolumeExtension*>(device->DeviceExtension);
    volume->letter = letter;
    std::strncpy(volume->root, root.c_str(), sizeof volume->root - 1);
    std::u16string linkText = DriveLinkName(letter);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText.c_str());
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // Without its link the drive is unreachable, so the device goes too and its name is free
        // for another try.
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_volumes[letter] = device;
    return STATUS_SUCCESS;
}

NTSTATUS KsMapDrive(WCHAR letter, const char* hostDirectory)
{
    if (!hostDirectory)
        return STATUS_INVALID_PARAMETER;
    struct stat st;
    if (::stat(hostDirectory, &st) != 0 || !S_ISDIR(st.st_mode))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // A relative directory can pass the stat above but is still refused there, since a root must
    // start with "/".
    return MapHostDrive(letter, hostDirectory);
}

NTSTATUS KsUnmapDrive(WCHAR letter)
{
    letter = RtlUpcaseUnicodeChar(letter);
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(g_volumeLock);
        auto it = g_volumes.find(letter);
        if (it == g_volumes.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Taken out under the lock, so of two concurrent unmaps only one gets the device to
        // delete.
        device = it->second;
        g_volumes.erase(it);
    }
    std::u16string linkText = DriveLinkName(letter);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText.c_str());
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

bool KsHostPathToDosPath(const char* hostPath, std::u16string* dosPath)
{
    if (!hostPath || hostPath[0] != '/')
        return false;
    std::string path = hostPath;
    std::lock_guard<std::mutex> guard(g_volumeLock);
    size_t best = 0;
    WCHAR bestLetter = 0;
    for (auto& [letter, device] : g_volumes) {
        std::string root = VolumeRoot(static_cast<VolumeExtension*>(device->DeviceExtension));
        // The character after the root must end the path or be a separator: "/data" covers
        // "/data/x" but not "/database".
        bool under = root == "/" || (path.compare(0, root.size(), root) == 0 &&
                                     (path.size() == root.size() || path[root.size()] == '/'));
        // The longest root wins: with D: on "/data" and E: on "/data/img", "/data/img/a" becomes
        // "E:\a". Equal roots keep the lowest letter, as the map is ordered.
        if (under && root.size() + 1 > best) {
            best = root.size() + 1;
            bestLetter = letter;
        }
    }
    if (!bestLetter)
        return false;
    std::string root = VolumeRoot(static_cast<VolumeExtension*>(g_volumes[bestLetter]->DeviceExtension));
    std::string rest = root == "/" ? path : path.substr(root.size());
    std::u16string out = std::u16string(1, bestLetter) + u":";
    for (char16_t c : FromUtf8(rest))
        out += c == u'/' ? u'\\' : c;
    // A path equal to the root leaves only "D:", which becomes "D:\".
    if (out.size() == 2)
        out += u'\\';
    *dosPath = out;
    return true;
}
