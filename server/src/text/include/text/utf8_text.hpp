// Text from outside as characters (the settings file, console lines, cloudflared's output):
// Unicode white space, trimming and cutting by characters. The decoding itself is the
// protocol library's, so that every module reads UTF-8 the same way. An ill-formed sequence
// reads as one character that is not white space, so trimming never eats or splits bytes it
// cannot read.
#pragma once

#include <cstddef>
#include <string_view>

#include <halvard/proto/utf8.hpp>

namespace halvard::utf8 {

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

// Bytes before the first white space character: all of `text` when there is none.
std::size_t first_space(std::string_view text);

// The first `n` characters of `text`.
std::string_view prefix_chars(std::string_view text, std::size_t n);

}  // namespace halvard::utf8
