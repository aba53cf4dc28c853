// The five-operation cipher module table shared by the crypto service and the library.
#pragma once

#include <cstdint>

// Entries in this order; the library hands this layout to applications.
struct CryptoModule {
    uint32_t (*GetMaxEncryptedSize)(void* session, uint32_t length);
    void (*EncryptData)(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                        uint32_t* outputLength);
    void (*DecryptData)(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                        uint32_t* outputLength);
    void* (*InitSession)(const unsigned char* key, uint32_t keyLength);
    void (*EndSession)(void* session);
};

inline bool CryptoModuleComplete(const CryptoModule* m)
{
    return m && m->GetMaxEncryptedSize && m->EncryptData && m->DecryptData && m->InitSession && m->EndSession;
}
