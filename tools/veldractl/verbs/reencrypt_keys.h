// The two keys of a re-encryption in the crypto service, and the transform of a run of volume
// sectors from the old key's stored form to the new one's. A sealed key (an integrity image)
// checks each sector against its slot pair on the way out and gives each a tag on the way in,
// through the service's seal requests, so that the tags are whatever the service makes for the
// image's cipher.
#pragma once

#include <cstdint>
#include <string>

#include "host/device_calls.h"
#include "image_format/image_header.h"
#include "korrin/protocol.h"
#include "verbs/commands.h"

namespace veldractl {

class ReencryptKeys {
public:
    ~ReencryptKeys();
    bool made() const { return oldKey_ != 0; }
    // Connects to the host and creates both keys; error says why not.
    bool Make(const Globals& g, const MasterSecret& oldMaster, int32_t oldAlgorithm, const MasterSecret& newMaster,
              int32_t newAlgorithm, std::string* error);
    // Old stored form to new, in place, for the sectors from firstSector on (length bytes of
    // whole sectors). oldPairs: the sectors' slot pairs when the old key is sealed; newPairs
    // receives their pairs (the tag in slot 0 with counter 1, slot 1 empty) when the new one
    // is. A sector that fails its check sets *badSector to its number.
    bool Convert(uint64_t firstSector, uint8_t* data, uint32_t length, const korrin::SectorSlots* oldPairs,
                 korrin::SectorSlots* newPairs, uint64_t* badSector, std::string* error);
    // Checks the sectors against their pairs under the old (sealed) key; data is left
    // unchanged. false with *badSector set when one fails.
    bool Check(uint64_t firstSector, const uint8_t* data, uint32_t length, const korrin::SectorSlots* pairs,
               uint64_t* badSector, std::string* error);

    // The sectors of one request to the service.
    static constexpr uint32_t kRequestBytes = 128u << 10;

private:
    bool Decrypt(uint64_t firstSector, uint8_t* data, uint32_t length, const korrin::SectorSlots* pairs,
                 uint64_t* badSector, std::string* error);
    bool Encrypt(uint64_t firstSector, uint8_t* data, uint32_t length, korrin::SectorSlots* pairs, std::string* error);
    bool Failed(NTSTATUS status, std::string* error);

    UserClient client_{};
    bool connected_ = false;
    UcHandle crypto_ = 0;
    uint32_t oldKey_ = 0, newKey_ = 0;
    bool oldSealed_ = false, newSealed_ = false;
};

}  // namespace veldractl
