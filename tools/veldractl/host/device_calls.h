// The requests of the tool alone, on top of the shared ones of driver_requests.h.
#pragma once

#include <cstdint>

#include "driver_requests.h"

namespace veldractl {

// The tool calls the shared requests by their plain names.
using namespace tools_common;

// Creates a key; the request record lives in locked memory and is wiped. keyHandle is 0 when
// the service refused the key.
NTSTATUS CreateKey(const UserClient& client, UcHandle crypto, int32_t algorithm, uint32_t keyLength,
                   const uint8_t key[64], const uint8_t whitening[512], uint32_t* keyHandle);
// Encrypts or decrypts length bytes (whole sectors) in place with a key, as the disk driver does
// for the sectors from firstSector on.
NTSTATUS TransformSectors(const UserClient& client, UcHandle crypto, bool encrypt, uint32_t keyHandle,
                          uint64_t firstSector, uint8_t* data, uint32_t length);
// The sealed keys' transforms, as the disk driver calls them. Seal: buffer holds length bytes
// of sectors then one seal record per sector whose counter the caller set; the sectors are
// encrypted in place and each record receives its tag. Unseal: buffer holds the sectors, one
// slot pair per sector, then one result byte per sector; the sectors are decrypted when every
// one verifies, and STATUS_DATA_CHECKSUM_ERROR (sectors zeroed) when any fails.
NTSTATUS SealSectors(const UserClient& client, UcHandle crypto, uint32_t keyHandle, uint64_t firstSector,
                     uint8_t* buffer, uint32_t length);
NTSTATUS UnsealSectors(const UserClient& client, UcHandle crypto, uint32_t keyHandle, uint64_t firstSector,
                       uint8_t* buffer, uint32_t length);

}  // namespace veldractl
