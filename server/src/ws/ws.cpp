// The WebSocket bridge: the handshake, the frame rules, the peer table and the bridge's threads.
#include "ws/ws.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <halvard/proto/utf8.hpp>

#include "platform/os.hpp"
#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "ws/base64.hpp"
#include "ws/sha1.hpp"
#include "ws/ws_queue.hpp"

namespace halvard {

namespace {

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string ws_accept_key(std::string_view key) {
    Sha1 s;
    s.update(key);
    s.update(accept_guid);
    const auto digest = s.finish();
    return base64_encode(digest);
}

namespace ws {

struct PeerTable {
    std::mutex mutex;
    std::unordered_map<SockAddr, QueueSender<WsOut>, SockAddrHash> map;
};

namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Action deliver(std::vector<std::uint8_t> message) {
    // Nothing shorter than the game's header can be a datagram; the peer may stay.
    if (message.size() < min_message) {
        return Nothing{};
    }
    return Deliver{std::move(message)};
}

}  // namespace

// ---- the opening handshake ----

namespace {

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the upgrade needs from some header fields, in the order sent: any Upgrade: websocket
// counts, and the last key of an acceptable size.
void read_upgrade_fields(const std::vector<text::HttpField>& fields, Request& req) {
    for (const text::HttpField& field : fields) {
        if (text::iequals(field.name, "Upgrade")) {
            req.upgrade = req.upgrade || text::iequals(field.value, "websocket");
        } else if (text::iequals(field.name, "Sec-WebSocket-Key")) {
            if (!field.value.empty() && field.value.size() <= max_key) {
                req.key = std::string(field.value);
            }
        }
    }
}

}  // namespace

bool request_complete(std::span<const std::uint8_t> bytes) {
    return text::stream_head_size(text_of(bytes)).has_value();
}

Request parse_request(std::span<const std::uint8_t> bytes) {
    const std::string decoded = utf8::lossy(bytes);
    Request req;
    const text::HeadParse parsed = text::parse_http_head(decoded);
    const auto* head = std::get_if<text::HttpHead>(&parsed);
    if (!head) {
        return req;
    }
    req.get = head->start_line.starts_with("GET ");
    read_upgrade_fields(head->fields, req);
    // The head arrives in reads of request_chunk bytes, and the last read may carry lines past
    // the empty line; those that look like header fields count as well.
    read_upgrade_fields(text::parse_http_fields(head->rest), req);
    return req;
}

std::string text_page() {
    const std::string body = "Halvard co-op server. Join from the in-game Online menu.\n";
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

std::string busy_answer() {
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n"
           "\r\n";
}

std::string switching_answer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ws_accept_key(key) + "\r\n\r\n";
}

// ---- frames ----

FrameParse parse_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) {
        return NeedMore{2};
    }
    const bool fin = (bytes[0] & 0x80) != 0;
    const std::uint8_t opcode = bytes[0] & 0x0F;
    if ((bytes[1] & 0x80) == 0) {
        return FrameError{"unmasked client frame"};
    }
    const std::uint8_t code = bytes[1] & 0x7F;
    std::size_t head = 2;
    std::size_t length = code;
    if (code == 126) {
        if (bytes.size() < 4) {
            return NeedMore{4};
        }
        length = std::size_t{bytes[2]} << 8 | bytes[3];
        head = 4;
    } else if (code == 127) {
        return FrameError{"frame too large"};
    }
    const std::size_t limit = opcode >= 8 ? max_control : max_message;
    if (length > limit) {
        return FrameError{"payload exceeds limit"};
    }
    const std::size_t total = head + 4 + length;
    if (bytes.size() < total) {
        return NeedMore{total};
    }

    const std::uint8_t* key = bytes.data() + head;
    Parsed out;
    out.frame.fin = fin;
    out.frame.opcode = opcode;
    out.frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head + 4),
                             bytes.begin() + static_cast<std::ptrdiff_t>(total));
    for (std::size_t i = 0; i < length; ++i) {
        out.frame.payload[i] ^= key[i % 4];
    }
    out.size = total;
    return out;
}

Action Assembler::on_frame(Frame frame) {
    switch (frame.opcode) {
        case 0x2:
            if (assembling_) {
                return End{};
            }
            if (frame.fin) {
                return deliver(std::move(frame.payload));
            }
            partial_ = std::move(frame.payload);
            assembling_ = true;
            return Nothing{};
        case 0x0: {
            if (!assembling_) {
                return End{};
            }
            if (partial_.size() + frame.payload.size() > max_message) {
                return End{};
            }
            partial_.insert(partial_.end(), frame.payload.begin(), frame.payload.end());
            if (!frame.fin) {
                return Nothing{};
            }
            assembling_ = false;
            return deliver(std::exchange(partial_, {}));
        }
        case 0x8:
            return CloseAndEnd{};
        case 0x9:
            return SendPong{std::move(frame.payload)};
        case 0xA:
            return Nothing{};
        default:
            // Text frames and reserved opcodes: the game speaks binary only.
            return End{};
    }
}

std::optional<std::vector<std::uint8_t>> encode(const WsOut& item) {
    std::uint8_t head = 0;
    const std::vector<std::uint8_t>* payload = nullptr;
    if (const auto* b = std::get_if<WsOut::Binary>(&item.kind)) {
        head = 0x82;
        payload = &b->bytes;
    } else if (const auto* p = std::get_if<WsOut::Pong>(&item.kind)) {
        head = 0x8A;
        payload = &p->payload;
    } else {
        return std::vector<std::uint8_t>(std::begin(close_frame), std::end(close_frame));
    }
    const std::size_t n = payload->size();
    if (n >= 65536) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(4 + n);
    out.push_back(head);
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), payload->begin(), payload->end());
    return out;
}

// ---- peer addresses ----

SockAddr peer_address(std::uint32_t n) {
    std::uint8_t x = static_cast<std::uint8_t>(n >> 16);
    if (x == 0) {
        x = 1;
    }
    // Ports below 1024 are left out; the remaining 64512 values still change with every step.
    const auto port = static_cast<std::uint16_t>(1024 + (n & 0xFFFF) % 64512);
    return SockAddr{IpAddr::v4_of(127, 0, 2, x), port, 0};
}

bool is_peer_address(const SockAddr& a) {
    return a.ip.is_v4() && a.ip.bytes[0] == 127 && a.ip.bytes[1] == 0 && a.ip.bytes[2] == 2;
}

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint32_t>>;
using Stop = WsHub::Stop;
using InitHold = std::unique_ptr<net::Init>;

// How long a writer waits for more after the stop flag is up, before its close frame. The
// hub's shutdown normally ends the wait at once with a Close; this only bounds it.
constexpr auto stop_linger = 1s;

std::optional<SockAddr> choose_address(PeerTable& peers, std::atomic<std::uint32_t>& counter) {
    std::lock_guard lock(peers.mutex);
    if (peers.map.size() >= max_peers) {
        return std::nullopt;
    }
    for (int i = 0; i < address_tries; ++i) {
        const SockAddr a = peer_address(counter.fetch_add(1) + 1);
        if (!peers.map.contains(a)) {
            return a;
        }
    }
    return std::nullopt;
}

void send_text(const net::Socket& conn, const std::string& text) {
    // The connection closes right after; a failed answer changes nothing.
    (void)net::tcp_send_all(conn, bytes_of(text));
}

struct NoFrame {};
struct Failed {};
using FrameRead = std::variant<NoFrame, Frame, Failed>;

// Reads one frame, asking the socket for exactly the bytes the parser still needs.
FrameRead read_frame(const net::Socket& conn) {
    std::vector<std::uint8_t> buf;
    buf.reserve(8 + max_message);
    for (;;) {
        auto parsed = parse_frame(buf);
        if (auto* p = std::get_if<Parsed>(&parsed)) {
            return std::move(p->frame);
        }
        if (std::holds_alternative<FrameError>(parsed)) {
            return Failed{};
        }
        const std::size_t have = buf.size();
        const std::size_t total = std::get<NeedMore>(parsed).total;
        buf.resize(total);
        auto r = net::tcp_recv(conn, std::span(buf.data() + have, total - have));
        if (!r) {
            buf.resize(have);
            if (r.error().interrupted) {
                continue;
            }
            // A quiet peer between frames is normal; a pause inside a frame is not.
            if (have == 0 && r.error().timed_out) {
                return NoFrame{};
            }
            return Failed{};
        }
        if (*r == 0) {
            return Failed{};  // eof
        }
        buf.resize(have + *r);
    }
}

void writer_loop(InitHold init, QueueReceiver<WsOut> rx, Stop stop, net::Socket conn,
                 Options options) {
    os::set_thread_name("halvard-ws-tx");
    auto write = [&](std::span<const std::uint8_t> bytes) {
        return net::tcp_send_all(conn, bytes).ok();
    };
    bool open = true;
    while (open) {
        // At shutdown the main loop queues its farewells just after raising the stop flag, and
        // the hub's Close follows them. Whatever is queued by then still goes out; only a quiet
        // queue ends the writer early.
        const bool stopping = stop->load(std::memory_order_relaxed);
        auto [got, item] = rx.recv_for(stopping ? stop_linger : options.ping_interval);
        if (got == QueueRecv::TimedOut) {
            if (stopping) {
                break;
            }
            open = write(ping_frame);
            continue;
        }
        if (got == QueueRecv::Disconnected || std::holds_alternative<WsOut::Close>(item->kind)) {
            break;
        }
        auto frame = encode(*item);
        open = frame && write(*frame);
    }
    if (open) {
        write(close_frame);
    }
    conn.close();
    init.reset();
}

void remove_peer(PeerTable& peers, const SockAddr& address, const QueueSender<WsOut>& own) {
    std::lock_guard lock(peers.mutex);
    auto it = peers.map.find(address);
    // Only our own entry: a later peer may have been given this address in the meantime.
    if (it != peers.map.end() && it->second.same_queue(own)) {
        peers.map.erase(it);
    }
}

void handle_connection(InitHold init, net::Socket conn, Sender<Datagram> datagrams,
                       std::shared_ptr<PeerTable> peers, Stop stop, Counter counter,
                       Options options) {
    os::set_thread_name("halvard-ws-peer");
    (void)net::set_blocking(conn, true);
    (void)net::set_nodelay(conn, true);
    (void)net::set_recv_timeout(conn, 5s);
    (void)net::set_send_timeout(conn, 5s);

    std::vector<std::uint8_t> head;
    std::uint8_t chunk[request_chunk];
    for (;;) {
        auto r = net::tcp_recv(conn, chunk);
        if (!r) {
            if (r.error().interrupted) {
                continue;
            }
            return;
        }
        if (*r == 0) {
            return;  // eof before headers
        }
        head.insert(head.end(), chunk, chunk + *r);
        if (request_complete(head)) {
            break;
        }
        if (head.size() >= max_request) {
            return;  // headers too large
        }
    }

    const Request req = parse_request(head);
    if (!req.is_upgrade()) {
        send_text(conn, text_page());
        return;
    }
    const auto address = choose_address(*peers, *counter);
    if (!address) {
        send_text(conn, busy_answer());
        return;
    }
    if (!net::tcp_send_all(conn, bytes_of(switching_answer(*req.key)))) {
        return;
    }

    auto writer_conn = net::duplicate(conn);
    if (!writer_conn) {
        return;
    }
    (void)net::set_recv_timeout(conn, 200ms);
    (void)net::set_send_timeout(*writer_conn, 5s);

    auto [tx, rx] = make_queue<WsOut>(queue_capacity);
    {
        std::lock_guard lock(peers->mutex);
        if (peers->map.size() >= max_peers) {
            return;
        }
        peers->map.insert_or_assign(*address, tx);
    }

    std::thread writer;
    try {
        writer = std::thread(writer_loop, std::make_unique<net::Init>(), std::move(rx), stop,
                             std::move(*writer_conn), options);
    } catch (const std::system_error&) {
        remove_peer(*peers, *address, tx);
        return;
    }

    Assembler assembler;
    bool stopped = false;
    for (;;) {
        if (stop->load(std::memory_order_relaxed)) {
            stopped = true;
            break;
        }
        auto got = read_frame(conn);
        if (std::holds_alternative<NoFrame>(got)) {
            continue;
        }
        if (std::holds_alternative<Failed>(got)) {
            break;
        }
        Action action = assembler.on_frame(std::move(std::get<Frame>(got)));
        if (auto* d = std::get_if<Deliver>(&action)) {
            if (!datagrams.send({*address, std::move(d->message)})) {
                break;
            }
        } else if (auto* p = std::get_if<SendPong>(&action)) {
            (void)tx.try_send(WsOut{WsOut::Pong{std::move(p->payload)}});
        } else if (std::holds_alternative<CloseAndEnd>(action)) {
            (void)tx.try_send(WsOut{WsOut::Close{}});
            break;
        } else if (std::holds_alternative<End>(action)) {
            break;
        }
    }

    if (!stopped) {
        remove_peer(*peers, *address, tx);
        (void)tx.try_send(WsOut{WsOut::Close{}});
    }
    // At a stop the entry stays in the table: the farewells are still to come through it, and
    // WsHub::shutdown takes it out and closes the queue (or the writer ends once it is quiet).
    tx.reset();
    writer.join();
    conn.close();
    init.reset();
}

void accept_loop(InitHold init, net::Socket listener, Sender<Datagram> datagrams,
                 std::shared_ptr<PeerTable> peers, Stop stop, Counter counter, Options options) {
    os::set_thread_name("halvard-ws-accept");
    while (!stop->load(std::memory_order_relaxed)) {
        auto got = net::tcp_accept(listener, 25ms);
        if (!got) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (!*got) {
            continue;  // nothing pending within the 25 ms
        }
        try {
            std::thread(handle_connection, std::make_unique<net::Init>(), std::move((*got)->conn),
                        datagrams, peers, stop, counter, options)
                .detach();
        } catch (const std::system_error&) {
            // The connection went with the failed thread's arguments and is closed.
        }
    }
    listener.close();
    init.reset();
}

}  // namespace
}  // namespace ws

net::Result<WsHub> WsHub::start(Sender<ws::Datagram> datagrams, Stop stop, ws::Options options) {
    auto init = std::make_unique<net::Init>();
    auto listener = net::tcp_listen(SockAddr{IpAddr::v4_loopback(), 0, 0});
    if (!listener) {
        return listener.error();
    }
    auto local = net::local_addr(*listener);
    if (!local) {
        return local.error();
    }

    WsHub hub;
    hub.peers_ = std::make_shared<ws::PeerTable>();
    hub.stop_ = stop;
    hub.port_ = local->port;
    auto counter = std::make_shared<std::atomic<std::uint32_t>>(1);
    try {
        hub.accept_thread_.emplace(ws::accept_loop, std::move(init), std::move(*listener),
                                   std::move(datagrams), hub.peers_, std::move(stop), counter,
                                   options);
    } catch (const std::system_error& e) {
        return net::Error{e.code().value(), e.what(), false, false};
    }
    return hub;
}

WsHub& WsHub::operator=(WsHub&& o) noexcept {
    if (this != &o) {
        shutdown();
        peers_ = std::move(o.peers_);
        stop_ = std::move(o.stop_);
        accept_thread_ = std::move(o.accept_thread_);
        o.accept_thread_.reset();
        port_ = o.port_;
    }
    return *this;
}

WsHub::~WsHub() {
    shutdown();
}

bool WsHub::send(const SockAddr& address, std::span<const std::uint8_t> bytes) {
    if (!peers_) {
        return false;
    }
    ws::QueueSender<WsOut> tx;
    {
        std::lock_guard lock(peers_->mutex);
        auto it = peers_->map.find(address);
        if (it == peers_->map.end()) {
            return false;
        }
        tx = it->second;
    }
    // Full queue or ended writer: the datagram is lost, as it could be on UDP.
    (void)tx.try_send(WsOut{WsOut::Binary{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
    return true;
}

void WsHub::shutdown() {
    if (!peers_ || !stop_) {
        return;
    }
    stop_->store(true, std::memory_order_relaxed);
    std::vector<ws::QueueSender<WsOut>> taken;
    {
        std::lock_guard lock(peers_->mutex);
        for (auto& [address, tx] : peers_->map) {
            taken.push_back(std::move(tx));
        }
        peers_->map.clear();
    }
    for (auto& tx : taken) {
        (void)tx.try_send(WsOut{WsOut::Close{}});
    }
    taken.clear();
    if (accept_thread_) {
        if (accept_thread_->joinable()) {
            accept_thread_->join();
        }
        accept_thread_.reset();
    }
}

std::size_t WsHub::peer_count() const {
    if (!peers_) {
        return 0;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->map.size();
}

}  // namespace halvard
