// Reading an HTTP head line by line.
#include "text/http_head.hpp"

#include "text/ascii_text.hpp"

namespace halvard::text {

namespace {

constexpr std::string_view stream_line_end = "\r\n";
constexpr std::string_view stream_head_end = "\r\n\r\n";

// One line of a head and where the next one starts.
struct Line {
    std::string_view text;
    std::size_t next = 0;
    bool ended = false;  // false for a last line without its line end
};

Line stream_line_at(std::string_view bytes, std::size_t pos) {
    const std::size_t end = bytes.find(stream_line_end, pos);
    if (end == std::string_view::npos) {
        return {bytes.substr(pos), bytes.size(), false};
    }
    return {bytes.substr(pos, end - pos), end + stream_line_end.size(), true};
}

Line datagram_line_at(std::string_view bytes, std::size_t pos) {
    const std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) {
        return {bytes.substr(pos), bytes.size(), false};
    }
    std::string_view text = bytes.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return {text, end + 1, true};
}

Line line_at(std::string_view bytes, std::size_t pos, HeadSource source) {
    return source == HeadSource::Stream ? stream_line_at(bytes, pos) : datagram_line_at(bytes, pos);
}

// After the start line, the first empty line ends a datagram's head; without one, the
// datagram does.
std::size_t datagram_head_size(std::string_view bytes) {
    for (std::size_t pos = datagram_line_at(bytes, 0).next; pos < bytes.size();) {
        const Line line = datagram_line_at(bytes, pos);
        if (line.ended && line.text.empty()) {
            return line.next;
        }
        pos = line.next;
    }
    return bytes.size();
}

std::optional<std::size_t> head_size(std::string_view bytes, HeadSource source) {
    if (source == HeadSource::Stream) {
        return stream_head_size(bytes);
    }
    return datagram_head_size(bytes);
}

}  // namespace

std::vector<std::string_view> HttpHead::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const HttpField& field : fields) {
        if (iequals(field.name, name)) {
            out.push_back(field.value);
        }
    }
    return out;
}

std::optional<std::size_t> stream_head_size(std::string_view bytes, std::size_t searched) {
    // The end may begin in the last bytes already searched.
    const std::size_t from =
        searched >= stream_head_end.size() - 1 ? searched - (stream_head_end.size() - 1) : 0;
    const std::size_t at = bytes.find(stream_head_end, from);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return at + stream_head_end.size();
}

HeadParse parse_http_head(std::string_view bytes, HeadSource source) {
    const std::optional<std::size_t> size = head_size(bytes, source);
    if (!size) {
        return bytes.size() > max_http_head ? HeadError::TooLong : HeadError::Incomplete;
    }
    if (*size > max_http_head) {
        return HeadError::TooLong;
    }
    const std::string_view head = bytes.substr(0, *size);
    const Line start = line_at(head, 0, source);
    return HttpHead{start.text, parse_http_fields(head.substr(start.next), source), *size,
                    bytes.substr(*size)};
}

std::optional<HttpField> parse_http_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return HttpField{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::vector<HttpField> parse_http_fields(std::string_view lines, HeadSource source) {
    std::vector<HttpField> out;
    for (std::size_t pos = 0; pos < lines.size();) {
        const Line line = line_at(lines, pos, source);
        if (auto field = parse_http_field(line.text)) {
            out.push_back(*field);
        }
        pos = line.next;
    }
    return out;
}

}  // namespace halvard::text
