#include "boot_units.h"

namespace boot {
namespace {

std::string Letter(const TableEntry& e) { return std::string(1, e.letter); }

// The directory a path is in, for RequiresMountsFor=.
std::string Folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// veldractl's command line for the entry (the fields hold no character systemd or the shell
// reads specially: the table refuses them).
std::string MountCommand(const TableEntry& e, const std::string& tool)
{
    std::string options;
    if (e.readOnly)
        options += " --read-only";
    if (e.discard)
        options += " --allow-discards";
    if (!e.cache.empty())
        options += " --cache " + e.cache;
    if (!e.key.empty())
        return tool + " --no-start mount " + e.image + " " + Letter(e) + options +
               (e.keyIsPassphrase ? " --passphrase-file " : " --key-file ") + e.key;
    // At boot nobody is at a terminal: systemd asks on the console or through its agents. The
    // shell gets the tool and the image as $0 and $1.
    return "/bin/sh -c \"systemd-ask-password --id=veldra:" + Letter(e) + " \\\"Passphrase for $$1 (" + Letter(e) +
           ":)\\\" | exec \\\"$$0\\\" --no-start mount \\\"$$1\\\" " + Letter(e) + options + " --passphrase-file -\" " +
           tool + " " + e.image;
}

std::string MountDropIn(const TableEntry& e, const std::string& table, const std::string& tool)
{
    std::string text = "# Made by veldra-tab-generator from " + table + ", line " + std::to_string(e.line) +
                       ".\n[Unit]\nSourcePath=" + table + "\nRequiresMountsFor=" + Folder(e.image) + "\n";
    if (!e.key.empty())
        text += "RequiresMountsFor=" + Folder(e.key) + "\n";
    text += "\n[Service]\nExecStart=\nExecStart=" + MountCommand(e, tool) + "\n";
    return text;
}

}  // namespace

std::vector<GeneratedFile> GenerateUnits(const std::vector<TableEntry>& entries, const std::string& table,
                                         const std::string& tool, const std::string& unitDir)
{
    std::vector<GeneratedFile> files;
    bool atBoot = false;
    for (const TableEntry& e : entries) {
        const std::string mount = "veldra-mount@" + Letter(e) + ".service";
        files.push_back({mount + ".d/veldratab.conf", MountDropIn(e, table, tool)});
        if (e.noAuto)
            continue;
        atBoot = true;
        // Without nofail the disk is required: boot reports its failure.
        files.push_back({std::string("veldra.target.") + (e.noFail ? "wants/" : "requires/") + mount,
                         unitDir + "/veldra-mount@.service", true});
        if (e.serve)
            files.push_back({"veldra.target.wants/veldra-serve@" + Letter(e) + ".service",
                             unitDir + "/veldra-serve@.service", true});
    }
    if (atBoot)
        files.push_back({"remote-fs.target.wants/veldra.target", unitDir + "/veldra.target", true});
    return files;
}

}  // namespace boot
