// UDP and WebSocket links with their receive threads, and the target addresses.
#include "sim_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/os.hpp"
#include "sim_ws.hpp"

namespace halvard::sim {

namespace {

using namespace std::chrono_literals;

// How long a receive thread waits before it looks at its stop flag again.
constexpr auto poll_wait = 200ms;
constexpr std::size_t receive_buffer = 1201;

// The casts are needed because std::isspace is undefined for negative char values. The result is a
// view into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// At most five digits keeps `v` at 99999 or less, so the sum cannot overflow before it is compared
// with 65535. Port 0 is refused, and "00080" is read as 80.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) {
        return std::nullopt;
    }
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

net::Error error(std::string message) {
    net::Error e;
    e.message = std::move(message);
    return e;
}

}  // namespace

// The host is stored without brackets, so a colon in it marks IPv6: "::1" with port 7788 becomes
// "[::1]:7788", which parse_target reads back to the same target.
std::string Target::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string hp = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    return via == Via::Ws ? "ws://" + hp : hp;
}

// Works on the text alone, with no name lookup: the scheme comes off first, then host and port are
// split, then both are checked. The returned target owns its host string.
std::optional<Target> parse_target(std::string_view text) {
    std::string_view s = trim(text);
    Target t;
    if (starts_with_nocase(s, "ws://")) {
        t.via = Target::Via::Ws;
        s.remove_prefix(5);
        s = s.substr(0, s.find('/'));
    } else if (s.find("://") != std::string_view::npos) {
        return std::nullopt;  // wss:// and the rest: not something a trainer speaks
    }
    std::optional<std::string_view> port_text;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:80" the closing bracket is at 4, so the host is the three characters from 1,
        // "::1", and the rest is ":80".
        t.host = std::string(s.substr(1, close - 1));
        const std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port_text = rest.substr(1);
        }
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
        // Only a single colon separates a port. "::1" has two and goes to the branch below as a
        // bare IPv6 address.
        const std::size_t colon = s.find(':');
        t.host = std::string(s.substr(0, colon));
        port_text = s.substr(colon + 1);
    } else {
        // A bare name, IPv4 address or IPv6 address without a port.
        t.host = std::string(s);
    }
    // Also catches an empty host, as in ":80" or "[]:80".
    if (t.host.empty() || t.host.find_first_of(" \t[]/") != std::string::npos) {
        return std::nullopt;
    }
    // "host:" arrives here with a port text that is present but empty, and parse_port refuses it;
    // the default port is for targets with no port text at all.
    if (port_text) {
        const auto port = parse_port(*port_text);
        if (!port) {
            return std::nullopt;
        }
        t.port = *port;
    } else if (t.via == Target::Via::Ws) {
        return std::nullopt;
    }
    return t;
}

// A literal address is used as it stands; only other hosts go through net::resolve. An empty list
// of results is turned into an error, so front() has something to return.
net::Result<SockAddr> resolve(const Target& target) {
    if (const auto ip = IpAddr::parse(target.host)) {
        return SockAddr{*ip, target.port, 0};
    }
    auto found = net::resolve(target.host, target.port);
    if (!found) {
        return found.error();
    }
    if (found->empty()) {
        return error("no address for " + target.host);
    }
    return found->front();
}

// Kept on the heap because the receive thread holds references to both fields: moving a Link moves
// only the pointer, and the fields stay where they are.
struct Link::Shared {
    net::Socket socket;
    std::atomic<bool> stop{false};
};

namespace {

// `keep` owns the Shared that `socket` and `stop` refer to, so they live as long as this thread
// uses them. It is typed as void because Link::Shared is private and cannot be named here.
void udp_receive(std::shared_ptr<void> keep, const net::Socket& socket,
                 const std::atomic<bool>& stop, SockAddr server, std::size_t index,
                 Sender<Inbound> out) {
    os::set_thread_name("halvard-bot-rx");
    std::array<std::uint8_t, receive_buffer> buf{};
    // The flag is read only between receives, so the socket's receive timeout bounds how long a
    // stop can go unnoticed. Relaxed order is enough because the flag publishes no other data.
    while (!stop.load(std::memory_order_relaxed)) {
        auto got = net::udp_recv(socket, buf);
        if (!got) {
            // A timeout or an interruption just goes round again. Other errors pause first, so
            // that one that keeps returning does not spin the thread, and the link goes on
            // listening.
            if (!got.error().timed_out && !got.error().interrupted) {
                std::this_thread::sleep_for(10ms);
            }
            continue;
        }
        // Only the server speaks for the server.
        if (got->from != server) {
            continue;
        }
        Inbound in;
        in.link = index;
        in.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
        if (!out.send(std::move(in))) {
            break;
        }
    }
    keep.reset();
}

// Drains `in`; false once the connection is over (its end already reported).
bool deliver(WsInbound& in, std::size_t index, const Sender<Inbound>& out) {
    while (auto event = in.next()) {
        Inbound item;
        item.link = index;
        if (auto* m = std::get_if<WsMessage>(&*event)) {
            item.bytes = std::move(m->bytes);
        } else if (auto* p = std::get_if<WsPing>(&*event)) {
            item.what = Inbound::What::Ping;
            item.bytes = std::move(p->payload);
        } else {
            item.what = Inbound::What::Closed;
            item.reason = std::get<WsClosed>(*event).reason;
            out.send(std::move(item));
            return false;
        }
        // A refused item also returns false, so ws_receive stops reading in this case as well as
        // after a close.
        if (!out.send(std::move(item))) {
            return false;
        }
    }
    return true;
}

// `leftover` is what arrived behind the upgrade answer. It is fed and delivered before the first
// receive, because a message already in it would otherwise wait until the bridge sent something
// more.
void ws_receive(std::shared_ptr<void> keep, const net::Socket& socket,
                const std::atomic<bool>& stop, Bytes leftover, std::size_t index,
                Sender<Inbound> out) {
    os::set_thread_name("halvard-bot-ws");
    WsInbound in;
    in.feed(leftover);
    std::array<std::uint8_t, 4096> buf{};
    // Says nothing once `stop` is set: the connection is then ending from this side, and a Closed
    // item would report it as the bridge's doing.
    auto closed = [&](std::string reason) {
        if (stop.load(std::memory_order_relaxed)) {
            return;
        }
        Inbound item;
        item.link = index;
        item.what = Inbound::What::Closed;
        item.reason = std::move(reason);
        out.send(std::move(item));
    };
    if (deliver(in, index, out)) {
        while (!stop.load(std::memory_order_relaxed)) {
            auto got = net::tcp_recv(socket, buf);
            if (!got) {
                if (got.error().timed_out || got.error().interrupted) {
                    continue;
                }
                closed(got.error().message);
                break;
            }
            // Zero bytes is TCP's orderly end of the stream, not an empty read, so the loop must
            // not go on.
            if (*got == 0) {
                closed("the bridge closed the connection");
                break;
            }
            in.feed(ByteView(buf.data(), *got));
            if (!deliver(in, index, out)) {
                break;
            }
        }
    }
    keep.reset();
}

}  // namespace

net::Result<Link> Link::udp(const SockAddr& server, std::size_t index, Sender<Inbound> out) {
    // A server on this machine is reached from loopback, which no firewall asks about.
    IpAddr ip = server.ip.is_v4() ? IpAddr::v4_any() : IpAddr::v6_any();
    if (server.ip.is_loopback()) {
        ip = server.ip.is_v4() ? IpAddr::v4_loopback() : IpAddr::v6_loopback();
    }
    const SockAddr local{ip, 0, 0};
    auto socket = net::udp_bind(local);
    if (!socket) {
        return socket.error();
    }
    // Must be set before the thread starts: without a timeout a quiet server would hold the thread
    // in its receive, and close() would wait in join() for it.
    net::set_recv_timeout(*socket, poll_wait);
    Link link;
    link.shared_ = std::make_shared<Shared>();
    link.shared_->socket = std::move(*socket);
    link.to_ = server;
    Shared& s = *link.shared_;
    try {
        // std::thread copies its arguments, hence the cref for the socket and the flag. The copy
        // of shared_ becomes the thread's `keep`.
        link.thread_.emplace(udp_receive, link.shared_, std::cref(s.socket), std::cref(s.stop),
                             server, index, std::move(out));
    } catch (const std::system_error& e) {
        // Here thread_ is still empty, so destroying `link` on return releases the socket without
        // a join.
        return error(std::string("could not start a receive thread: ") + e.what());
    }
    return link;
}

// Connecting and upgrading block the caller. The receive thread starts only after the answer has
// been accepted, so a failure up to then is returned as an error and puts nothing in the channel.
net::Result<Link> Link::websocket(const SockAddr& bridge, std::string_view host, std::size_t index,
                                  Sender<Inbound> out, Millis timeout) {
    auto socket = net::tcp_connect(bridge, timeout);
    if (!socket) {
        return socket.error();
    }
    net::set_nodelay(*socket, true);
    // The caller's timeout applies to each wait during the upgrade. The receive side is shortened
    // to poll_wait before the thread starts, while the send timeout stays for the life of the
    // link.
    net::set_recv_timeout(*socket, timeout);
    net::set_send_timeout(*socket, timeout);
    const std::string key = ws_random_key();
    const std::string request = ws_upgrade_request(host, bridge.port, key);
    if (auto sent = net::tcp_send_all(*socket, bytes_of(request)); !sent) {
        return sent.error();
    }

    Bytes head;
    std::array<std::uint8_t, 512> buf{};
    std::optional<std::size_t> end;
    // The answer may come in pieces, so they are gathered until the end of the head is found. The
    // size is tested before each read of up to 512 bytes, so `head` can pass the limit by at most
    // 511.
    while (!(end = ws_head_end(head))) {
        if (head.size() >= ws_max_answer_head) {
            return error("the bridge's answer is too long");
        }
        auto got = net::tcp_recv(*socket, buf);
        if (!got) {
            if (got.error().interrupted) {
                continue;
            }
            if (got.error().timed_out) {
                return error("the bridge did not answer the upgrade");
            }
            return got.error();
        }
        if (*got == 0) {
            return error("the bridge closed the connection during the upgrade");
        }
        head.insert(head.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    const std::string head_text(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*end));
    if (auto wrong = ws_check_answer(head_text, key)) {
        return error(*wrong);
    }
    // One read can hold the end of the head and the first WebSocket bytes after it; those are no
    // longer in the socket, so they go to the thread.
    Bytes leftover(head.begin() + static_cast<std::ptrdiff_t>(*end), head.end());

    net::set_recv_timeout(*socket, poll_wait);
    Link link;
    link.ws_ = true;
    link.to_ = bridge;
    link.shared_ = std::make_shared<Shared>();
    link.shared_->socket = std::move(*socket);
    Shared& s = *link.shared_;
    try {
        link.thread_.emplace(ws_receive, link.shared_, std::cref(s.socket), std::cref(s.stop),
                             std::move(leftover), index, std::move(out));
    } catch (const std::system_error& e) {
        return error(std::string("could not start a receive thread: ") + e.what());
    }
    return link;
}

// The old link is closed first because assigning over a std::thread that is still joinable ends
// the program. A moved-from optional still holds an empty thread, hence the reset of the source.
Link& Link::operator=(Link&& o) noexcept {
    if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
        thread_ = std::move(o.thread_);
        o.thread_.reset();
        to_ = o.to_;
        ws_ = o.ws_;
    }
    return *this;
}

Link::~Link() {
    close();
}

// A null shared_ marks a link that was closed or moved from, so it is tested before the socket is
// used.
net::Status Link::send(ByteView datagram) {
    if (!shared_) {
        return error("the link is closed");
    }
    if (ws_) {
        return net::tcp_send_all(shared_->socket, ws_client_frame(ws_op_binary, datagram));
    }
    return net::udp_send(shared_->socket, to_, datagram);
}

net::Status Link::pong(ByteView payload) {
    if (!shared_ || !ws_) {
        return error("not a WebSocket link");
    }
    return net::tcp_send_all(shared_->socket, ws_client_frame(ws_op_pong, payload));
}

// The exchange lets only the first call past, so close() may follow without sending a second close
// frame. The flag is set before the shutdown so that the reader takes the end as its own side's. A
// UDP link is not woken and ends after its current wait, about 200 ms at most.
void Link::stop_soon() {
    if (!shared_ || shared_->stop.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    if (ws_) {
        // A polite close, then wake the reader at once.
        net::tcp_send_all(shared_->socket, ws_client_frame(ws_op_close, {}));
        net::shutdown_both(shared_->socket);
    }
}

// The thread is joined before shared_ is dropped. A second call finds shared_ null and does
// nothing, so the destructor can follow an explicit close.
void Link::close() {
    if (!shared_) {
        return;
    }
    stop_soon();
    if (thread_ && thread_->joinable()) {
        thread_->join();
    }
    thread_.reset();
    shared_.reset();
}

std::optional<SockAddr> Link::local() const {
    if (!shared_) {
        return std::nullopt;
    }
    auto a = net::local_addr(shared_->socket);
    if (!a) {
        return std::nullopt;
    }
    return *a;
}

}  // namespace halvard::sim
