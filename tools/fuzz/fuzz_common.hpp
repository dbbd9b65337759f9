// Shared pieces of the libFuzzer targets: a cursor over the fuzzer's bytes, the property check
// that turns a broken invariant into a finding, and seed writing.
//
// Every target defines `fuzz_seeds()`. Started with HALVARD_FUZZ_SEEDS=<dir> in the
// environment, a target writes those seeds into <dir> and exits instead of fuzzing; run.sh
// does that first, so the seeds are always the protocol library's current encodings rather
// than bytes checked in long ago.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::fuzz {

using Seed = std::vector<std::uint8_t>;

// Takes values off the front of the input; once it runs dry every read gives zeros, so a
// target never has to think about short inputs.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return empty() ? 0 : size_ - pos_; }

    std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (std::uint32_t{u16()} << 16);
    }
    // Up to `n` bytes (fewer at the end).
    std::span<const std::uint8_t> bytes(std::size_t n) {
        const std::size_t k = n < remaining() ? n : remaining();
        std::span<const std::uint8_t> out(data_ + pos_, k);
        pos_ += k;
        return out;
    }
    // A length byte, then that many bytes.
    std::span<const std::uint8_t> short_bytes() { return bytes(u8()); }
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }
    std::string_view text(std::size_t n) {
        const auto b = bytes(n);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A broken property is a finding like a crash: libFuzzer keeps the input that showed it.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "==halvard-fuzz== property failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

inline Seed seed_of(std::string_view text) {
    return Seed(text.begin(), text.end());
}

inline Seed joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Seed out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace halvard::fuzz

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond))                                          \
            ::halvard::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

// Defined by each target.
std::vector<halvard::fuzz::Seed> fuzz_seeds();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("HALVARD_FUZZ_SEEDS");
    if (dir == nullptr || *dir == '\0') {
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    int n = 0;
    for (const auto& seed : fuzz_seeds()) {
        const auto path = std::filesystem::path(dir) / ("seed-" + std::to_string(n++));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()),
                  static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%d seeds written to %s\n", n, dir);
    std::exit(0);
}
