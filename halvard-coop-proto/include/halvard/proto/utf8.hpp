// UTF-8 as the protocol and the server read it: one sequence at a time, whether a text is
// well-formed, and repair with U+FFFD. Names arrive from trainers in any bytes, and the
// server's text from outside (settings, console, HTTP) is read with the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvard::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// One sequence at the start of some bytes.
struct Sequence {
    // None when the bytes there are not a well-formed sequence.
    std::optional<char32_t> code_point;
    // Bytes taken, at least 1 (none only for empty input). For an ill-formed sequence, the
    // longest prefix that could have begun a well-formed one: what one U+FFFD stands for.
    std::size_t size = 0;
};

Sequence decode_one(std::span<const std::uint8_t> bytes);
Sequence decode_one(std::string_view bytes);

bool valid(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy(std::span<const std::uint8_t> bytes);
std::string lossy(std::string_view bytes);

}  // namespace halvard::utf8
