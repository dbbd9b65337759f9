// Text from outside as characters (the settings file, console lines, cloudflared's output):
// words and prefixes by characters. Decoding, white space and trimming are the protocol
// library's (halvard/proto/utf8.hpp, included here), so that every module reads UTF-8 the
// same way.
#pragma once

#include <cstddef>
#include <string_view>

#include <halvard/proto/utf8.hpp>

namespace halvard::utf8 {

// Bytes before the first white space character: all of `text` when there is none.
std::size_t first_space(std::string_view text);

// The first `n` characters of `text`.
std::string_view prefix_chars(std::string_view text, std::size_t n);

}  // namespace halvard::utf8
