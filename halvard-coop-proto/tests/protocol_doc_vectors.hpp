// Reading the test vectors of docs/protocol.md: the fenced "vector" blocks of a document, and
// the values of their fields as text. The checks against the library are in
// protocol_doc_test.cpp, which also describes the notation.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvard/proto/packet.hpp"

namespace halvard::vectors {

using Fields = std::map<std::string, std::string>;
using Problems = std::vector<std::string>;

// ---- Values as text -----------------------------------------------------------------------------

inline std::string trim(std::string_view s) {
    // Only spaces, tabs and carriage returns are cut; a text of nothing else gives an empty
    // string. For "  ab " first is 2 and the last kept index 3, so the length is 3 - 2 + 1 = 2.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// The result has at least one item: an empty text gives one empty string, and "a,,b" gives "a", ""
// and "b". Callers can therefore compare the item count with what they expect, and an empty item
// is left for the item's own parser to judge.
inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
        out.push_back(trim(s.substr(start, at - start)));
        start = at + 1;
    }
    out.push_back(trim(s.substr(start)));
    return out;
}

// Hex bytes separated by white space; "aa*12" stands for 12 bytes of aa.
inline std::optional<Bytes> parse_hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) {
        std::size_t repeat = 1;
        if (const auto star = token.find('*'); star != std::string::npos) {
            const auto count = token.substr(star + 1);
            const auto [end, ec] =
                std::from_chars(count.data(), count.data() + count.size(), repeat);
            // The end check refuses trailing characters, as in "aa*1x", and a star with no digits
            // after it fails in from_chars. A count of 0 is accepted and adds no bytes.
            if (ec != std::errc{} || end != count.data() + count.size()) {
                return std::nullopt;
            }
            // Cut the count off before the size check below, which expects just the two hex
            // digits.
            token.resize(star);
        }
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(token.data(), token.data() + token.size(), value, 16);
        // from_chars alone would take "a" or "0aa" as numbers, so the length is checked as well;
        // with two digits the value is at most 255 and the cast below loses nothing.
        if (token.size() != 2 || ec != std::errc{} || end != token.data() + token.size()) {
            return std::nullopt;
        }
        out.insert(out.end(), repeat, static_cast<std::uint8_t>(value));
    }
    return out;
}

// Writes the notation that parse_hex reads, except that no bytes at all become the word "empty",
// which the parser for Bytes handles itself.
inline std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i]) {
            ++run;
        }
        out += out.empty() ? "" : " ";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
        // Only runs of 8 or more are shortened. Twelve bytes of aa give "aa*12" and i moves on by
        // 12; for a run of 7, run is set back to 1, so one byte is written and the rest is counted
        // again, giving seven separate "aa".
        if (run >= 8) {
            out += "*" + std::to_string(run);
        } else {
            run = 1;
        }
        i += run;
    }
    return out.empty() ? "empty" : out;
}

// Reads decimal, or hex after "0x", and requires the whole text to be used. The prefix is skipped
// by hand because from_chars does not accept it. On failure out keeps its old value.
template <class Int>
    requires std::is_integral_v<Int>
bool parse(const std::string& text, Int& out) {
    const bool is_hex = text.starts_with("0x");
    const char* first = text.data() + (is_hex ? 2 : 0);
    const char* last = text.data() + text.size();
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, is_hex ? 16 : 10);
    // The number is read as 64 bits and then held against the largest value of an unsigned Int,
    // whose bits are all ones. For std::uint8_t that is 255, so "256" is refused instead of
    // wrapping to 0.
    if (ec != std::errc{} || end != last || first == last || v > std::uint64_t(Int(~Int(0)))) {
        return false;
    }
    out = static_cast<Int>(v);
    return true;
}
template <class Int>
    requires std::is_integral_v<Int>
std::string format(const Int& v) {
    // The braces forbid narrowing, so a signed Int does not compile here. Widening first also
    // makes a std::uint8_t print as a number and not as a character.
    return std::to_string(std::uint64_t{v});
}

// As a plain function this is preferred to the integer template for bool, so "1" and "0" are
// refused. Unlike the integer parser it writes out even on failure, setting it to false.
inline bool parse(const std::string& text, bool& out) {
    out = text == "true";
    return text == "true" || text == "false";
}
inline std::string format(const bool& v) {
    return v ? "true" : "false";
}

inline bool parse(const std::string& text, float& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}
// Without a precision, to_chars writes the shortest text that reads back as the same float, so
// 0.1f gives "0.1" and a value survives the trip through parse.
inline std::string format(const float& v) {
    std::array<char, 32> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return ec == std::errc{} ? std::string(buf.data(), end) : "?";
}

// Vectors of floats: "x, y, z", in the order of their members here.
template <class T>
struct FloatMembers {};
// A type becomes a FloatVector by having a list here; the empty primary template keeps other types
// out of the overloads below. The order of the list is the order in the text, so w comes last for
// Quat.
template <>
struct FloatMembers<Vec2> {
    static constexpr std::array<float Vec2::*, 2> list{&Vec2::x, &Vec2::y};
};
template <>
struct FloatMembers<Vec3> {
    static constexpr std::array<float Vec3::*, 3> list{&Vec3::x, &Vec3::y, &Vec3::z};
};
template <>
struct FloatMembers<Quat> {
    static constexpr std::array<float Quat::*, 4> list{&Quat::x, &Quat::y, &Quat::z, &Quat::w};
};
template <class T>
concept FloatVector = requires { FloatMembers<T>::list; };

template <FloatVector T>
bool parse(const std::string& text, T& out) {
    const auto& members = FloatMembers<T>::list;
    const auto parts = split(text, ',');
    // The count must match exactly: "1, 2" is refused for Vec3. If a later component is
    // unreadable, the ones before it have already been written to out.
    if (parts.size() != members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!parse(parts[i], out.*members[i])) {
            return false;
        }
    }
    return true;
}
template <FloatVector T>
std::string format(const T& v) {
    const auto& members = FloatMembers<T>::list;
    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += (i == 0 ? "" : ", ") + format(v.*members[i]);
    }
    return out;
}

// Texts in double quotes, taken as they stand.
inline bool parse(const std::string& text, std::string& out) {
    // The size check comes first because front and back need a non-empty text, and because a lone
    // quote would otherwise count as both the opening and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return false;
    }
    out = text.substr(1, text.size() - 2);
    return true;
}
inline std::string format(const std::string& v) {
    return '"' + v + '"';
}

// The word "empty" is tested first since parse_hex would reject it as a token. out changes only
// when the text could be read.
inline bool parse(const std::string& text, Bytes& out) {
    auto bytes = text == "empty" ? Bytes{} : parse_hex(text);
    if (bytes) {
        out = std::move(*bytes);
    }
    return bytes.has_value();
}
inline std::string format(const Bytes& v) {
    return hex(v);
}
template <std::size_t N>
bool parse(const std::string& text, std::array<std::uint8_t, N>& out) {
    const auto bytes = parse_hex(text);
    // The length is part of the type, so too few or too many bytes fail before anything is copied,
    // and the copy cannot run past out.
    if (!bytes || bytes->size() != N) {
        return false;
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}
template <std::size_t N>
std::string format(const std::array<std::uint8_t, N>& v) {
    return hex(v);
}

// Two words "a b", and lists of them or of ids separated by commas.
inline bool parse(const std::string& text, std::array<std::uint32_t, 2>& out) {
    std::istringstream in(text);
    std::string a, b, more;
    // Exactly two words are needed; reading a third must fail. Each goes through the integer
    // parser, so "7 0x10" gives 7 and 16, which format writes back as "7 16".
    return static_cast<bool>(in >> a >> b) && !(in >> more) && parse(a, out[0]) && parse(b, out[1]);
}
inline std::string format(const std::array<std::uint32_t, 2>& v) {
    return format(v[0]) + " " + format(v[1]);
}
// For built-in and standard item types, only parse overloads declared above this template are
// found when it is instantiated, so the pair overload has to stay ahead of it.
template <class T>
bool parse(const std::string& text, std::vector<T>& out) {
    out.clear();
    // An empty list needs its own word because split never returns zero items.
    if (text == "empty") {
        return true;
    }
    for (const std::string& item : split(text, ',')) {
        // The item is appended first and filled in place, so after a failure out still holds the
        // items read so far and the one that failed.
        if (!parse(item, out.emplace_back())) {
            return false;
        }
    }
    return true;
}
template <class T>
std::string format(const std::vector<T>& v) {
    std::string out;
    for (const T& item : v) {
        out += (out.empty() ? "" : ", ") + format(item);
    }
    return out.empty() ? "empty" : out;
}

// Enumerations by their names in the document, or by their number on the wire; a name's index
// is its number.
template <class E>
struct EnumNames {};
// The order of the names must follow the numbers of the enumerators, and a new enumerator needs
// its name here: parse refuses numbers beyond the list, and format throws on them through at().
template <>
struct EnumNames<ByeReason> {
    static constexpr std::array<const char*, 7> list{"Unknown", "Stopping", "Kicked",  "Full",
                                                     "Banned",  "Version",  "TimedOut"};
};
template <>
struct EnumNames<TrafficMode> {
    static constexpr std::array<const char*, 3> list{"Whole", "Part", "Update"};
};
template <>
struct EnumNames<Role> {
    static constexpr std::array<const char*, 3> list{"Own", "Owner", "Follower"};
};
template <>
struct EnumNames<DecodeError::Kind> {
    static constexpr std::array<const char*, 3> list{"NotOurs", "Version", "Malformed"};
};
template <class E>
concept NamedEnum = requires { EnumNames<E>::list; };

template <NamedEnum E>
bool parse(const std::string& text, E& out) {
    const auto& names = EnumNames<E>::list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    }
    // No name matched, so the text is tried as a number, decimal or "0x" hex. With the seven names
    // of ByeReason, "6" gives TimedOut and "7" is refused.
    std::uint8_t number = 0;
    if (!parse(text, number) || number >= names.size()) {
        return false;
    }
    out = static_cast<E>(number);
    return true;
}
template <NamedEnum E>
std::string format(const E& v) {
    return EnumNames<E>::list.at(static_cast<std::size_t>(v));
}

// ---- Reading the vectors out of a document ------------------------------------------------------

struct Vector {
    std::string name;
    std::string kind;
    // One entry for each "hex" section, in order. An unreadable section still adds an entry, with
    // no bytes, so problems has to be looked at before the data is relied on.
    std::vector<Bytes> datagrams;
    std::optional<Bytes> encodes_to;
    Fields fields;
    std::vector<Fields> also_from;
    Problems problems;  // found while reading the block
};

struct Section {
    std::string key;
    std::vector<std::string> lines;
};

// Splits a block into headed sections. "hex: 01 02" followed by an indented "03" becomes the key
// "hex" with the lines "01 02" and "03"; blank lines are dropped.
inline std::vector<Section> sections(const std::vector<std::string>& block) {
    std::vector<Section> out;
    for (const std::string& line : block) {
        if (trim(line).empty()) {
            continue;
        }
        // Indentation has to be looked at before trimming: it lets a field's value contain a colon
        // without starting a new section. The blank test above ensures that front() has a
        // character to read.
        const bool indented = line.front() == ' ' || line.front() == '\t';
        if (!indented && line.find(':') != std::string::npos) {
            const auto colon = line.find(':');
            out.push_back(Section{trim(line.substr(0, colon)), {}});
            if (auto rest = trim(line.substr(colon + 1)); !rest.empty()) {
                out.back().lines.push_back(rest);
            }
        } else if (!out.empty()) {
            out.back().lines.push_back(trim(line));
        } else {
            // Text ahead of the first heading gets an empty key, which read_vector then reports as
            // an unknown section.
            out.push_back(Section{"", {trim(line)}});
        }
    }
    return out;
}

inline Fields field_lines(const Section& s, Problems& problems) {
    Fields out;
    for (const std::string& line : s.lines) {
        // The first '=' divides name from value, so a value may contain further ones: "a = b = c"
        // gives the field a with "b = c".
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            problems.push_back("a field line without '=': " + line);
            continue;
        }
        // emplace does not overwrite, so the first value stays when a name is repeated.
        if (!out.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1))).second) {
            problems.push_back("field stated twice: " + trim(line.substr(0, eq)));
        }
    }
    return out;
}

inline Bytes hex_lines(const Section& s, Problems& problems) {
    std::string text;
    for (const std::string& line : s.lines) {
        // The space keeps the last byte of one line apart from the first of the next; without it
        // "01" and "02" would join into the token "0102" and be refused.
        text += line + " ";
    }
    auto bytes = parse_hex(text);
    if (!bytes) {
        problems.push_back("unreadable hex in " + s.key);
    }
    return bytes.value_or(Bytes{});
}

// Reading goes on after a problem, so one pass collects the problems of the whole block. Repeated
// "hex" and "also from" sections add entries, while a repeated section of another known kind
// replaces the earlier one.
inline Vector read_vector(const std::vector<std::string>& block) {
    Vector v;
    for (const Section& s : sections(block)) {
        if (s.key == "name" || s.key == "kind") {
            (s.key == "name" ? v.name : v.kind) = s.lines.empty() ? "" : s.lines.front();
        } else if (s.key == "hex") {
            v.datagrams.push_back(hex_lines(s, v.problems));
        } else if (s.key == "encodes to") {
            v.encodes_to = hex_lines(s, v.problems);
        } else if (s.key == "fields") {
            v.fields = field_lines(s, v.problems);
        } else if (s.key == "also from") {
            v.also_from.push_back(field_lines(s, v.problems));
        } else {
            v.problems.push_back("unknown section '" + s.key + "'");
        }
    }
    return v;
}

// Every fenced block of the language "vector", in document order.
inline std::vector<Vector> read_vectors(std::string_view doc) {
    std::vector<Vector> out;
    // Holds a value only while between an opening and a closing fence, so it is both the buffer
    // and the state of the loop.
    std::optional<std::vector<std::string>> block;
    std::istringstream in{std::string(doc)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!block && trim(line) == "```vector") {
            block.emplace();
        } else if (block && trim(line) == "```") {
            out.push_back(read_vector(*block));
            block.reset();
        } else if (block) {
            // The line is kept untrimmed because sections needs its indentation.
            block->push_back(line);
        }
    }
    return out;
}

}  // namespace halvard::vectors
