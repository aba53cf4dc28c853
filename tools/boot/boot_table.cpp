/*
 * Turns the text of the boot table into entries, one line at a time. ParseTable skips blank and
 * comment lines and hands the rest to ParseLine, which splits a line into fields, checks them and
 * passes each option to ApplyOption. A line that fails at any step adds one numbered message to
 * errors and no entry, and parsing goes on with the next. Accepted entries keep the table's order
 * and have distinct letters.
 */
#include "boot_table.h"

#include <sstream>

#include "drive_letter.h"

namespace boot {
namespace {

// Units name the fields as they are: characters systemd or a shell would read otherwise are
// refused.
bool PlainField(const std::string& field)
{
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and be refused as control characters.
    for (char c : field)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%' || c == '$' || c == '"' || c == '\\' ||
            c == '\'' || c == '`')
            return false;
    return true;
}

// Options add up in the entry, and of two cache options the last one wins. substr(6) drops
// "cache=", so cache=none stores "none".
bool ApplyOption(const std::string& option, TableEntry* entry, std::string* error)
{
    if (option == "read-only" || option == "ro")
        entry->readOnly = true;
    else if (option == "discard")
        entry->discard = true;
    else if (option == "cache=none" || option == "cache=writeback")
        entry->cache = option.substr(6);
    else if (option == "passphrase")
        entry->keyIsPassphrase = true;
    else if (option == "serve")
        entry->serve = true;
    else if (option == "nofail")
        entry->noFail = true;
    else if (option == "noauto")
        entry->noAuto = true;
    else {
        *error = "unknown option '" + option +
                 "' (read-only, discard, cache=none, cache=writeback, passphrase, serve, nofail, noauto)";
        return false;
    }
    return true;
}

// Fills entry as it goes, so after a false return it may be half set and has to be dropped.
bool ParseLine(const std::string& line, TableEntry* entry, std::string* error)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    // Splitting on whitespace means a path cannot contain a space, and no field is ever empty,
    // which makes the [0] lookups below valid.
    for (std::string field; in >> field;)
        fields.push_back(field);
    if (fields.size() < 3 || fields.size() > 4) {
        *error = "expected IMAGE LETTER KEY [OPTIONS], found " + std::to_string(fields.size()) + " fields";
        return false;
    }
    for (const std::string& f : fields)
        if (!PlainField(f)) {
            *error = "'" + f + "' holds a character the units cannot carry (% $ quotes backslash)";
            return false;
        }
    if (fields[0][0] != '/') {
        *error = "the image " + fields[0] + " is not an absolute path";
        return false;
    }
    entry->image = fields[0];
    entry->letter = tools_common::ParseLetter(fields[1]);
    if (!entry->letter || !tools_common::UsableLetter(entry->letter)) {
        *error = "'" + fields[1] + "' is not a drive letter (A to Y)";
        return false;
    }
    // For none or - the key stays empty, which is how an entry says to ask for the passphrase.
    if (fields[2] != "none" && fields[2] != "-") {
        if (fields[2][0] != '/') {
            *error = "the key file " + fields[2] + " is not an absolute path (or none to ask)";
            return false;
        }
        entry->key = fields[2];
    }
    if (fields.size() == 4) {
        std::istringstream options(fields[3]);
        // Empty pieces are skipped, so "ro,,serve" is accepted.
        for (std::string option; std::getline(options, option, ',');)
            if (!option.empty() && !ApplyOption(option, entry, error))
                return false;
    }
    // Checked after the whole list is read, so the order of the options does not matter.
    if (entry->discard && entry->readOnly) {
        *error = "the options discard and read-only exclude each other";
        return false;
    }
    if (entry->keyIsPassphrase && entry->key.empty()) {
        *error = "the option passphrase needs a passphrase file as KEY";
        return false;
    }
    return true;
}

}  // namespace

std::vector<TableEntry> ParseTable(const std::string& text, std::vector<std::string>* errors)
{
    std::vector<TableEntry> entries;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts skipped lines too, so the number matches what an editor shows.
        ++number;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        TableEntry entry;
        entry.line = number;
        std::string error;
        bool taken = false;
        if (ParseLine(line, &entry, &error)) {
            for (const TableEntry& e : entries)
                if (e.letter == entry.letter) {
                    error = std::string(1, entry.letter) + ": is already given on line " + std::to_string(e.line);
                    taken = true;
                }
            if (!taken) {
                entries.push_back(entry);
                continue;
            }
        }
        errors->push_back("line " + std::to_string(number) + ": " + error);
    }
    return entries;
}

}  // namespace boot
