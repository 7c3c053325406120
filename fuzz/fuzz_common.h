// Helpers shared by the fuzz targets: reading the input as a stream of
// choices, and stopping with a message when a rule is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vx::fuzz {

// The input read front to back; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return i_ >= n_; }
    size_t left() const { return i_ < n_ ? n_ - i_ : 0; }
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint16_t word() { return (uint16_t)(byte() | byte() << 8); }
    uint32_t dword() { return (uint32_t)word() | (uint32_t)word() << 16; }
    // A number in [0, bound).
    uint32_t below(uint32_t bound) { return bound ? (bound <= 256 ? byte() : dword()) % bound : 0; }
    std::vector<uint8_t> bytes(size_t count) {
        std::vector<uint8_t> out;
        while (count-- && !empty()) out.push_back(byte());
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace vx::fuzz

// A broken rule: the message, then abort() so that libFuzzer keeps the input.
#define VX_FUZZ_CHECK(cond, ...)                                 \
    do {                                                         \
        if (!(cond)) {                                           \
            std::fprintf(stderr, "fuzz check failed: %s: ", #cond); \
            std::fprintf(stderr, __VA_ARGS__);                   \
            std::fprintf(stderr, "\n");                          \
            std::abort();                                        \
        }                                                        \
    } while (0)
