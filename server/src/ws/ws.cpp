// The WebSocket bridge's hub: the peer table, the accept thread, one thread per connection
// and its writer. What goes over a connection is read and written by protocol.cpp.
#include "ws/ws.hpp"

#include <halvard/proto/wire.hpp>

#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/os.hpp"
#include "sync/helper_thread.hpp"

namespace halvard {

namespace ws {

struct PeerTable {
    std::mutex mutex;
    // Each peer's address and the queue to its writer.
    std::unordered_map<SockAddr, Sender<WsOut>, SockAddrHash> queues;
    // Which address a new peer gets; only used under the lock.
    PeerAddresses addresses;

    // The addresses of the registered peers; the caller holds the lock.
    std::vector<SockAddr> registered() const {
        std::vector<SockAddr> out;
        out.reserve(queues.size());
        for (const auto& entry : queues) {
            out.push_back(entry.first);
        }
        return out;
    }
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

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

std::optional<SockAddr> choose_address(PeerTable& peers,
                                       const std::optional<IpAddr>& friend_address) {
    std::lock_guard lock(peers.mutex);
    if (peers.queues.size() >= max_peers) {
        return std::nullopt;
    }
    return peers.addresses.choose(friend_address, peers.registered());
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
    const auto address = choose_address(peers, request.friend_address);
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

void WsHub::set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
    if (!peers_) {
        return;
    }
    std::lock_guard lock(peers_->mutex);
    peers_->addresses.set_banned(bans);
}

std::size_t WsHub::peer_count() const {
    if (!peers_) {
        return 0;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->queues.size();
}

}  // namespace halvard
