// The head of an HTTP message: the status or request line, the header fields, where the head
// ends and what follows it. The bridge reads browsers' requests with it, the port mapper
// routers' answers. Total and capped: any bytes give a head, a verdict that more are needed,
// or a verdict that the head is too long, and nothing is kept for a head past the cap.
// Everything returned views the bytes given.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace halvard::text {

// A router's or a browser's head is a few hundred bytes.
inline constexpr std::size_t max_http_head = 65536;

struct HttpField {
    std::string_view name;   // as sent, without the white space around it
    std::string_view value;  // without the white space around it
    friend bool operator==(const HttpField&, const HttpField&) = default;
};

// Where a head comes from decides how its lines end and where it stops.
enum class HeadSource {
    // A connection: lines end with CR LF, and the head ends at its empty line.
    Stream,
    // One message per datagram (SSDP): lines end with LF, a CR before it belonging to the line
    // end, as some devices send bare LFs; the head ends at its empty line or with the datagram.
    Datagram,
};

struct HttpHead {
    // The status line of an answer, the request line of a request.
    std::string_view start_line;
    std::vector<HttpField> fields;
    // Bytes of the head, its empty line included.
    std::size_t size = 0;
    // The bytes after the head: the body, or whatever came with it.
    std::string_view rest;

    // The values of the fields called `name` (in any case), in the order sent.
    std::vector<std::string_view> values(std::string_view name) const;
};

enum class HeadError { Incomplete, TooLong };
using HeadParse = std::variant<HttpHead, HeadError>;

// The size of a connection's head, its empty line included, once `bytes` hold all of it.
// The first `searched` bytes are known to hold no end, so that a reader that adds bytes does
// not search them again.
std::optional<std::size_t> stream_head_size(std::string_view bytes, std::size_t searched = 0);

HeadParse parse_http_head(std::string_view bytes, HeadSource source = HeadSource::Stream);

// One header line: the name before its first colon and the value after it, each trimmed of
// ASCII white space; none without a colon. A line that begins with white space (an old-style
// continuation) is read like any other.
std::optional<HttpField> parse_http_field(std::string_view line);

// The fields of every header line in `lines`; the last line may lack its line end, and lines
// without a colon (an empty one among them) cost only themselves.
std::vector<HttpField> parse_http_fields(std::string_view lines,
                                         HeadSource source = HeadSource::Stream);

}  // namespace halvard::text
