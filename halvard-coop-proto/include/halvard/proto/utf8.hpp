// UTF-8 as the protocol and the server read it: one sequence at a time, whether a text is
// well-formed, repair with U+FFFD, and Unicode white space. Names arrive from trainers in any
// bytes, and the server's text from outside (settings, console, HTTP) is read with the same
// rules. An ill-formed sequence reads as one character that is not white space, so trimming
// never eats or splits bytes it cannot read.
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

// The Unicode White_Space property.
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The character at text[i] (i < text.size()) and its length in bytes; U+FFFD for an
// ill-formed sequence.
char32_t at(std::string_view text, std::size_t i, std::size_t& len);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace halvard::utf8
