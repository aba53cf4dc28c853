// What the generator makes of the boot table: for each entry a drop-in for the template units
// veldra-mount@.service and veldra-serve@.service, and the links that pull them in at boot.
#pragma once

#include <string>
#include <vector>

#include "boot_table.h"

namespace boot {

struct GeneratedFile {
    std::string path;     // relative to the generator's output directory
    std::string content;  // for a link: its target
    bool link = false;
};

// The files for the entries of table (its path is named in the drop-ins); tool is the
// veldractl the units run, unitDir where the template units are installed.
std::vector<GeneratedFile> GenerateUnits(const std::vector<TableEntry>& entries, const std::string& table,
                                         const std::string& tool, const std::string& unitDir);

}  // namespace boot
