/*
 * Binds each algorithm number to a table of five operations and to the traits a caller may rely
 * on. The tables are constants private to this unit and are reached through the pointers in the
 * name list, so they stay valid for the whole run and nobody frees them. Entries that point to no
 * table carry empty traits, which promise neither overlapping calls nor a cut unit.
 */
#include "cipher/module_names.h"

#include "aes/rijndael_session.h"
#include "blowfish/blowfish_session.h"
#include "des3/des3_session.h"
#include "rc4/rc4_session.h"
#include "twofish/twofish_session.h"

namespace cipher {
namespace {

// Initialisers are positional, and encrypt and decrypt share one signature, so swapping them would
// still compile.
constexpr CryptoModule kRc4 = {Rc4::GetMaxEncryptedSize, Rc4::EncryptData, Rc4::DecryptData, Rc4::InitSession,
                               Rc4::EndSession};
constexpr CryptoModule kAes = {Rijndael::GetMaxEncryptedSize, Rijndael::EncryptData, Rijndael::DecryptData,
                               Rijndael::InitSession, Rijndael::EndSession};
constexpr CryptoModule kTwofish = {TwoFish::GetMaxEncryptedSize, TwoFish::EncryptData, TwoFish::DecryptData,
                                   TwoFish::InitSession, TwoFish::EndSession};
constexpr CryptoModule kBlowfish = {BlowFish::GetMaxEncryptedSize, BlowFish::EncryptData, BlowFish::DecryptData,
                                    BlowFish::InitSession, BlowFish::EndSession};
// Its cut unit below is 0 because of the tail step: 40 bytes are transformed as bytes 0 to 23 and
// then 16 to 39, so bytes 16 to 23 pass through twice and cutting the buffer would change the
// result.
constexpr CryptoModule kDes3 = {DES3::GetMaxEncryptedSize, DES3::EncryptData, DES3::DecryptData, DES3::InitSession,
                                DES3::EndSession};

}  // namespace

// The crypto service traces the name it was given, so the numbered spellings (capitals for 2,
// 3 and 4) show in its trace; they select the same modules as the names.
const ModuleName kModuleNames[kAlgorithmCount] = {
    {"Ember.dll", "Ember.dll", nullptr, {}},
    {"Quartz.dll", "Quartz.dll", &kRc4, {true, 0, nullptr, nullptr}},
    {"Osprey.dll", "OSPREY.dll", &kAes, {true, 16, Rijndael::EncryptMasked, Rijndael::DecryptMasked}},
    {"Juniper.dll", "JUNIPER.dll", &kTwofish, {true, 16, nullptr, nullptr}},
    {"Heron.dll", "HERON.dll", &kBlowfish, {true, 8, nullptr, nullptr}},
    {"Cobalt.dll", "Cobalt.dll", nullptr, {}},
    {"Garnet.dll", "Garnet.dll", &kDes3, {true, 0, nullptr, nullptr}},
    {"Linden.dll", "Linden.dll", nullptr, {}},
};

}  // namespace cipher
