// Unicode white space and characters over the protocol library's decoder.
#include "text/utf8_text.hpp"

namespace halvard::utf8 {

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

std::size_t first_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len;
        if (is_space(at(text, i, len))) {
            break;
        }
        i += len;
    }
    return i;
}

std::string_view prefix_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        std::size_t len;
        at(text, i, len);
        i += len;
    }
    return text.substr(0, i);
}

}  // namespace halvard::utf8
