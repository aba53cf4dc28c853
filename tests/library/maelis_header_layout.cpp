// The application header's records against the engines' own: same size and every field at the
// same place. Checked when this file compiles.
#include <stddef.h>
#include <stdint.h>

#include <cstddef>

namespace pub {
#include "maelis.h"
}

#include "aes/rijndael_api.h"
#include "blowfish/blowfish.h"
#include "cipher/module.h"
#include "des3/des3.h"
#include "sha1/sha1.h"
#include "twofish/twofish.h"

// Compares the records that maelis.h gives to applications with the ones the engines are compiled
// with. The public header is included inside namespace pub, so pub::T and ::T are two separate
// types with the same name and can be measured side by side. A difference stops the build with a
// message naming the type or the field.
#define SAME_SIZE(T) static_assert(sizeof(pub::T) == sizeof(::T), #T " size")
// Checks place and size but not type, so a signed field against an unsigned one of the same width
// would pass. The last assertion has no semicolon because the line using the macro supplies it.
#define SAME_FIELD(T, f)                                                                                               \
    static_assert(offsetof(pub::T, f) == offsetof(::T, f), #T "." #f " offset");                                       \
    static_assert(sizeof(pub::T::f) == sizeof(::T::f), #T "." #f " size")

SAME_SIZE(SHAContext);
SAME_FIELD(SHAContext, state);
SAME_FIELD(SHAContext, bitCountLow);
SAME_FIELD(SHAContext, bitCountHigh);
SAME_FIELD(SHAContext, block);
SAME_FIELD(SHAContext, keepByteOrder);

SAME_SIZE(WvDes3Context);
SAME_FIELD(WvDes3Context, stage1);
SAME_FIELD(WvDes3Context, stage2);
SAME_FIELD(WvDes3Context, stage3);
SAME_FIELD(WvDes3Context, defaultKey);
SAME_FIELD(WvDes3Context, byteBit);
SAME_FIELD(WvDes3Context, roundKeyBit);
SAME_FIELD(WvDes3Context, pc1);
SAME_FIELD(WvDes3Context, shiftTotal);
SAME_FIELD(WvDes3Context, pc2);
SAME_FIELD(WvDes3Context, sp);

// Only the total size of this record is compared, so a reordering of its fields would not be
// noticed here.
SAME_SIZE(RijndaelContext);
SAME_SIZE(RijndaelKey);
SAME_FIELD(RijndaelKey, direction);
SAME_FIELD(RijndaelKey, keyLength);
SAME_FIELD(RijndaelKey, keyText);
SAME_FIELD(RijndaelKey, rounds);
SAME_FIELD(RijndaelKey, roundKeys);
SAME_FIELD(RijndaelKey, cfb1RoundKeys);
SAME_SIZE(RijndaelCipher);
SAME_FIELD(RijndaelCipher, mode);
SAME_FIELD(RijndaelCipher, chain);

SAME_SIZE(TwofishMdsTable);
SAME_SIZE(TwofishKey);
SAME_FIELD(TwofishKey, direction);
SAME_FIELD(TwofishKey, keyLength);
SAME_FIELD(TwofishKey, keyText);
SAME_FIELD(TwofishKey, reserved);
SAME_FIELD(TwofishKey, rounds);
SAME_FIELD(TwofishKey, keyWords);
SAME_FIELD(TwofishKey, sboxKeys);
SAME_FIELD(TwofishKey, subKeys);
SAME_FIELD(TwofishKey, sboxTable);
SAME_SIZE(TwofishCipher);
SAME_FIELD(TwofishCipher, mode);
SAME_FIELD(TwofishCipher, cfbRegister);
SAME_FIELD(TwofishCipher, reserved);
SAME_FIELD(TwofishCipher, chaining);

SAME_SIZE(BlowfishContext);
SAME_FIELD(BlowfishContext, P);
SAME_FIELD(BlowfishContext, S);

// Applications call through this table at the offsets their header gives, so a moved entry would
// make them call a different function.
SAME_SIZE(CryptoModule);
SAME_FIELD(CryptoModule, GetMaxEncryptedSize);
SAME_FIELD(CryptoModule, EncryptData);
SAME_FIELD(CryptoModule, DecryptData);
SAME_FIELD(CryptoModule, InitSession);
SAME_FIELD(CryptoModule, EndSession);

static_assert(MAELIS_DIR_ENCRYPT == kRijndaelDirEncrypt && MAELIS_DIR_DECRYPT == kRijndaelDirDecrypt);
static_assert(MAELIS_MODE_ECB == kRijndaelModeEcb && MAELIS_MODE_CBC == kRijndaelModeCbc &&
              MAELIS_MODE_CFB1 == kRijndaelModeCfb1);
// The same three public mode constants serve both Rijndael and Twofish, so the two engines have to
// keep equal numbers for them.
static_assert(MAELIS_MODE_ECB == kTwofishModeEcb && MAELIS_MODE_CBC == kTwofishModeCbc &&
              MAELIS_MODE_CFB1 == kTwofishModeCfb1);
static_assert(MAELIS_RIJNDAEL_SUCCESS == kRijndaelSuccess);
