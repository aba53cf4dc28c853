// One NBD connection's view of a disk: remote clients of the host ("lanes"), each with the
// disk device open. The host serves the requests of one remote client in parallel, matched to
// their replies by id, so many requests of a connection go out on one lane at once; they all
// reach the same disk queue, which serves them in arrival order. The first lane is opened with
// the connection and held until it closes; more are opened only while every lane carries its
// most requests or bytes at once (up to the connection's maximum), each checked to hold the same
// disk as the first, and closed again once they have rested a while, so that a connection at
// rest holds one host connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_probe.h"
#include "image_extents.h"

struct UserClient;

namespace nbd_plugin {

struct DiskConnection;

using tools_common::DiskFacts;

// Opens the disk of a letter ('A' to 'Z') through the host at socketPath, with at most
// maxClients remote clients (1 to 64) at once. Returns 0 or an errno, with the reason in *why.
int OpenDiskConnection(const std::string& socketPath, char letter, bool readOnly, uint32_t maxClients,
                       DiskConnection** connection, std::string* why);
void CloseDiskConnection(DiskConnection* connection);
DiskFacts QueryDiskFacts(const DiskConnection* connection);
// Ends the thread that closes rested lanes; call once every connection is closed.
void StopSpareReaper();

// Whole sectors only (the caller checks); return 0 or an errno. Once the disk is gone every
// later call answers ESHUTDOWN without reaching the host.
int ReadDisk(DiskConnection* connection, void* buffer, uint32_t length, uint64_t offset);
int WriteDisk(DiskConnection* connection, const void* buffer, uint32_t length, uint64_t offset);
// Writes zeros over length bytes (whole sectors), a piece at a time, as long as it is.
int ZeroDisk(DiskConnection* connection, uint64_t length, uint64_t offset);
// Trims length bytes at offset (whole sectors): the disk gives back the storage of the image
// blocks wholly inside; 0 or an errno.
int TrimDisk(DiskConnection* connection, uint64_t length, uint64_t offset);
// Which parts of [offset, offset + length) of the volume its image holds as data and which
// are holes; all data when the image's file cannot be asked.
std::vector<VolumeExtent> DiskExtents(DiskConnection* connection, uint64_t offset, uint64_t length);
// Makes every write acknowledged so far, on any connection to the disk, durable in its image;
// 0 or an errno.
int FlushDisk(DiskConnection* connection);

// Connects one remote client; 0 or an errno.
int ConnectHost(const std::string& socketPath, UserClient* client, std::string* why);

}  // namespace nbd_plugin
