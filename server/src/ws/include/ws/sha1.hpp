// SHA-1, for the WebSocket handshake's accept key. Not for anything that needs a secure hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvard {

using Sha1Digest = std::array<std::uint8_t, 20>;

// Digest of a message fed in pieces.
class Sha1 {
public:
    Sha1();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest; the object must not be fed afterwards.
    Sha1Digest finish();

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 5> h_;
    std::array<std::uint8_t, 64> buf_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;  // bytes fed so far
};

Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::string_view text);

}  // namespace halvard
