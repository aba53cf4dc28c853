// The library's 63 export names, and the three pairs that name one function.
#pragma once

#include <utility>

namespace maelis_exports {

// Holds the names to look up with dlsym and the pairs that must give the same address. C++
// functions appear under their mangled names, in which a number gives the length of the part after
// it: _ZN4DES311InitSessionEPKhj is DES3::InitSession(const unsigned char*, unsigned int). A
// changed parameter type therefore changes the name, while the C exports keep theirs.
inline constexpr const char* kNames[] = {
    "_ZN4DES311InitSessionEPKhj", "_ZN4DES311EncryptDataEPvPKhjPhPj", "_ZN4DES311DecryptDataEPvPKhjPhPj",
    "_ZN4DES319GetMaxEncryptedSizeEPvj", "_ZN4DES310EndSessionEPv",
    "_ZN8BlowFish11InitSessionEPKhj", "_ZN8BlowFish11EncryptDataEPvPKhjPhPj",
    "_ZN8BlowFish11DecryptDataEPvPKhjPhPj", "_ZN8BlowFish19GetMaxEncryptedSizeEPvj", "_ZN8BlowFish10EndSessionEPv",
    "_ZN3Rc411InitSessionEPKhj", "_ZN3Rc411EncryptDataEPvPKhjPhPj", "_ZN3Rc411DecryptDataEPvPKhjPhPj",
    "_ZN3Rc419GetMaxEncryptedSizeEPvj", "_ZN3Rc410EndSessionEPv",
    "_ZN8Rijndael11InitSessionEPKhj", "_ZN8Rijndael11EncryptDataEPvPKhjPhPj",
    "_ZN8Rijndael11DecryptDataEPvPKhjPhPj", "_ZN8Rijndael19GetMaxEncryptedSizeEPvj", "_ZN8Rijndael10EndSessionEPv",
    "_ZN7TwoFish11InitSessionEPKhj", "_ZN7TwoFish11EncryptDataEPvPKhjPhPj", "_ZN7TwoFish11DecryptDataEPvPKhjPhPj",
    "_ZN7TwoFish19GetMaxEncryptedSizeEPvj", "_ZN7TwoFish10EndSessionEPv",
    "_Z21GetSecureLibraryStatev",
    "LoadCryptoModule", "UnloadCryptoModule", "AreTestsPassed", "SHAInit", "SHAUpdate", "SHAFinal", "RNDInit", "RND",
    "Rnd", "Wv3DesInit", "WvDes3Key", "WvDes3EncDec", "WvDes3EncDecBlock", "WvDesMake3Key", "WvDesCopy3Key",
    "WvDesUse3Key", "rijndaelKeySetupEnc", "rijndaelKeySetupDec", "rijndaelEncrypt", "rijndaelDecrypt",
    "rijndael_makeKey", "rijndael_cipherInit", "rijndael_blockEncrypt", "rijndael_blockDecrypt",
    "rijndael_padEncrypt", "rijndael_padDecrypt", "Blowfish_Init", "Blowfish_Encrypt", "Blowfish_Decrypt",
    "BF_Encrypt", "BF_Decrypt", "DoKeyMaterial", "FastEncrypt", "FastDecrypt", "RC4_set_key", "RC4", "RC4_options",
};

// The first pair keeps a length as it is, the second rounds it up to whole 16-byte blocks, and RC4
// encrypts and decrypts by the same XOR with its key stream. Another pair would lower the number
// of distinct functions, now 63 - 3 = 60.
inline constexpr std::pair<const char*, const char*> kSharedPairs[] = {
    {"_ZN4DES319GetMaxEncryptedSizeEPvj", "_ZN3Rc419GetMaxEncryptedSizeEPvj"},
    {"_ZN8Rijndael19GetMaxEncryptedSizeEPvj", "_ZN7TwoFish19GetMaxEncryptedSizeEPvj"},
    {"_ZN3Rc411EncryptDataEPvPKhjPhPj", "_ZN3Rc411DecryptDataEPvPKhjPhPj"},
};

}  // namespace maelis_exports
