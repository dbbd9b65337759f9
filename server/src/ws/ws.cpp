// The WebSocket bridge: the handshake, the frame rules, the peer table and the bridge's threads.
#include "ws/ws.hpp"

#include <halvard/proto/wire.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <halvard/proto/utf8.hpp>

#include "platform/os.hpp"
#include "sync/helper_thread.hpp"
#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "ws/base64.hpp"
#include "ws/sha1.hpp"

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
    // Each peer's address and the queue to its writer.
    std::unordered_map<SockAddr, Sender<WsOut>, SockAddrHash> queues;
    // Counts up with every address handed out; only read and moved on under the lock.
    std::uint32_t address_counter = 1;
};

// The peer threads, one for each accepted connection. The accept thread starts them and joins
// those that have ended as it goes; the hub joins the rest at shutdown, after the accept
// thread, so that the two never use the list at the same time.
class PeerThreads {
public:
    PeerThreads() = default;
    PeerThreads(const PeerThreads&) = delete;
    PeerThreads& operator=(const PeerThreads&) = delete;
    ~PeerThreads() { join_all(); }

    // Runs `body` on a thread of its own; throws std::system_error when none can be started.
    template <class Body>
    void start(Body body) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        running_.reserve(running_.size() + 1);
        std::thread thread([body = std::move(body), finished]() mutable {
            body();
            finished->store(true);
        });
        running_.push_back({std::move(thread), std::move(finished)});
    }

    // Joins the threads whose body has returned; they are just ending, so no join waits long.
    void reap_finished() {
        std::erase_if(running_, [](Running& peer) {
            if (!peer.finished->load()) {
                return false;
            }
            peer.thread.join();
            return true;
        });
    }

    void join_all() {
        for (auto& peer : running_) {
            peer.thread.join();
        }
        running_.clear();
    }

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Running> running_;
};

namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Action deliver(std::vector<std::uint8_t> message) {
    // Only a datagram's sizes pass, as over UDP; the peer may stay.
    if (!valid_datagram_size(message.size())) {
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
    const std::size_t limit = opcode >= 8 ? max_control : max_datagram;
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
            if (partial_.size() + frame.payload.size() > max_datagram) {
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
    if (const auto* binary = std::get_if<WsOut::Binary>(&item.kind)) {
        head = 0x82;
        payload = &binary->bytes;
    } else if (const auto* pong = std::get_if<WsOut::Pong>(&item.kind)) {
        head = 0x8A;
        payload = &pong->payload;
    } else {
        return std::vector<std::uint8_t>(std::begin(close_frame), std::end(close_frame));
    }
    const std::size_t size = payload->size();
    if (size >= 65536) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(4 + size);
    out.push_back(head);
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    }
    out.insert(out.end(), payload->begin(), payload->end());
    return out;
}

// ---- peer addresses ----

SockAddr peer_address(std::uint32_t n) {
    std::uint8_t host = static_cast<std::uint8_t>(n >> 16);
    if (host == 0) {
        host = 1;
    }
    // Ports below 1024 are left out; the remaining 64512 values still change with every step.
    const auto port = static_cast<std::uint16_t>(1024 + (n & 0xFFFF) % 64512);
    return SockAddr{IpAddr::v4_of(127, 0, 2, host), port, 0};
}

bool is_peer_address(const SockAddr& address) {
    const auto& octets = address.ip.bytes;
    return address.ip.is_v4() && octets[0] == 127 && octets[1] == 0 && octets[2] == 2;
}

namespace {

using InitHold = std::unique_ptr<net::Init>;

// Until the request head is in, and for every write, a peer may be silent this long.
constexpr auto handshake_timeout = 5s;
constexpr auto send_timeout = 5s;
// How long the reader waits for a frame to start before it looks at the stop flag again.
constexpr auto frame_wait = 200ms;
// How long the accept thread waits for a connection, and pauses after a failed accept.
constexpr auto accept_wait = 25ms;
constexpr auto accept_retry_pause = 50ms;
// How long a writer waits for more after the stop flag is up, before its close frame. The
// hub's shutdown normally ends the wait at once with a Close; this only bounds it.
constexpr auto stop_linger = 1s;

// What every bridge thread shares.
struct Bridge {
    Sender<Datagram> datagrams;  // to the main loop
    std::shared_ptr<PeerTable> peers;
    StopFlag stop;
    Options options;

    bool stopping() const { return stop->load(std::memory_order_relaxed); }
};

std::optional<SockAddr> choose_address(PeerTable& peers) {
    std::lock_guard lock(peers.mutex);
    if (peers.queues.size() >= max_peers) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < address_tries; ++attempt) {
        const SockAddr address = peer_address(++peers.address_counter);
        if (!peers.queues.contains(address)) {
            return address;
        }
    }
    return std::nullopt;
}

// False when the table filled up since the address was chosen.
bool add_peer(PeerTable& peers, const SockAddr& address, const Sender<WsOut>& queue) {
    std::lock_guard lock(peers.mutex);
    if (peers.queues.size() >= max_peers) {
        return false;
    }
    peers.queues.insert_or_assign(address, queue);
    return true;
}

void remove_peer(PeerTable& peers, const SockAddr& address, const Sender<WsOut>& own) {
    std::lock_guard lock(peers.mutex);
    auto entry = peers.queues.find(address);
    // Only our own entry: a later peer may have been given this address in the meantime.
    if (entry != peers.queues.end() && entry->second.same_channel(own)) {
        peers.queues.erase(entry);
    }
}

void send_text(const net::Socket& conn, const std::string& text) {
    // The connection closes right after; a failed answer changes nothing.
    (void)net::tcp_send_all(conn, bytes_of(text));
}

void prepare_connection(const net::Socket& conn) {
    (void)net::set_blocking(conn, true);
    (void)net::set_nodelay(conn, true);
    (void)net::set_recv_timeout(conn, handshake_timeout);
    (void)net::set_send_timeout(conn, send_timeout);
}

// The request head; none when the connection ended, went quiet or sent too much before it.
std::optional<std::vector<std::uint8_t>> read_request_head(const net::Socket& conn) {
    std::vector<std::uint8_t> head;
    std::uint8_t chunk[request_chunk];
    for (;;) {
        auto got = net::tcp_recv(conn, chunk);
        if (!got) {
            if (got.error().interrupted) {
                continue;
            }
            return std::nullopt;
        }
        if (*got == 0) {
            return std::nullopt;  // eof before headers
        }
        head.insert(head.end(), chunk, chunk + *got);
        if (request_complete(head)) {
            return head;
        }
        if (head.size() >= max_request) {
            return std::nullopt;  // headers too large
        }
    }
}

// Answers the request: an upgrade that finds room switches protocols and gets the peer's
// address; anything else gets its answer and no address.
std::optional<SockAddr> answer_request(const net::Socket& conn, const Request& request,
                                       PeerTable& peers) {
    if (!request.is_upgrade()) {
        send_text(conn, text_page());
        return std::nullopt;
    }
    const auto address = choose_address(peers);
    if (!address) {
        send_text(conn, busy_answer());
        return std::nullopt;
    }
    if (!net::tcp_send_all(conn, bytes_of(switching_answer(*request.key)))) {
        return std::nullopt;
    }
    return address;
}

struct NoFrame {};
struct Failed {};
using FrameRead = std::variant<NoFrame, Frame, Failed>;

// Reads one frame, asking the socket for exactly the bytes the parser still needs.
FrameRead read_frame(const net::Socket& conn) {
    std::vector<std::uint8_t> buf;
    buf.reserve(8 + max_datagram);
    for (;;) {
        auto parsed = parse_frame(buf);
        if (auto* whole = std::get_if<Parsed>(&parsed)) {
            return std::move(whole->frame);
        }
        if (std::holds_alternative<FrameError>(parsed)) {
            return Failed{};
        }
        const std::size_t have = buf.size();
        const std::size_t total = std::get<NeedMore>(parsed).total;
        buf.resize(total);
        auto got = net::tcp_recv(conn, std::span(buf.data() + have, total - have));
        if (!got) {
            buf.resize(have);
            if (got.error().interrupted) {
                continue;
            }
            // A quiet peer between frames is normal; a pause inside a frame is not.
            if (have == 0 && got.error().timed_out) {
                return NoFrame{};
            }
            return Failed{};
        }
        if (*got == 0) {
            return Failed{};  // eof
        }
        buf.resize(have + *got);
    }
}

void writer_loop(InitHold init, Receiver<WsOut> queue, StopFlag stop, net::Socket conn,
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
        auto got = queue.recv_for(stopping ? stop_linger : options.ping_interval);
        if (got.status == RecvStatus::Empty) {
            if (stopping) {
                break;
            }
            open = write(ping_frame);
            continue;
        }
        if (got.status == RecvStatus::Disconnected ||
            std::holds_alternative<WsOut::Close>(got.item->kind)) {
            break;
        }
        auto frame = encode(*got.item);
        open = frame && write(*frame);
    }
    if (open) {
        write(close_frame);
    }
    conn.close();
    init.reset();
}

// Carries out what the assembler made of a frame; false when the connection ends with it.
bool carry_out(Action action, const SockAddr& address, const Sender<WsOut>& queue,
               const Sender<Datagram>& datagrams) {
    if (auto* message = std::get_if<Deliver>(&action)) {
        return datagrams.send({address, std::move(message->message)});
    }
    if (auto* ping = std::get_if<SendPong>(&action)) {
        (void)queue.try_send(WsOut{WsOut::Pong{std::move(ping->payload)}});
        return true;
    }
    if (std::holds_alternative<CloseAndEnd>(action)) {
        (void)queue.try_send(WsOut{WsOut::Close{}});
        return false;
    }
    return !std::holds_alternative<End>(action);
}

enum class PeerEnd { Left, Stopped };

// Turns the peer's frames into datagrams for the main loop until it leaves or the bridge stops.
PeerEnd relay_frames(const net::Socket& conn, const SockAddr& address, const Sender<WsOut>& queue,
                     const Bridge& bridge) {
    Assembler assembler;
    while (!bridge.stopping()) {
        auto got = read_frame(conn);
        if (std::holds_alternative<NoFrame>(got)) {
            continue;
        }
        if (std::holds_alternative<Failed>(got)) {
            return PeerEnd::Left;
        }
        Action action = assembler.on_frame(std::move(std::get<Frame>(got)));
        if (!carry_out(std::move(action), address, queue, bridge.datagrams)) {
            return PeerEnd::Left;
        }
    }
    return PeerEnd::Stopped;
}

// The upgraded connection as a peer at `address`: its writer thread sends what the queue
// brings, this thread reads, and the peer is in the table for as long as both run.
void serve_peer(const net::Socket& conn, const SockAddr& address, const Bridge& bridge) {
    auto writer_conn = net::duplicate(conn);
    if (!writer_conn) {
        return;
    }
    (void)net::set_recv_timeout(conn, frame_wait);
    (void)net::set_send_timeout(*writer_conn, send_timeout);

    auto [queue, writer_queue] = make_channel<WsOut>(queue_capacity);
    if (!add_peer(*bridge.peers, address, queue)) {
        return;
    }
    std::thread writer;
    try {
        writer = std::thread(writer_loop, std::make_unique<net::Init>(), std::move(writer_queue),
                             bridge.stop, std::move(*writer_conn), bridge.options);
    } catch (const std::system_error&) {
        remove_peer(*bridge.peers, address, queue);
        return;
    }

    if (relay_frames(conn, address, queue, bridge) == PeerEnd::Left) {
        remove_peer(*bridge.peers, address, queue);
        (void)queue.try_send(WsOut{WsOut::Close{}});
    }
    // At a stop the entry stays in the table: the farewells are still to come through it, and
    // WsHub::shutdown takes it out and closes the queue (or the writer ends once it is quiet).
    queue.reset();
    writer.join();
}

void handle_connection(InitHold init, net::Socket conn, const Bridge& bridge) {
    os::set_thread_name("halvard-ws-peer");
    prepare_connection(conn);
    if (const auto head = read_request_head(conn)) {
        if (const auto address = answer_request(conn, parse_request(*head), *bridge.peers)) {
            serve_peer(conn, *address, bridge);
        }
    }
    conn.close();
    init.reset();
}

void start_peer_thread(PeerThreads& threads, net::Socket conn, const Bridge& bridge) {
    try {
        threads.start(
            [init = std::make_unique<net::Init>(), conn = std::move(conn), bridge]() mutable {
                handle_connection(std::move(init), std::move(conn), bridge);
            });
    } catch (const std::system_error&) {
        // The connection went with the failed thread's body and is closed.
    }
}

void accept_loop(InitHold init, net::Socket listener, Bridge bridge,
                 std::shared_ptr<PeerThreads> peer_threads) {
    os::set_thread_name("halvard-ws-accept");
    while (!bridge.stopping()) {
        peer_threads->reap_finished();
        auto got = net::tcp_accept(listener, accept_wait);
        if (!got) {
            std::this_thread::sleep_for(accept_retry_pause);
            continue;
        }
        if (*got) {
            start_peer_thread(*peer_threads, std::move((*got)->conn), bridge);
        }
    }
    listener.close();
    init.reset();
}

}  // namespace
}  // namespace ws

net::Result<WsHub> WsHub::start(Sender<Datagram> datagrams, StopFlag stop, ws::Options options) {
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
    hub.peer_threads_ = std::make_shared<ws::PeerThreads>();
    hub.stop_ = stop;
    hub.port_ = local->port;
    ws::Bridge bridge{std::move(datagrams), hub.peers_, std::move(stop), options};
    try {
        hub.accept_thread_.emplace(ws::accept_loop, std::move(init), std::move(*listener),
                                   std::move(bridge), hub.peer_threads_);
    } catch (const std::system_error& e) {
        return net::Error{e.code().value(), e.what(), false, false};
    }
    return hub;
}

WsHub& WsHub::operator=(WsHub&& other) noexcept {
    if (this != &other) {
        shutdown();
        peers_ = std::move(other.peers_);
        peer_threads_ = std::move(other.peer_threads_);
        stop_ = std::move(other.stop_);
        take_helper(accept_thread_, other.accept_thread_);
        port_ = other.port_;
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
    Sender<WsOut> queue;
    {
        std::lock_guard lock(peers_->mutex);
        auto entry = peers_->queues.find(address);
        if (entry == peers_->queues.end()) {
            return false;
        }
        queue = entry->second;
    }
    // Full queue or ended writer: the datagram is lost, as it could be on UDP.
    (void)queue.try_send(
        WsOut{WsOut::Binary{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
    return true;
}

void WsHub::shutdown() {
    if (!peers_ || !stop_) {
        return;
    }
    stop_->store(true, std::memory_order_relaxed);
    close_peer_queues();
    join_helper(accept_thread_);
    // No peer thread starts once the accept thread has ended; each one left sees the stop
    // within its frame wait, and its writer the Close.
    if (peer_threads_) {
        peer_threads_->join_all();
    }
}

void WsHub::close_peer_queues() {
    std::vector<Sender<WsOut>> taken;
    {
        std::lock_guard lock(peers_->mutex);
        for (auto& [address, queue] : peers_->queues) {
            taken.push_back(std::move(queue));
        }
        peers_->queues.clear();
    }
    for (auto& queue : taken) {
        (void)queue.try_send(WsOut{WsOut::Close{}});
    }
}

std::size_t WsHub::peer_count() const {
    if (!peers_) {
        return 0;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->queues.size();
}

}  // namespace halvard
