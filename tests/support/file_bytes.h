// A whole file as bytes, read in large blocks: the suites read images of megabytes, which a
// stream iterator would take byte by byte (seconds apiece in an unoptimised sanitizer build).
#pragma once

#include <cstdio>
#include <string>

#include "bytes.h"

// Empty when the file cannot be opened.
inline Bytes ReadWholeFile(const std::string& path)
{
    Bytes data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    size_t used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(used + (used < 65536 ? 65536 : used));
        size_t n = std::fread(data.data() + used, 1, data.size() - used, f);
        if (n == 0)
            break;
        used += n;
    }
    std::fclose(f);
    data.resize(used);
    return data;
}
