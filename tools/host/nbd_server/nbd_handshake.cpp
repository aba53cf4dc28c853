// The fixed newstyle handshake: the greeting, then the client's options one at a time until it
// picks an export (NBD_OPT_EXPORT_NAME, NBD_OPT_GO) or leaves (NBD_OPT_ABORT, end of stream).
// NBD_OPT_LIST names the disks' letters, NBD_OPT_INFO describes an export without picking it;
// every other option, structured replies among them, is answered NBD_REP_ERR_UNSUP.
#include <cerrno>
#include <cstring>
#include <vector>

#include "nbd_exports.h"
#include "nbd_server_state.h"
#include "nbd_wire.h"

namespace hostnbd {
namespace {

// Option data longer than this is not read: the connection ends.
constexpr uint32_t kMaxOptionBytes = 64u << 10;

uint16_t TransmissionFlags(const NbdDisk& disk)
{
    uint16_t flags = kTxHasFlags | kTxCanMultiConn;
    if (!disk.facts.writable)
        return flags | kTxReadOnly;
    flags |= kTxSendFlush | kTxSendFua | kTxSendWriteZeroes;
    if (disk.facts.trims)
        flags |= kTxSendTrim;
    return flags;
}

// The letter a name asks for; an empty name asks for the first disk. 0 when there is none,
// with the reason in *why.
char PickLetter(const NbdDisk& disk, const std::string& name, std::string* why)
{
    if (name.empty()) {
        std::string letters = tools_common::DiskLetters(disk.client);
        if (letters.empty())
            *why = "no disk is mounted";
        return letters.empty() ? 0 : letters[0];
    }
    char letter = ExportLetter(name);
    if (!letter)
        *why = "export '" + name + "' is not a drive letter";
    return letter;
}

// NBD_OPT_INFO and NBD_OPT_GO: the export, its size and flags, its block sizes. True with the
// disk open when go succeeded; *end when the connection is to end.
bool Describe(NbdConnection* c, NbdDisk* disk, uint32_t option, const std::vector<uint8_t>& data, bool* end)
{
    int fd = c->fd;
    *end = false;
    if (data.size() < 6) {
        *end = !SendError(fd, option, kRepErrInvalid, "malformed request");
        return false;
    }
    uint32_t nameLength = Get32(data.data());
    if (nameLength > data.size() - 6 || (data.size() - 6 - nameLength) != 2u * Get16(data.data() + 4 + nameLength)) {
        *end = !SendError(fd, option, kRepErrInvalid, "malformed request");
        return false;
    }
    std::string name(reinterpret_cast<const char*>(data.data()) + 4, nameLength);
    std::string why;
    char letter = PickLetter(*disk, name, &why);
    if (!letter) {
        *end = !SendError(fd, option, kRepErrUnknown, why);
        return false;
    }
    if (int error = OpenExport(letter, c->server->options.readOnly, disk, &why)) {
        *end = !SendError(fd, option, error == EPERM ? kRepErrPolicy : kRepErrUnknown, why);
        return false;
    }
    uint8_t exportInfo[12];
    Put16(exportInfo, kInfoExport);
    Put64(exportInfo + 2, disk->facts.length);
    Put16(exportInfo + 10, TransmissionFlags(*disk));
    uint8_t blockInfo[14];
    Put16(blockInfo, kInfoBlockSize);
    Put32(blockInfo + 2, kMinimumBlock);
    Put32(blockInfo + 6, kPreferredBlock);
    Put32(blockInfo + 10, kMaximumBlock);
    bool sent = SendOptionReply(fd, option, kRepInfo, exportInfo, sizeof exportInfo) &&
                SendOptionReply(fd, option, kRepInfo, blockInfo, sizeof blockInfo) &&
                SendOptionReply(fd, option, kRepAck, nullptr, 0);
    if (!sent || option != kOptGo) {
        UcClose(disk->client, disk->handle);
        disk->handle = 0;
        *end = !sent;
        return false;
    }
    return true;
}

bool List(int fd, const NbdDisk& disk)
{
    for (char letter : tools_common::DiskLetters(disk.client)) {
        std::string description = std::string("Veldra disk ") + letter + ":";
        uint8_t entry[64];
        Put32(entry, 1);
        entry[4] = static_cast<uint8_t>(letter);
        std::memcpy(entry + 5, description.data(), description.size());
        if (!SendOptionReply(fd, kOptList, kRepServer, entry, static_cast<uint32_t>(5 + description.size())))
            return false;
    }
    return SendOptionReply(fd, kOptList, kRepAck, nullptr, 0);
}

}  // namespace

bool Negotiate(NbdConnection* c, NbdDisk* disk, bool* noZeroes)
{
    int fd = c->fd;
    uint8_t greeting[kGreetingBytes];
    PutGreeting(greeting);
    iovec part{greeting, sizeof greeting};
    uint8_t clientFlags[4];
    if (!WriteFull(fd, &part, 1) || !ReadFull(fd, clientFlags, sizeof clientFlags))
        return false;
    uint32_t flags = Get32(clientFlags);
    if (!KnownClientFlags(flags))
        return false;
    *noZeroes = (flags & kClientNoZeroes) != 0;
    for (;;) {
        uint8_t head[16];
        if (!ReadFull(fd, head, sizeof head) || Get64(head) != kOptionMagic)
            return false;
        uint32_t option = Get32(head + 8);
        uint32_t length = Get32(head + 12);
        if (length > kMaxOptionBytes) {
            // Read past what is still small enough, refused; anything larger ends the talk.
            if (length > 16 * kMaxOptionBytes || !Skip(fd, length))
                return false;
            if (!SendError(fd, option, kRepErrTooBig, "option data too long"))
                return false;
            continue;
        }
        std::vector<uint8_t> data(length);
        if (length && !ReadFull(fd, data.data(), length))
            return false;
        switch (option) {
        case kOptExportName: {
            std::string why;
            char letter = PickLetter(*disk, std::string(data.begin(), data.end()), &why);
            if (!letter || OpenExport(letter, c->server->options.readOnly, disk, &why) != 0) {
                // This option has no error reply: the connection ends.
                LogLine(c->server, "NBD export refused: " + why);
                return false;
            }
            uint8_t answer[10 + 124] = {};
            Put64(answer, disk->facts.length);
            Put16(answer + 8, TransmissionFlags(*disk));
            iovec reply{answer, *noZeroes ? 10u : sizeof answer};
            if (!WriteFull(fd, &reply, 1)) {
                UcClose(disk->client, disk->handle);
                disk->handle = 0;
                return false;
            }
            return true;
        }
        case kOptAbort:
            SendOptionReply(fd, option, kRepAck, nullptr, 0);
            return false;
        case kOptList:
            if (length ? !SendError(fd, option, kRepErrInvalid, "NBD_OPT_LIST takes no data") : !List(fd, *disk))
                return false;
            break;
        case kOptInfo:
        case kOptGo: {
            bool end = false;
            if (Describe(c, disk, option, data, &end))
                return true;
            if (end)
                return false;
            break;
        }
        default:
            if (!SendError(fd, option, kRepErrUnsup, "option not supported by this server"))
                return false;
        }
    }
}

}  // namespace hostnbd
