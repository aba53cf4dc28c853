/*
 * Gathers what can be learned about each mounted disk and shows it as JSON or as a table.
 * QueryLetterFacts fills a vector parallel to the list of disks, and DiskJson and PrintDiskTable
 * then combine the two entries of the same index. What could not be learned is shown as null in
 * the JSON and as a question mark or a note in the table, so one unreadable disk does not spoil
 * the listing.
 */
#include "host/disk_table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/device_calls.h"
#include "prompts/messages.h"
#include "prompts/progress.h"
#include "veldra_disk/protocol.h"
#include "verbs/cipher_names.h"
#include "verbs/key_verb_options.h"

namespace veldractl {
namespace {

// How the disk's key was given: a raw key file, or the kind of the image's key slots.
std::string Unlock(const MountedDisk& d, const LetterFacts& f)
{
    return d.record.raw ? "key-file" : f.unlock.empty() ? "passphrase" : f.unlock;
}

// Builds the mode column from the unlock kind plus suffixes: a passphrase image mounted read-only
// with discards gives "passphrase,ro,discard". A disk without a record starts from "?" and can
// still gain ",ro", since that comes from the disk itself.
std::string Mode(const MountedDisk& d, const LetterFacts& f)
{
    std::string mode = !d.recorded ? "?" : Unlock(d, f);
    if (f.known && !f.writable)
        mode += ",ro";
    if (d.recorded && (d.record.options & veldra::kCreateOptionAllowDiscards))
        mode += ",discard";
    return mode;
}

}  // namespace

bool QueryLetterFacts(const UserClient& client, const std::vector<MountedDisk>& disks, std::vector<LetterFacts>* facts,
                      std::string* error)
{
    // Default entries are put in place first, so the vector matches disks in length even when the
    // control device cannot be opened and the function returns false.
    facts->assign(disks.size(), LetterFacts{});
    if (disks.empty())
        return true;
    UcHandle control = 0;
    NTSTATUS status = OpenDiskControl(client, kControlRetryMs, &control);
    if (!NT_SUCCESS(status)) {
        *error = ControlOpenText(status);
        return false;
    }
    // The counts first: the size query below holds a handle of its own while it asks.
    for (size_t i = 0; i < disks.size(); ++i)
        OpenCount(client, control, disks[i].letter, &(*facts)[i].opens);
    // The control device serves one application at a time, so it is released as soon as the counts
    // are in rather than held through the slower per-disk queries.
    UcClose(client, control);
    for (size_t i = 0; i < disks.size(); ++i)
        QueryNbdUse(client, disks[i].letter, &(*facts)[i].nbd);
    for (size_t i = 0; i < disks.size(); ++i) {
        LetterFacts& f = (*facts)[i];
        // A failed query only leaves known false for this disk; the function still returns true.
        f.known = NT_SUCCESS(QueryDiskFacts(client, disks[i].letter, &f.volumeBytes, &f.writable));
        if (disks[i].recorded && !disks[i].record.raw)
            ReadImageIdentity(disks[i].record.image, &f.id, &f.label, &f.unlock);
    }
    return true;
}

nlohmann::json DiskJson(const MountedDisk& d, const LetterFacts& f)
{
    nlohmann::json entry = {{"letter", std::string(1, d.letter)}};
    entry["image"] = d.recorded ? nlohmann::json(d.record.image) : nlohmann::json(nullptr);
    entry["cipher"] = d.recorded ? nlohmann::json(CipherName(d.record.algorithm)) : nlohmann::json(nullptr);
    entry["mode"] = d.recorded ? nlohmann::json(Unlock(d, f)) : nlohmann::json(nullptr);
    entry["size"] = f.known ? nlohmann::json(f.volumeBytes) : nlohmann::json(nullptr);
    entry["read_only"] = f.known ? nlohmann::json(!f.writable) : nlohmann::json(nullptr);
    entry["discards"] = d.recorded ? nlohmann::json((d.record.options & veldra::kCreateOptionAllowDiscards) != 0)
                                   : nlohmann::json(nullptr);
    entry["open_handles"] = f.opens;
    entry["nbd_clients"] = f.nbd.clients;
    entry["id"] = f.id.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.id);
    // The label depends on the ID: an image with an ID but no label gives an empty string, and
    // null means that no identity was read.
    entry["label"] = f.id.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.label);
    return entry;
}

void PrintDiskTable(const std::vector<MountedDisk>& disks, const std::vector<LetterFacts>& facts)
{
    // The cipher and mode columns are as wide as their longest entry, so the columns after them
    // stay aligned whatever the names.
    struct Row {
        std::string letter, size, cipher, mode;
        unsigned nbd, opens;
        std::string image;
    };
    std::vector<Row> rows;
    // These are minimum widths. "passphrase,ro" fills the 13 exactly, while
    // "passphrase,ro,discard" widens the column to 21.
    size_t cipherWidth = 11, modeWidth = 13;
    for (size_t i = 0; i < disks.size(); ++i) {
        const MountedDisk& d = disks[i];
        const LetterFacts& f = facts[i];
        Row row{std::string(1, d.letter) + ":",
                f.known ? FormatBytes(static_cast<double>(f.volumeBytes)) : "?",
                d.recorded ? CipherName(d.record.algorithm) : "?",
                Mode(d, f),
                f.nbd.clients,
                f.opens,
                d.recorded ? d.record.image + (f.label.empty() ? "" : " [" + f.label + "]")
                           : std::string("(not mounted by veldractl)")};
        cipherWidth = std::max(cipherWidth, row.cipher.size());
        modeWidth = std::max(modeWidth, row.mode.size());
        // The row is moved from here, so its string lengths have to be measured before this line.
        rows.push_back(std::move(row));
    }
    // The * in a printf format takes an int, so the size_t widths must be converted before they
    // are passed.
    const int cw = static_cast<int>(cipherWidth), mw = static_cast<int>(modeWidth);
    std::printf("%-6s  %10s  %-*s  %-*s  %4s  %4s  %s\n", "LETTER", "SIZE", cw, "CIPHER", mw, "MODE", "NBD", "OPEN",
                "IMAGE");
    for (const Row& r : rows)
        std::printf("%-6s  %10s  %-*s  %-*s  %4u  %4u  %s\n", r.letter.c_str(), r.size.c_str(), cw, r.cipher.c_str(),
                    mw, r.mode.c_str(), r.nbd, r.opens, r.image.c_str());
}

}  // namespace veldractl
