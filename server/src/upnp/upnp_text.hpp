// The numbers and texts of routers' answers that only the UPnP client reads: status codes,
// ports, error codes, lengths and chunk sizes, XML entities, and what may go into a request.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii_text.hpp"

namespace halvard::upnp {

// A decimal number of 16 bits, optionally led by one "+": a port, or a status code.
inline std::optional<std::uint16_t> parse_u16(std::string_view s) {
    const auto v = text::parse_unsigned(s, std::numeric_limits<std::uint16_t>::max());
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

// A UPnP error code: digits only, at most 65535.
inline std::optional<std::uint16_t> parse_error_code(std::string_view s) {
    if (s.starts_with('+')) {
        return std::nullopt;
    }
    return parse_u16(s);
}

// A Content-Length: digits only; a value too large for 64 bits saturates (no body can be that
// long anyway).
constexpr std::optional<std::uint64_t> parse_content_length(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        v = v > (top - d) / 10 ? top : v * 10 + d;
    }
    return v;
}

// A hexadecimal number, optionally led by one "+"; a value beyond 64 bits gives nothing.
constexpr std::optional<std::uint64_t> parse_hex(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return std::nullopt;
        }
        v = (v << 4) | d;
    }
    return v;
}

// Replaces every occurrence of `from` (not empty) by `to`, left to right.
inline std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (true) {
        const std::size_t at = s.find(from, i);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(s.substr(i, at - i));
        out.append(to);
        i = at + from.size();
    }
    out.append(s.substr(i));
    return out;
}

// True when the text holds a control character, a space or DEL: such a text must never be
// copied into a request line or header.
constexpr bool has_control_or_space(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace halvard::upnp
