// Small text helpers shared by the settings code and the console: white space as Unicode
// defines it (operators paste from anywhere) and ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace halvard::config::detail {

// The code point at the start of non-empty `text` and its length in bytes; a malformed byte
// counts as one character that is not white space.
constexpr std::pair<std::uint32_t, std::size_t> first_code_point(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t len = 1;
    std::uint32_t cp = b0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
    } else if (b0 >= 0x80) {
        return {0xFFFD, 1};
    }
    if (len > text.size()) {
        return {0xFFFD, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if ((b & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, len};
}

// Unicode's White_Space property.
constexpr bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Bytes of the white space character that starts `text`, or 0.
constexpr std::size_t space_at_front(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto [cp, len] = first_code_point(text);
    return is_white_space(cp) ? len : 0;
}

// Bytes of the white space character that ends `text`, or 0.
constexpr std::size_t space_at_back(std::string_view text) {
    for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        const auto b = static_cast<unsigned char>(text[text.size() - len]);
        if ((b & 0xC0) != 0x80) {
            const auto [cp, n] = first_code_point(text.substr(text.size() - len));
            return n == len && is_white_space(cp) ? len : 0;
        }
    }
    return 0;
}

constexpr std::string_view trim(std::string_view text) {
    while (const std::size_t n = space_at_front(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = space_at_back(text)) {
        text.remove_suffix(n);
    }
    return text;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace halvard::config::detail
