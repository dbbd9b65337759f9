// Words and prefixes by characters, over the protocol library's decoder.
#include "text/utf8_text.hpp"

namespace halvard::utf8 {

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
