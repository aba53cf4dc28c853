// veldra-tab-generator: the systemd generator of the boot table. systemd runs it early at boot
// and at every daemon-reload with the directories to write units to; it writes a drop-in and
// the links for each line of /etc/veldratab ($VELDRA_TAB instead, for tests) into the first.
// A wrong line is reported on standard error (the kernel log, under systemd) and left out; the
// others are still generated.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "boot_table.h"
#include "boot_units.h"

namespace {

const char* const kProgram = "veldra-tab-generator";

// The installed tree's prefix: the generator is <prefix>/lib/systemd/system-generators/.
std::string Prefix()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "/usr";
    self[n] = 0;
    return std::filesystem::path(self).parent_path().parent_path().parent_path().parent_path().string();
}

bool Write(const std::filesystem::path& dir, const boot::GeneratedFile& file)
{
    std::filesystem::path path = dir / file.path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", kProgram, path.parent_path().c_str(), ec.message().c_str());
        return false;
    }
    if (file.link) {
        std::filesystem::remove(path, ec);
        std::filesystem::create_symlink(file.content, path, ec);
    } else {
        std::ofstream out(path, std::ios::trunc);
        out << file.content;
        out.close();
        if (!out)
            ec = std::make_error_code(std::errc::io_error);
    }
    if (ec)
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, path.c_str(), ec.message().c_str());
    return !ec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s NORMAL-DIR [EARLY-DIR LATE-DIR]\n", kProgram);
        return 1;
    }
    const char* given = std::getenv("VELDRA_TAB");
    const std::string table = given && *given ? given : "/etc/veldratab";
    std::ifstream in(table);
    if (!in)
        return 0;  // no table, nothing to mount
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> errors;
    std::vector<boot::TableEntry> entries = boot::ParseTable(text.str(), &errors);
    for (const std::string& e : errors)
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, table.c_str(), e.c_str());
    const std::string prefix = Prefix();
    bool ok = true;
    for (const boot::GeneratedFile& f :
         boot::GenerateUnits(entries, table, prefix + "/bin/veldractl", prefix + "/lib/systemd/system"))
        ok = Write(argv[1], f) && ok;
    return ok ? 0 : 1;
}
