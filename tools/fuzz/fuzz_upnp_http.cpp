// Router answers as they come off the socket: the head parser on its own, parse_http_response,
// then what the mapper does with the answer (parse_soap_response, parse_device_description,
// parse_external_ip), and dechunk on the raw bytes. Besides staying inside the input: a head
// is the same whatever follows it and wherever the reads split it, its fields are trimmed and
// stay on their lines, the body is valid UTF-8, a forwarding service found is one whose type
// can go into a header, a success is never made out of a fault, and any data chunked by the
// rules comes back whole from dechunk.
#include <charconv>
#include <variant>

#include <halvard/proto/utf8.hpp>

#include "fixture_seeds.hpp"
#include "fuzz_common.hpp"
#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {
namespace {

bool header_safe(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"') {
            return false;
        }
    }
    return true;
}

// `data` in chunks whose sizes come from `sizes`, with the odd extension and size padding.
std::string chunked(std::string_view data, std::string_view sizes) {
    std::string out;
    std::size_t at = 0;
    std::size_t k = 0;
    while (at < data.size()) {
        const std::size_t want =
            k < sizes.size() ? 1 + static_cast<unsigned char>(sizes[k]) : data.size();
        const std::size_t n = std::min(want, data.size() - at);
        char hex[32];
        const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
        out.append(hex, end);
        if (k % 3 == 1) {
            out += ";ext=1";
        }
        if (k % 5 == 2) {
            out += " ";
        }
        out += "\r\n";
        out.append(data.substr(at, n));
        out += "\r\n";
        at += n;
        ++k;
    }
    out += "0\r\n\r\n";
    return out;
}

bool trimmed(std::string_view s) {
    return s.empty() || (!text::is_space(s.front()) && !text::is_space(s.back()));
}

void head_fields(const text::HttpHead& head, text::HeadSource source) {
    for (const text::HttpField& field : head.fields) {
        FUZZ_CHECK(trimmed(field.name) && trimmed(field.value));
        FUZZ_CHECK(field.name.find(':') == std::string_view::npos);
        const std::string_view line_end = source == text::HeadSource::Stream ? "\r\n" : "\n";
        FUZZ_CHECK(field.value.find(line_end) == std::string_view::npos);
        FUZZ_CHECK(head.values(text::lower(field.name)).size() >= 1);
    }
}

void head(std::string_view bytes, text::HeadSource source) {
    const text::HeadParse parsed = text::parse_http_head(bytes, source);
    const auto* h = std::get_if<text::HttpHead>(&parsed);
    if (!h) {
        // Only a connection's head waits for more, and only until the cap.
        if (std::get<text::HeadError>(parsed) == text::HeadError::Incomplete) {
            FUZZ_CHECK(source == text::HeadSource::Stream);
            FUZZ_CHECK(bytes.size() <= text::max_http_head && !text::stream_head_size(bytes));
        } else {
            FUZZ_CHECK(bytes.size() > text::max_http_head);
        }
        return;
    }
    FUZZ_CHECK(h->size <= bytes.size() && h->size <= text::max_http_head);
    FUZZ_CHECK(h->rest.data() == bytes.data() + h->size &&
               h->rest.size() == bytes.size() - h->size);
    head_fields(*h, source);
    if (source == text::HeadSource::Datagram) {
        return;
    }
    // The head alone reads the same, and so do reads that split it anywhere.
    const auto alone = text::parse_http_head(bytes.substr(0, h->size));
    const auto* again = std::get_if<text::HttpHead>(&alone);
    FUZZ_CHECK(again && again->start_line == h->start_line && again->fields == h->fields);
    for (std::size_t searched = 0; searched < h->size; searched += 1 + h->size / 8) {
        FUZZ_CHECK(!text::stream_head_size(bytes.substr(0, searched)));
        FUZZ_CHECK(text::stream_head_size(bytes, searched) == h->size);
    }
}

void one(std::string_view bytes) {
    head(bytes, text::HeadSource::Stream);
    head(bytes, text::HeadSource::Datagram);

    if (const auto body = dechunk(bytes)) {
        FUZZ_CHECK(body->size() <= bytes.size());
    }

    // Any data, chunked properly, comes back as it was.
    const std::size_t half = bytes.size() / 2;
    const std::string_view data = bytes.substr(0, half);
    const auto back = dechunk(chunked(data, bytes.substr(half)));
    FUZZ_CHECK(back && *back == data);

    const auto answer = parse_http_response(bytes);
    if (!answer) {
        return;
    }
    FUZZ_CHECK(utf8::valid(answer->body));

    const auto soap = parse_soap_response(*answer);
    if (soap) {
        FUZZ_CHECK(answer->status >= 200 && answer->status <= 299);
        FUZZ_CHECK(answer->body.find("Fault>") == std::string::npos && *soap == answer->body);
    } else if (soap.error().code()) {
        FUZZ_CHECK(!soap.error().text().empty());
    }
    if (const auto gateway =
            parse_device_description("http://192.168.1.1:5000/rootDesc.xml", answer->body)) {
        FUZZ_CHECK(header_safe(gateway->service_type));
    }
    if (const auto ip = parse_external_ip(answer->body)) {
        FUZZ_CHECK(ip->is_v4() && !ip->is_unspecified());
    }
}

}  // namespace
}  // namespace halvard::upnp

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    auto out = halvard::fuzz::fixture_seeds(".http", 0, false);
    out.push_back(
        halvard::fuzz::seed_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                               "chunked\r\n\r\n5;a=b\r\n<a>1<\r\n4\r\n/a>x\r\n0\r\n\r\n"));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::upnp::one(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
