/* Maelis: the system's ciphers for applications. Sessions of the five cipher modules (through
 * LoadCryptoModule or, from C++, the namespace functions), SHA-1, a random generator, the
 * engine functions of Triple DES, AES, Blowfish and Twofish, and OpenSSL's RC4 under its own
 * names. Usable from C and C++; the session functions and GetSecureLibraryState carry C++
 * names and are declared for C++ only.
 *
 * Lengths are 32-bit. A session or record is used by one thread at a time; nothing here takes
 * a lock. */
#ifndef MAELIS_H
#define MAELIS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records owned by the caller ---------------------------------------------------------- */

typedef struct SHAContext {
    uint32_t state[5];
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint32_t block[16];
    uint32_t keepByteOrder;
} SHAContext;

/* Triple DES engine context: three DES key schedules and the engine's constant tables. */
typedef struct WvDes3Context {
    uint32_t stage1[32];
    uint32_t stage2[32];
    uint32_t stage3[32];
    unsigned char defaultKey[24];
    uint16_t byteBit[8];
    uint32_t roundKeyBit[24];
    unsigned char pc1[56];
    unsigned char shiftTotal[16];
    unsigned char pc2[48];
    const uint32_t* sp[8];
} WvDes3Context;

/* AES engine context (40 bytes): prepared by the caller, nothing kept in it. */
typedef struct RijndaelContext {
    unsigned char reserved[40];
} RijndaelContext;

typedef struct RijndaelKey {
    uint8_t direction; /* MAELIS_DIR_ENCRYPT or MAELIS_DIR_DECRYPT */
    int32_t keyLength; /* bits: 128, 192 or 256 */
    char keyText[65];  /* hexadecimal key */
    int32_t rounds;
    uint32_t roundKeys[60];
    uint32_t cfb1RoundKeys[60];
} RijndaelKey;

typedef struct RijndaelCipher {
    uint8_t mode; /* MAELIS_MODE_ECB, MAELIS_MODE_CBC or MAELIS_MODE_CFB1 */
    uint8_t chain[16];
} RijndaelCipher;

/* Needed only while a Twofish key is set up. */
typedef struct TwofishMdsTable {
    uint32_t column[4][256];
} TwofishMdsTable;

typedef struct TwofishKey {
    uint8_t direction;
    int32_t keyLength;
    char keyText[68];
    uint32_t reserved;
    int32_t rounds;
    uint32_t keyWords[8];
    uint32_t sboxKeys[4];
    uint32_t subKeys[40];
    uint32_t sboxTable[4][256];
} TwofishKey;

typedef struct TwofishCipher {
    uint8_t mode;
    uint8_t cfbRegister[16];
    uint32_t reserved;
    uint32_t chaining[4];
} TwofishCipher;

typedef struct BlowfishContext {
    uint32_t P[18];
    uint32_t S[4][256];
} BlowfishContext;

/* A cipher module: five operations in this order. */
typedef struct CryptoModule {
    uint32_t (*GetMaxEncryptedSize)(void* session, uint32_t length);
    void (*EncryptData)(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                        uint32_t* outputLength);
    void (*DecryptData)(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                        uint32_t* outputLength);
    void* (*InitSession)(const unsigned char* key, uint32_t keyLength);
    void (*EndSession)(void* session);
} CryptoModule;

/* OpenSSL's RC4 key state (RC4_KEY of <openssl/rc4.h>, which may be included as well). */
struct rc4_key_st;
#define MAELIS_RC4_KEY_SIZE 1032

/* Directions, modes and result codes of the engines. */
#define MAELIS_DIR_ENCRYPT 0
#define MAELIS_DIR_DECRYPT 1
#define MAELIS_MODE_ECB 1
#define MAELIS_MODE_CBC 2
#define MAELIS_MODE_CFB1 3
#define MAELIS_RIJNDAEL_SUCCESS 1
#define MAELIS_TWOFISH_FAST_OK 0

/* ---- Module loader and library state ------------------------------------------------------ */

/* Module names, compared without regard to case: "Garnet.dll" (Triple DES), "Heron.dll"
 * (Blowfish), "Quartz.dll" (RC4), "Osprey.dll" (AES), "Juniper.dll" (Twofish). Null when the
 * self-tests failed, for any other name, or when memory is short; errno is kept. The table
 * belongs to the caller: end its sessions, then clear it with UnloadCryptoModule. */
CryptoModule* LoadCryptoModule(const char* moduleName);
/* Clears the five entries; returns the table (null does nothing). */
CryptoModule* UnloadCryptoModule(CryptoModule* module);

/* A fresh run of the SHA-1, Triple DES and AES self-tests: 1 when all pass. */
uint8_t AreTestsPassed(void);

/* ---- SHA-1 ---------------------------------------------------------------------------------- */

SHAContext* SHAInit(SHAContext* context);
void SHAUpdate(SHAContext* context, const unsigned char* data, int length);
void SHAFinal(unsigned char* digest, SHAContext* context);

/* ---- Random generator ----------------------------------------------------------------------
 * ANSI X9.17 style over Triple DES with three fixed keys (set with the environment variable
 * MAELIS_RND_KEYS, or a file named by MAELIS_RND_KEYS_FILE, when the library loads). Anyone who
 * knows the keys and the millisecond tick count can predict the values: do not make keys
 * with it. */

/* Seeds the generator; 0 takes the tick count. Returns the seed stored. */
uint64_t RNDInit(uint64_t seed);
/* One value with a context prepared by Wv3DesInit; the context then holds the state key. */
uint64_t RND(WvDes3Context* context);
/* One value with a context of its own. */
uint64_t Rnd(void);

/* ---- Triple DES engine ---------------------------------------------------------------------- */

uint8_t Wv3DesInit(WvDes3Context* context);
void WvDes3Key(WvDes3Context* context, const unsigned char* key24, unsigned char direction);
void WvDes3EncDec(const WvDes3Context* context, const unsigned char* input24, unsigned char* output24);
uint8_t WvDes3EncDecBlock(WvDes3Context* context, unsigned char* buffer, int32_t length, const unsigned char* key24,
                          unsigned char direction);
void WvDesMake3Key(WvDes3Context* context, char* text, unsigned char* key24);
void WvDesCopy3Key(const WvDes3Context* context, uint32_t* schedules96);
void WvDesUse3Key(WvDes3Context* context, const uint32_t* schedules96);

/* ---- AES engine ----------------------------------------------------------------------------- */

int rijndaelKeySetupEnc(RijndaelContext* context, uint32_t rk[], const uint8_t cipherKey[], int keyBits);
int rijndaelKeySetupDec(RijndaelContext* context, uint32_t rk[], const uint8_t cipherKey[], int keyBits);
void rijndaelEncrypt(RijndaelContext* context, const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]);
void rijndaelDecrypt(RijndaelContext* context, const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]);
int rijndael_makeKey(RijndaelContext* context, RijndaelKey* key, uint8_t direction, int keyLength, const char* keyText);
int rijndael_cipherInit(RijndaelCipher* cipher, uint8_t mode, const char* ivText);
int rijndael_blockEncrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                          const uint8_t* input, int inputBits, uint8_t* output);
int rijndael_blockDecrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                          const uint8_t* input, int inputBits, uint8_t* output);
int rijndael_padEncrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputBytes, uint8_t* output);
int rijndael_padDecrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputBytes, uint8_t* output);

/* ---- Blowfish engine ------------------------------------------------------------------------ */

bool Blowfish_Init(BlowfishContext* context, const unsigned char* key, int32_t keyLength);
void Blowfish_Encrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right);
void Blowfish_Decrypt(const BlowfishContext* context, uint32_t* left, uint32_t* right);
void BF_Encrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length);
void BF_Decrypt(const BlowfishContext* context, unsigned char* buffer, uint32_t length);

/* ---- Twofish engine ------------------------------------------------------------------------- */

int DoKeyMaterial(const unsigned char* key16, TwofishKey* keyRecord, TwofishCipher* cipher, TwofishMdsTable* mds);
int FastEncrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher);
int FastDecrypt(const unsigned char* input, unsigned char* output, int32_t length, TwofishKey* keyRecord,
                TwofishCipher* cipher);

/* ---- RC4: libcrypto's functions under OpenSSL's names ---------------------------------------- */

void RC4_set_key(struct rc4_key_st* key, int length, const unsigned char* data);
void RC4(struct rc4_key_st* key, size_t length, const unsigned char* input, unsigned char* output);
const char* RC4_options(void);

#ifdef __cplusplus
} /* extern "C" */

/* 0 when the self-tests passed when the library loaded, 1 when one failed. */
int GetSecureLibraryState();

/* The sessions of the five modules, the same functions that LoadCryptoModule's tables hold. */
#define MAELIS_SESSION_FUNCTIONS                                                                                       \
    void* InitSession(const unsigned char* key, uint32_t keyLength);                                                   \
    void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,                \
                     uint32_t* outputLength);                                                                          \
    void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,                \
                     uint32_t* outputLength);                                                                          \
    uint32_t GetMaxEncryptedSize(void* session, uint32_t length);                                                      \
    void EndSession(void* session);

namespace DES3 {
MAELIS_SESSION_FUNCTIONS
}
namespace BlowFish {
MAELIS_SESSION_FUNCTIONS
}
namespace Rc4 {
MAELIS_SESSION_FUNCTIONS
}
namespace Rijndael {
MAELIS_SESSION_FUNCTIONS
}
namespace TwoFish {
MAELIS_SESSION_FUNCTIONS
}

#undef MAELIS_SESSION_FUNCTIONS
#endif /* __cplusplus */

#endif /* MAELIS_H */
