// Reads a fuzzer's input as a stream of small values; past its end every value is zero, so
// any input decodes to some sequence of requests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    uint16_t U16()
    {
        uint16_t v = Byte();
        return static_cast<uint16_t>(v | Byte() << 8);
    }

    uint32_t U32()
    {
        uint32_t v = U16();
        return v | static_cast<uint32_t>(U16()) << 16;
    }

    // n bytes: what is left of the input, then zeros.
    std::vector<uint8_t> Take(size_t n)
    {
        std::vector<uint8_t> v(n, 0);
        size_t have = std::min(n, size_ - std::min(at_, size_));
        if (have)
            std::memcpy(v.data(), data_ + at_, have);
        at_ += have;
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};
