// The router-facing HTTP/1.1 client: plain-HTTP URLs, one request and its answer per
// connection, and the answer's framing (Content-Length, chunked, or until the router closes).
// An answer is bounded twice, by its time-out and by about 1 MiB, whatever the router sends.
#include <algorithm>
#include <array>
#include <variant>

#include <halvard/proto/utf8.hpp>

#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "upnp/upnp.hpp"
#include "upnp_text.hpp"

namespace halvard::upnp {

namespace {

net::Error own_error(std::string message, bool timed_out = false) {
    net::Error e;
    e.message = std::move(message);
    e.timed_out = timed_out;
    return e;
}

// Where a walk over chunked data ended.
enum class Chunks { Done, More, Bad };

// Walks chunked data from `pos` (the start of a size line). On `more`, `pos` is left at the
// size line that is not complete yet, so a later call with more data goes on from there.
// `sink`, when given, collects the data.
Chunks walk_chunks(std::string_view bytes, std::size_t& pos, std::string* sink) {
    while (bytes.size() - pos >= 2) {
        const std::size_t eol = bytes.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            return Chunks::More;
        }
        std::string_view line = bytes.substr(pos, eol - pos);
        if (!utf8::valid(line)) {
            return Chunks::Bad;
        }
        if (auto semi = line.find(';'); semi != std::string_view::npos) {
            line = line.substr(0, semi);
        }
        const auto size = parse_hex(text::trim(line));
        if (!size) {
            return Chunks::Bad;
        }
        if (*size == 0) {
            return Chunks::Done;
        }
        const std::size_t data = eol + 2;
        const std::size_t left = bytes.size() - data;
        // The data and the two bytes of its line end must all be there.
        if (*size > left || left - *size < 2) {
            return Chunks::More;
        }
        const auto n = static_cast<std::size_t>(*size);
        if (sink) {
            sink->append(bytes.substr(data, n));
        }
        pos = data + n + 2;
    }
    return Chunks::More;
}

// How an answer's body ends.
struct Framing {
    enum class Kind { Chunked, Length, UntilClose };
    Kind kind = Kind::UntilClose;
    std::uint64_t length = 0;
};

// Chunked when a Transfer-Encoding says so, whatever else the head holds; otherwise the last
// valid Content-Length; otherwise the router's close.
Framing framing_of(const text::HttpHead& head) {
    for (const std::string_view coding : head.values("transfer-encoding")) {
        if (text::contains(text::lower(coding), "chunked")) {
            return {Framing::Kind::Chunked};
        }
    }
    Framing framing;
    for (const std::string_view length : head.values("content-length")) {
        if (auto n = parse_content_length(length)) {
            framing = {Framing::Kind::Length, *n};
        }
    }
    return framing;
}

// The status code, the second word of the status line.
std::optional<std::uint16_t> status_code_of(std::string_view status_line) {
    const auto words = text::words(status_line);
    if (words.size() < 2) {
        return std::nullopt;
    }
    return parse_u16(words[1]);
}

// The body's bytes as the framing says; none when they are not all there.
std::optional<std::string> framed_body(const Framing& framing, std::string_view rest) {
    switch (framing.kind) {
        case Framing::Kind::Chunked:
            return dechunk(rest);
        case Framing::Kind::Length:
            if (rest.size() < framing.length) {
                return std::nullopt;
            }
            return std::string(rest.substr(0, static_cast<std::size_t>(framing.length)));
        case Framing::Kind::UntilClose:
            break;
    }
    return std::string(rest);
}

}  // namespace

// ---- URLs ----

std::optional<Url> Url::parse(std::string_view text_in) {
    std::string_view s = text::trim(text_in);
    constexpr std::string_view scheme = "http://";
    if (!text::istarts_with(s, scheme)) {
        return std::nullopt;
    }
    // A URL ends up in a request line and a Host header: it must not be able to add lines.
    if (has_control_or_space(s)) {
        return std::nullopt;
    }
    s.remove_prefix(scheme.size());

    const std::size_t slash = s.find('/');
    const std::string_view authority = s.substr(0, slash);
    Url url;
    url.path = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
    if (authority.empty()) {
        return std::nullopt;
    }

    std::string_view host;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        // Only a port may follow the bracket: text ignored here would come back as part of
        // another host once the URL is written out again (`origin`, `join_url`).
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return std::nullopt;
        }
        if (!after.empty()) {
            auto port = parse_u16(after.substr(1));
            if (!port) {
                return std::nullopt;
            }
            url.port = *port;
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (host.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            auto port = parse_u16(authority.substr(colon + 1));
            if (!port) {
                return std::nullopt;
            }
            url.port = *port;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    url.host = std::string(host);
    return url;
}

std::string Url::authority() const {
    const std::string p = std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + p;
    }
    return host + ":" + p;
}

std::string Url::origin() const {
    return "http://" + authority();
}

net::Result<SockAddr> Url::socket_addr() const {
    auto list = net::resolve(host, port);
    if (!list) {
        return list.error();
    }
    if (list->empty()) {
        return own_error("no address for " + host);
    }
    return list->front();
}

std::string join_url(std::string_view base, std::string_view relative_in) {
    const std::string_view relative = text::trim(relative_in);
    if (text::istarts_with(relative, "http://")) {
        return std::string(relative);
    }
    auto b = Url::parse(base);
    if (!b) {
        return std::string(relative);
    }
    if (!relative.empty() && relative.front() == '/') {
        return b->origin() + std::string(relative);
    }
    const std::size_t last = b->path.rfind('/');
    const std::string dir = last == std::string::npos ? "/" : b->path.substr(0, last + 1);
    return b->origin() + dir + std::string(relative);
}

// ---- answers ----

std::optional<std::string> dechunk(std::string_view bytes) {
    std::string out;
    std::size_t pos = 0;
    if (walk_chunks(bytes, pos, &out) != Chunks::Done) {
        return std::nullopt;
    }
    return out;
}

std::optional<HttpAnswer> parse_http_response(std::string_view bytes) {
    const text::HeadParse parsed = text::parse_http_head(bytes);
    const auto* head = std::get_if<text::HttpHead>(&parsed);
    if (!head || !utf8::valid(bytes.substr(0, head->size))) {
        return std::nullopt;
    }
    const auto status = status_code_of(head->start_line);
    if (!status) {
        return std::nullopt;
    }
    const auto body = framed_body(framing_of(*head), head->rest);
    if (!body) {
        return std::nullopt;
    }
    return HttpAnswer{utf8::lossy(*body), *status};
}

// ---- the exchange ----

namespace {

// Tells, as bytes arrive, whether the answer is complete by its own framing.
class Completion {
public:
    bool complete(std::string_view got, std::size_t before) {
        if (!body_start_) {
            const auto head_size = text::stream_head_size(got, before);
            if (!head_size) {
                // Past the cap no head can end any more: nothing that follows would help.
                return got.size() > text::max_http_head;
            }
            const text::HeadParse parsed = text::parse_http_head(got);
            const auto* head = std::get_if<text::HttpHead>(&parsed);
            if (!head) {
                return true;
            }
            body_start_ = *head_size;
            framing_ = framing_of(*head);
        }
        const std::string_view body = got.substr(*body_start_);
        switch (framing_.kind) {
            case Framing::Kind::Chunked:
                if (chunks_ == Chunks::More) {
                    chunks_ = walk_chunks(body, chunk_pos_, nullptr);
                }
                return chunks_ == Chunks::Done;
            case Framing::Kind::Length:
                return body.size() >= framing_.length;
            case Framing::Kind::UntilClose:
                return false;
        }
        return false;
    }

private:
    std::optional<std::size_t> body_start_;
    Framing framing_;
    Chunks chunks_ = Chunks::More;
    std::size_t chunk_pos_ = 0;
};

}  // namespace

net::Result<HttpAnswer> http_exchange(const Url& url, std::string_view request, Millis timeout) {
    auto addr = url.socket_addr();
    if (!addr) {
        return addr.error();
    }
    auto conn = net::tcp_connect(*addr, timeout);
    if (!conn) {
        return conn.error();
    }
    if (auto st = net::set_recv_timeout(*conn, timeout); !st) {
        return st.error();
    }
    if (auto st = net::set_send_timeout(*conn, timeout); !st) {
        return st.error();
    }
    const auto* req = reinterpret_cast<const std::uint8_t*>(request.data());
    if (auto st = net::tcp_send_all(*conn, {req, request.size()}); !st) {
        return st.error();
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    Completion completion;
    std::array<std::uint8_t, http_read_chunk> buf{};
    while (true) {
        auto n = net::tcp_recv(*conn, buf);
        // A socket shut down under the read has nothing more to give: what came is the answer.
        if (!n && n.error().shut_down) {
            break;
        }
        if (!n && !n.error().interrupted) {
            return n.error();
        }
        if (n) {
            if (*n == 0) {
                break;
            }
            const std::size_t before = got.size();
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
            if (completion.complete(got, before)) {
                break;
            }
            if (got.size() > http_answer_cap) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return own_error("the router answered too slowly", true);
        }
    }
    auto answer = parse_http_response(got);
    if (!answer) {
        return own_error("not an HTTP answer");
    }
    return std::move(*answer);
}

}  // namespace halvard::upnp
