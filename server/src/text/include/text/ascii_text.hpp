// ASCII text helpers for protocol words: header names and values, methods, setting keys and
// commands. Only ASCII letters have a case here and only ASCII white space counts, so nothing
// depends on a locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::text {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text);

// `text` without leading and trailing ASCII white space; for HTTP, this takes the optional
// white space around a field value (and any stray line-end byte) with it.
constexpr std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Takes the next line off the front of `text`: up to a line feed, which goes with it, and
// without a carriage return just before it (a file written on Windows reads the same).
constexpr std::string_view take_line(std::string_view& text) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

constexpr bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The printable ASCII characters of `text` (space to tilde), in order. Bytes of multi-byte
// UTF-8 characters are all 0x80 and above, so no decoding is needed to drop them.
std::string printable_ascii(std::string_view text);

// Decimal digits with an optional leading "+", nothing else, and no more than `max`. A value
// that does not fit counts as not a number, like any other garbage.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits, std::uint64_t max);

// The last two decimal digits of `value`, with a leading zero below ten: "07", "59".
std::string two_digits(unsigned value);

// The words of `text`, separated by ASCII white space.
std::vector<std::string_view> words(std::string_view text);

}  // namespace halvard::text
