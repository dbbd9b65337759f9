// The router-facing HTTP/1.1 client: plain-HTTP URLs, one request and its answer per
// connection, and the answer's framing (Content-Length, chunked, or until the router closes).
// An answer is bounded twice, by its time-out and by about 1 MiB, whatever the router sends.
#include <algorithm>
#include <array>

#include "upnp/upnp.hpp"
#include "upnp/upnp_text.hpp"

namespace halvard::upnp {

namespace {

constexpr std::string_view blank_line = "\r\n\r\n";

std::optional<std::uint16_t> parse_port(std::string_view s) {
    auto v = text::parse_decimal(s, 65535, true);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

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
        if (!valid_utf8(line)) {
            return Chunks::Bad;
        }
        if (auto semi = line.find(';'); semi != std::string_view::npos) {
            line = line.substr(0, semi);
        }
        const auto size = text::parse_hex(text::trim(line));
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

}  // namespace

// ---- URLs ----

std::optional<Url> Url::parse(std::string_view text_in) {
    std::string_view s = text::trim(text_in);
    constexpr std::string_view scheme = "http://";
    if (!text::istarts_with(s, scheme)) {
        return std::nullopt;
    }
    // A URL ends up in a request line and a Host header: it must not be able to add lines.
    if (text::has_control_or_space(s)) {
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
            auto port = parse_port(after.substr(1));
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
            auto port = parse_port(authority.substr(colon + 1));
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
    const std::size_t head_end = bytes.find(blank_line);
    if (head_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view head = bytes.substr(0, head_end);
    if (!valid_utf8(head)) {
        return std::nullopt;
    }

    std::optional<std::uint64_t> length;
    bool chunked = false;
    std::optional<std::uint16_t> status;
    bool first = true;
    for (std::size_t at = 0; at <= head.size();) {
        std::size_t eol = head.find("\r\n", at);
        if (eol == std::string_view::npos) {
            eol = head.size();
        }
        const std::string_view line = head.substr(at, eol - at);
        at = eol + 2;
        if (first) {
            first = false;
            const auto w = text::words(line);
            if (w.size() < 2) {
                return std::nullopt;
            }
            status = parse_port(w[1]);
            if (!status) {
                return std::nullopt;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name = text::lower(text::trim(line.substr(0, colon)));
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (name == "content-length") {
            if (auto n = text::parse_length(value)) {
                length = n;
            }
        } else if (name == "transfer-encoding") {
            chunked = chunked || text::contains(text::lower(value), "chunked");
        }
    }

    std::string_view body = bytes.substr(head_end + blank_line.size());
    HttpAnswer answer;
    answer.status = *status;
    if (chunked) {
        auto data = dechunk(body);
        if (!data) {
            return std::nullopt;
        }
        answer.body = utf8_lossy(*data);
    } else if (length) {
        if (body.size() < *length) {
            return std::nullopt;
        }
        answer.body = utf8_lossy(body.substr(0, static_cast<std::size_t>(*length)));
    } else {
        answer.body = utf8_lossy(body);
    }
    return answer;
}

// ---- the exchange ----

namespace {

// Tells, as bytes arrive, whether the answer is complete by its own framing.
class Completion {
public:
    bool complete(std::string_view got, std::size_t before) {
        if (!head_end_) {
            const std::size_t from = before >= 3 ? before - 3 : 0;
            const std::size_t at = got.find(blank_line, from);
            if (at == std::string_view::npos) {
                return false;
            }
            head_end_ = at;
            body_ = at + blank_line.size();
            read_head(utf8_lossy(got.substr(0, at)));
        }
        const std::string_view body = got.substr(body_);
        switch (mode_) {
            case Mode::Chunked: {
                if (chunks_ == Chunks::More) {
                    chunks_ = walk_chunks(body, chunk_pos_, nullptr);
                }
                return chunks_ == Chunks::Done;
            }
            case Mode::Length:
                return body.size() >= length_;
            case Mode::UntilClose:
                return false;
        }
        return false;
    }

private:
    enum class Mode { Chunked, Length, UntilClose };

    void read_head(std::string head) {
        head = text::lower(head);
        if (text::contains(head, "transfer-encoding:") && text::contains(head, "chunked")) {
            mode_ = Mode::Chunked;
            return;
        }
        constexpr std::string_view key = "content-length:";
        for (std::size_t at = 0; at <= head.size();) {
            std::size_t eol = head.find("\r\n", at);
            if (eol == std::string::npos) {
                eol = head.size();
            }
            const std::string_view line = std::string_view(head).substr(at, eol - at);
            at = eol + 2;
            if (line.substr(0, key.size()) != key) {
                continue;
            }
            if (auto n = text::parse_length(text::trim(line.substr(key.size())))) {
                mode_ = Mode::Length;
                length_ = *n;
                return;
            }
        }
    }

    std::optional<std::size_t> head_end_;
    std::size_t body_ = 0;
    Mode mode_ = Mode::UntilClose;
    std::uint64_t length_ = 0;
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
