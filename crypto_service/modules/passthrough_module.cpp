// The pass-through module: a one-byte session and a plain copy.
#include <cstring>

#include "cipher/platform.h"
#include "service_modules.h"

namespace PassThrough {

void* InitSession(const unsigned char*, uint32_t)
{
    auto* token = static_cast<unsigned char*>(cipher::SessionAlloc(1));
    if (token)
        *token = 0;
    return token;
}

void Transform(void*, const unsigned char* input, uint32_t length, unsigned char* output, uint32_t* outputLength)
{
    if (input != output)
        std::memmove(output, input, length);
    *outputLength = length;
}

void EndSession(void* session) { cipher::SessionFree(session); }

}  // namespace PassThrough
