// Blowfish key schedule and the one-block transforms.
#include "blowfish/blowfish.h"

#include <cstring>

#include "blowfish/blowfish_core.h"
#include "blowfish/blowfish_tables.h"
#include "cipher/platform.h"

bool Blowfish_Init(BlowfishContext* context, const unsigned char* key, int32_t keyLength)
{
    if (keyLength < 1)
        return false;

    // The initial state is staged in two temporary tables, as the crypto service does with
    // pool memory; they hold only the public pi digits.
    auto* initialS = static_cast<uint32_t*>(cipher::SessionAlloc(sizeof blowfish_detail::kInitialS));
    auto* initialP = static_cast<uint32_t*>(cipher::SessionAlloc(sizeof blowfish_detail::kInitialP));
    if (!initialS || !initialP) {
        cipher::SessionFree(initialS);
        cipher::SessionFree(initialP);
        return false;
    }
    std::memcpy(initialS, blowfish_detail::kInitialS, sizeof blowfish_detail::kInitialS);
    std::memcpy(initialP, blowfish_detail::kInitialP, sizeof blowfish_detail::kInitialP);

    std::memcpy(context->S, initialS, sizeof context->S);

    // Key bytes are taken cyclically and packed big-endian into each P word.
    int32_t next = 0;
    for (int i = 0; i < 18; ++i) {
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b) {
            word = (word << 8) | key[next];
            if (++next == keyLength)
                next = 0;
        }
        context->P[i] = initialP[i] ^ word;
    }

    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
        blowfish_detail::EncryptBlock(context, left, right);
        context->P[i] = left;
        context->P[i + 1] = right;
    }
    for (int box = 0; box < 4; ++box) {
        for (int i = 0; i < 256; i += 2) {
            blowfish_detail::EncryptBlock(context, left, right);
            context->S[box][i] = left;
            context->S[box][i + 1] = right;
        }
    }

    cipher::SessionFree(initialS);
    cipher::SessionFree(initialP);
    return true;
}

void Blowfish_Encrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right)
{
    blowfish_detail::EncryptBlock(context, *left, *right);
}

void Blowfish_Decrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right)
{
    blowfish_detail::DecryptBlock(context, *left, *right);
}
