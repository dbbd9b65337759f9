// UTF-8 text from outside (the settings file, console lines, HTTP heads and bodies, cloudflared's
// output): checking it, decoding it with replacement, and Unicode white space. Header-only, so
// that modules which do not link each other (settings, console, bridge, tunnel runner, port
// mapper) share one reading of what UTF-8 is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvard::utf8 {

namespace detail {

// Decodes one sequence at bytes[i]. On success returns the code point and sets `len`; on
// failure returns none and sets `len` to the length of the longest prefix that could have
// begun a valid sequence (at least 1), which is what one replacement character stands for.
inline std::optional<char32_t> decode_one(std::span<const std::uint8_t> bytes, std::size_t i,
                                          std::size_t& len) {
    const std::uint8_t b0 = bytes[i];
    len = 1;
    if (b0 < 0x80) {
        return b0;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;
        }
        if (b0 == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        }
        if (b0 == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) {
            return std::nullopt;
        }
        const std::uint8_t b = bytes[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            return std::nullopt;
        }
        cp = cp << 6 | (b & 0x3F);
        len = k + 1;
    }
    return cp;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace detail

inline bool valid(std::string_view text) {
    auto b = detail::bytes_of(text);
    for (std::size_t i = 0; i < b.size();) {
        std::size_t len;
        if (!detail::decode_one(b, i, len)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The bytes as UTF-8, each ill-formed part replaced by U+FFFD.
inline std::string decode_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len;
        if (detail::decode_one(bytes, i, len)) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    return out;
}

inline std::string decode_lossy(std::string_view bytes) {
    return decode_lossy(detail::bytes_of(bytes));
}

// The Unicode White_Space property.
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at text[i] of valid UTF-8, and its length in bytes.
inline char32_t at(std::string_view text, std::size_t i, std::size_t& len) {
    auto cp = detail::decode_one(detail::bytes_of(text), i, len);
    return cp ? *cp : 0xFFFD;
}

// `text` (valid UTF-8) without leading and trailing white space.
inline std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len;
        if (!is_space(at(text, start, len))) {
            break;
        }
        start += len;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        std::size_t len;
        const bool space = is_space(at(text, i, len));
        i += len;
        if (!space) {
            end = i;
        }
    }
    return text.substr(start, end - start);
}

// The first `n` characters (code points) of valid UTF-8 text.
inline std::string_view prefix_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        std::size_t len;
        at(text, i, len);
        i += len;
    }
    return text.substr(0, i);
}

}  // namespace halvard::utf8
