// The library's self-tests run on the engines it exports.
#include "base_services.h"
#include "known_answer_tests.h"

namespace maelis {

const KnownAnswerEngine& KnownAnswerEngineInUse()
{
    static constexpr KnownAnswerEngine kEngine = {
        SHAInit,
        SHAUpdate,
        SHAFinal,
        Wv3DesInit,
        WvDes3Key,
        WvDes3EncDec,
        rijndael_contextInit,
        rijndael_contextDone,
        rijndael_makeKey,
        rijndael_cipherInit,
        rijndael_blockEncrypt,
        rijndael_blockDecrypt,
        YieldProcessor,
    };
    return kEngine;
}

}  // namespace maelis
