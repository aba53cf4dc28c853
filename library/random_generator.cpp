// The random generator's algorithm and its three exports.
#include "random_generator.h"

#include <cstring>

#include "base_services.h"
#include "cipher/wipe.h"

namespace maelis {
namespace {

// Saved state, one per process, read and written without a lock.
uint64_t rndState = 0;

// A value's block: low word then high word, each least significant byte first.
void ToBlock(uint64_t value, unsigned char* block)
{
    for (int i = 0; i < 8; ++i)
        block[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t FromBlock(const unsigned char* block)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(block[i]) << (8 * i);
    return value;
}

uint64_t Encipher(WvDes3Context* context, const unsigned char* key, uint64_t value)
{
    unsigned char block[8];
    ToBlock(value, block);
    WvDes3Key(context, key, kDes3Encrypt);
    WvDes3Block(context, block, block);
    return FromBlock(block);
}

}  // namespace

uint64_t NextRandom(WvDes3Context* context, const RandomKeys& keys, uint64_t* state, uint32_t tick)
{
    uint64_t t = tick;
    uint64_t v = *state ? *state : t;
    uint64_t i = Encipher(context, keys.a, t);
    uint64_t r = Encipher(context, keys.b, i ^ v);
    *state = Encipher(context, keys.c, r ^ i);
    return r;
}

}  // namespace maelis

extern "C" uint64_t RNDInit(uint64_t seed)
{
    if (seed == 0)
        seed = maelis::TickCount();
    maelis::rndState = seed;
    return seed;
}

extern "C" uint64_t RND(WvDes3Context* context)
{
    return maelis::NextRandom(context, maelis::CurrentRandomKeys(), &maelis::rndState, maelis::TickCount());
}

// The context lives on the stack, so this cannot fail for want of memory; its schedules are
// wiped before returning.
extern "C" uint64_t Rnd(void)
{
    WvDes3Context context;
    Wv3DesInit(&context);
    uint64_t value = RND(&context);
    cipher::SecureWipe(&context, sizeof context, 0);
    return value;
}
