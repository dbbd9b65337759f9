// Decoding UTF-8 by the rules of well-formed sequences (no overlong forms, no surrogates,
// nothing above U+10FFFF), and white space over it.
#include "halvard/proto/utf8.hpp"

namespace halvard::utf8 {

namespace {

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

// What a lead byte asks of the bytes after it.
struct Lead {
    std::size_t continuations = 0;
    char32_t bits = 0;
    // The range allowed for the first continuation byte, which rules out overlong forms,
    // surrogates and values above U+10FFFF; later ones are 0x80..0xBF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
};

std::optional<Lead> lead_of(std::uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) {
        return Lead{1, char32_t{byte} & 0x1F};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return Lead{2, char32_t{byte} & 0x0F, std::uint8_t(byte == 0xE0 ? 0xA0 : 0x80),
                    std::uint8_t(byte == 0xED ? 0x9F : 0xBF)};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return Lead{3, char32_t{byte} & 0x07, std::uint8_t(byte == 0xF0 ? 0x90 : 0x80),
                    std::uint8_t(byte == 0xF4 ? 0x8F : 0xBF)};
    }
    return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sequence decode_one(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes[0] < 0x80) {
        return {bytes[0], 1};
    }
    const std::optional<Lead> lead = lead_of(bytes[0]);
    if (!lead) {
        return {std::nullopt, 1};
    }
    char32_t code_point = lead->bits;
    for (std::size_t k = 1; k <= lead->continuations; ++k) {
        const std::uint8_t low = k == 1 ? lead->low : 0x80;
        const std::uint8_t high = k == 1 ? lead->high : 0xBF;
        if (k >= bytes.size() || bytes[k] < low || bytes[k] > high) {
            return {std::nullopt, k};
        }
        code_point = code_point << 6 | (bytes[k] & 0x3F);
    }
    return {code_point, lead->continuations + 1};
}

Sequence decode_one(std::string_view bytes) {
    return decode_one(bytes_of(bytes));
}

bool valid(std::string_view bytes) {
    for (std::span<const std::uint8_t> rest = bytes_of(bytes); !rest.empty();) {
        const Sequence s = decode_one(rest);
        if (!s.code_point) {
            return false;
        }
        rest = rest.subspan(s.size);
    }
    return true;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::span<const std::uint8_t> rest = bytes; !rest.empty();) {
        const Sequence s = decode_one(rest);
        if (s.code_point) {
            out.append(reinterpret_cast<const char*>(rest.data()), s.size);
        } else {
            out.append(replacement_bytes);
        }
        rest = rest.subspan(s.size);
    }
    return out;
}

std::string lossy(std::string_view bytes) {
    return lossy(bytes_of(bytes));
}

char32_t at(std::string_view text, std::size_t i, std::size_t& len) {
    const Sequence s = decode_one(text.substr(i));
    len = s.size;
    return s.code_point.value_or(replacement);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_space(at(text, begin, len))) {
            break;
        }
        begin += len;
    }
    // Scanning forwards keeps the reading of each character the same as from the front.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t len;
        const bool space = is_space(at(text, i, len));
        i += len;
        if (!space) {
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace halvard::utf8
