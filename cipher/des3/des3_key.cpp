// Triple DES key handling: context set-up, the packed DES key schedules, the three-stage key,
// schedule copies and the folding of a text into a key.
#include <cstring>

#include "cipher/platform.h"
#include "cipher/wipe.h"
#include "des3/des3.h"
#include "des3/des3_internal.h"

namespace des3_detail {
namespace {

// Temporaries of one DES key schedule; they hold key bits, so they are wiped after use.
struct ScheduleTemporaries {
    unsigned char selected[56];  // the key bits chosen by PC-1
    unsigned char rotated[56];   // C and D rotated for the current round
    uint32_t halves[32];         // the round keys as two 24-bit halves
    uint32_t packed[32];         // the round keys in the packed form
};

// One DES key schedule into out (32 words), for encryption or decryption.
void Schedule(const WvDes3Context* c, const unsigned char* key, unsigned char direction, ScheduleTemporaries* t,
              uint32_t* out)
{
    for (int j = 0; j < 56; ++j) {
        int bit = c->pc1[j];
        t->selected[j] = (key[bit >> 3] & c->byteBit[bit & 7]) != 0;
    }
    const unsigned char* pc2 = c->pc2;
    const uint32_t* roundKeyBit = c->roundKeyBit;
    for (int round = 0; round < 16; ++round) {
        // C is bits 0-27 and D bits 28-55; each rotates left within itself.
        const int shift = c->shiftTotal[round];
        for (int j = 0; j < 28; ++j) {
            int from = j + shift;
            t->rotated[j] = t->selected[from < 28 ? from : from - 28];
            from += 28;
            t->rotated[j + 28] = t->selected[from < 56 ? from : from - 28];
        }
        // Accumulated in locals, and without branches: key bits are unpredictable, and a
        // mispredicted branch per bit would cost more than the whole selection.
        uint32_t first = 0, second = 0;
        for (int j = 0; j < 24; ++j) {
            first |= roundKeyBit[j] & (0u - t->rotated[pc2[j]]);
            second |= roundKeyBit[j] & (0u - t->rotated[pc2[j + 24]]);
        }
        int slot = direction == kDes3Decrypt ? 15 - round : round;
        t->halves[2 * slot] = first;
        t->halves[2 * slot + 1] = second;
    }
    // Groups 1, 3, 5, 7 go into the bytes of the first word and 2, 4, 6, 8 into the second,
    // each in the low six bits of its byte, the lower-numbered group in the higher byte.
    for (int i = 0; i < 32; i += 2) {
        uint32_t a = t->halves[i], b = t->halves[i + 1];
        t->packed[i] = ((a >> 18) & 63) << 24 | ((a >> 6) & 63) << 16 | ((b >> 18) & 63) << 8 | ((b >> 6) & 63);
        t->packed[i + 1] = ((a >> 12) & 63) << 24 | (a & 63) << 16 | ((b >> 12) & 63) << 8 | (b & 63);
    }
    std::memcpy(out, t->packed, sizeof t->packed);
}

}  // namespace

bool SetKey(WvDes3Context* context, const unsigned char* key, unsigned char direction)
{
    auto* t = static_cast<ScheduleTemporaries*>(cipher::SessionAlloc(sizeof(ScheduleTemporaries)));
    if (!t) {
        std::memset(context->stage1, 0, sizeof context->stage1);
        std::memset(context->stage2, 0, sizeof context->stage2);
        std::memset(context->stage3, 0, sizeof context->stage3);
        return false;
    }
    if (direction == kDes3Encrypt) {
        Schedule(context, key, kDes3Encrypt, t, context->stage1);
        Schedule(context, key + 8, kDes3Decrypt, t, context->stage2);
        Schedule(context, key + 16, kDes3Encrypt, t, context->stage3);
    } else {
        Schedule(context, key + 16, kDes3Decrypt, t, context->stage1);
        Schedule(context, key + 8, kDes3Encrypt, t, context->stage2);
        Schedule(context, key, kDes3Decrypt, t, context->stage3);
    }
    cipher::SecureWipe(t, sizeof *t, 0);
    cipher::SessionFree(t);
    return true;
}

bool MakeKey(WvDes3Context* context, char* text, unsigned char* key)
{
    constexpr uint32_t kSavedBytes = 3 * kDesScheduleWords * sizeof(uint32_t);
    auto* saved = static_cast<uint32_t*>(cipher::SessionAlloc(kSavedBytes));
    bool ok = saved != nullptr;
    if (ok) {
        WvDesCopy3Key(context, saved);
        ok = SetKey(context, context->defaultKey, kDes3Encrypt);
    }
    if (ok) {
        std::memcpy(key, context->defaultKey, sizeof context->defaultKey);
        size_t next = 0;
        do {
            for (int i = 0; i < 24 && text[next] != 0; ++i, ++next) {
                key[i] ^= static_cast<unsigned char>(text[next] & 0x7F);
                text[next] = 0;
            }
            WvDes3EncDec(context, key, key);
        } while (text[next] != 0);
    } else {
        // The text is key material all the same; no half-made key is handed out.
        cipher::SecureWipe(text, std::strlen(text), 0);
        cipher::SecureWipe(key, 24, 0);
    }
    if (saved) {
        WvDesUse3Key(context, saved);
        cipher::SecureWipe(saved, kSavedBytes, 0);
        cipher::SessionFree(saved);
    }
    return ok;
}

}  // namespace des3_detail

uint8_t Wv3DesInit(WvDes3Context* context)
{
    std::memset(context->stage1, 0, sizeof context->stage1);
    std::memset(context->stage2, 0, sizeof context->stage2);
    std::memset(context->stage3, 0, sizeof context->stage3);
    std::memcpy(context->defaultKey, des3_detail::kDefaultKey, sizeof context->defaultKey);
    for (int j = 0; j < 8; ++j)
        context->byteBit[j] = static_cast<uint16_t>(0x80 >> j);
    for (int j = 0; j < 24; ++j)
        context->roundKeyBit[j] = 0x800000u >> j;
    std::memcpy(context->pc1, des3_detail::kPc1, sizeof context->pc1);
    std::memcpy(context->shiftTotal, des3_detail::kShiftTotal, sizeof context->shiftTotal);
    std::memcpy(context->pc2, des3_detail::kPc2, sizeof context->pc2);
    for (int k = 0; k < 8; ++k)
        context->sp[k] = des3_detail::kSpTables[k].data();
    return 1;
}

void WvDes3Key(WvDes3Context* context, const unsigned char* key, unsigned char direction)
{
    des3_detail::SetKey(context, key, direction);
}

void WvDesMake3Key(WvDes3Context* context, char* text, unsigned char* key) { des3_detail::MakeKey(context, text, key); }

void WvDesCopy3Key(const WvDes3Context* context, uint32_t* schedules)
{
    std::memcpy(schedules, context->stage1, sizeof context->stage1);
    std::memcpy(schedules + kDesScheduleWords, context->stage2, sizeof context->stage2);
    std::memcpy(schedules + 2 * kDesScheduleWords, context->stage3, sizeof context->stage3);
}

void WvDesUse3Key(WvDes3Context* context, const uint32_t* schedules)
{
    std::memcpy(context->stage1, schedules, sizeof context->stage1);
    std::memcpy(context->stage2, schedules + kDesScheduleWords, sizeof context->stage2);
    std::memcpy(context->stage3, schedules + 2 * kDesScheduleWords, sizeof context->stage3);
}
