// The WebSocket bridge's hub: the peer table, the accept thread, one thread per connection
// that answers its request and then writes to the peer, and the main loop's reading of the
// peers' connections. The bytes of a connection are made sense of by protocol.cpp.
#include "ws/ws.hpp"

#include <halvard/proto/wire.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/os.hpp"
#include "sync/helper_thread.hpp"

namespace halvard {

namespace ws {

// The way out to one peer, shared by the main loop (WsHub::send and its reading of the peer)
// and the peer's writer thread. A datagram goes onto the connection straight from the main
// loop when nothing is queued or being written for the peer, so the usual answer needs no
// hand-over to another thread; otherwise it waits in the queue for the writer. `pending_`
// counts what the writer has in hand, so the two never write at once and the frames keep
// their order.
class PeerLink {
public:
    PeerLink(net::Socket conn, Sender<WsOut> queue)
        : conn_(std::move(conn)), queue_(std::move(queue)) {}

    // The main loop's datagram; never waits for the peer. Lost when the queue is full or the
    // peer is closing, as a datagram can be lost on UDP.
    void send_binary(std::span<const std::uint8_t> bytes);
    // An item for the writer (a pong); dropped when the queue is full.
    void enqueue(WsOut item);
    // Queues the Close and lets go of the queue: nothing goes out after what is queued.
    void close();

    // The writer's side. One queued item's frame, less what the main loop already sent of it.
    bool write_queued(std::span<const std::uint8_t> frame);
    // A frame of the writer's own (the keep-alive ping).
    bool write_own(std::span<const std::uint8_t> frame);
    // True, and the main loop sends no more, when nothing is queued or being written.
    bool end_if_idle();
    // The writer ends: the close frame when `say_close`, then its handle closes.
    void finish(bool say_close);

private:
    bool try_queue(WsOut item);
    bool write_pending(std::span<const std::uint8_t> frame);

    std::mutex mutex_;
    net::Socket conn_;  // the writer's handle, in non-blocking mode
    Sender<WsOut> queue_;
    std::size_t pending_ = 0;     // queued items and the writer's current write
    std::size_t sent_ahead_ = 0;  // bytes of the first queued frame that went out already
    bool open_ = true;            // the main loop may still send
};

// A peer just registered, for the main loop to read from: its address, its connection's
// read handle, the bytes that came behind its request head, and the way out to it.
struct Arrival {
    SockAddr address;
    net::Socket conn;
    std::vector<std::uint8_t> start;
    std::shared_ptr<PeerLink> link;
};

struct PeerTable {
    std::mutex mutex;
    // Each peer's address and the way out to it.
    std::unordered_map<SockAddr, std::shared_ptr<PeerLink>, SockAddrHash> queues;
    // Peers registered since the main loop last took them.
    std::vector<Arrival> arrivals;
    // Which address a new peer gets; only used under the lock.
    PeerAddresses addresses;
    // Counts every peer that came or went, so that the main loop knows when to look again.
    std::atomic<std::uint64_t> version{0};
    // The main loop's wake-up, raised for every new peer.
    const net::Waker* wake = nullptr;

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

// Until the request head is in, and within a frame, a peer may be silent this long; a write may
// wait this long for room.
constexpr auto handshake_timeout = 5s;
constexpr auto send_timeout = 5s;
// How much the main loop takes from a connection in one read: a whole frame at the most; and
// how many reads it makes of one connection before it turns to the rest.
constexpr std::size_t read_chunk = 2048;
constexpr std::size_t reads_per_turn = 8;
// Connections in the handshake at once; each has a thread. More are closed as they come.
constexpr std::size_t max_handshakes = 64;
// How long the accept thread waits for a connection, and pauses after a failed accept.
// Short enough that the stop is seen well within 200 ms.
constexpr auto accept_wait = 150ms;
constexpr auto accept_retry_pause = 50ms;
// How long a writer waits for more after the stop flag is up, before its close frame. The
// hub's shutdown normally ends the wait at once with a Close; this only bounds it.
constexpr auto stop_linger = 1s;

// What every bridge thread shares.
struct Bridge {
    std::shared_ptr<PeerTable> peers;
    StopFlag stop;
    Options options;
    // Connections between their accept and the answer to their request.
    std::shared_ptr<std::atomic<std::size_t>> handshaking =
        std::make_shared<std::atomic<std::size_t>>(0);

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

// Registers the peer and hands its connection to the main loop, which it wakes. False when
// the table filled up since the address was chosen.
bool add_peer(PeerTable& peers, Arrival arrival) {
    {
        std::lock_guard lock(peers.mutex);
        if (peers.queues.size() >= max_peers) {
            return false;
        }
        peers.queues.insert_or_assign(arrival.address, arrival.link);
        peers.arrivals.push_back(std::move(arrival));
        peers.version.fetch_add(1);
    }
    peers.wake->raise();
    return true;
}

void remove_peer(PeerTable& peers, const SockAddr& address, const std::shared_ptr<PeerLink>& own) {
    std::lock_guard lock(peers.mutex);
    auto entry = peers.queues.find(address);
    // Only our own entry: a later peer may have been given this address in the meantime.
    if (entry != peers.queues.end() && entry->second == own) {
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

// A request head and what came behind it in the same reads: the start of the frames.
struct RequestHead {
    std::vector<std::uint8_t> head;  // up to and with the blank line
    std::vector<std::uint8_t> rest;
};

// The request head; none when the connection ended, went quiet or sent too much before it.
std::optional<RequestHead> read_request_head(const net::Socket& conn) {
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
        if (const auto end = request_head_size(head)) {
            std::vector<std::uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(*end),
                                           head.end());
            head.resize(*end);
            return RequestHead{std::move(head), std::move(rest)};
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

// A connection's frames as the main loop reads them. It starts with the bytes that came behind
// the request head and keeps the first bytes of a frame until the rest has come.
class FrameReader {
public:
    FrameReader(std::vector<std::uint8_t> start, Instant now)
        : buf_(std::move(start)), last_bytes_(now) {}

    // Reads what waits on the connection without waiting and passes each whole frame to
    // `on_frame` until it returns false. False when the connection ends: at its end, a read
    // error, a framing error or a false from `on_frame`.
    template <class OnFrame>
    bool read(const net::Socket& conn, Instant now, OnFrame on_frame);

    // A quiet peer between frames is normal. Inside a frame it may pause too (a lost segment
    // comes again after a while, a proxy may cut the stream anywhere), but not for as long as
    // a whole request head may take: then it is dropped at this instant.
    std::optional<Instant> deadline() const {
        if (buf_.empty()) {
            return std::nullopt;
        }
        return last_bytes_ + handshake_timeout;
    }

private:
    enum class Fill { Bytes, Empty, Ended };
    Fill fill(const net::Socket& conn, Instant now);
    template <class OnFrame>
    bool take_frames(OnFrame& on_frame);

    std::vector<std::uint8_t> buf_;
    Instant last_bytes_;
};

template <class OnFrame>
bool FrameReader::read(const net::Socket& conn, Instant now, OnFrame on_frame) {
    // The first turn also takes the frames that came with the request head.
    if (!take_frames(on_frame)) {
        return false;
    }
    for (std::size_t reads = 0; reads < reads_per_turn; ++reads) {
        const Fill filled = fill(conn, now);
        if (filled != Fill::Bytes) {
            return filled == Fill::Empty;
        }
        if (!take_frames(on_frame)) {
            return false;
        }
    }
    return true;
}

template <class OnFrame>
bool FrameReader::take_frames(OnFrame& on_frame) {
    for (;;) {
        auto parsed = parse_frame(buf_);
        if (std::holds_alternative<NeedMore>(parsed)) {
            return true;
        }
        auto* whole = std::get_if<Parsed>(&parsed);
        if (whole == nullptr) {
            return false;  // a framing error
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(whole->size));
        if (!on_frame(std::move(whole->frame))) {
            return false;
        }
    }
}

// One read of what waits, and what it brought. The connection is non-blocking.
FrameReader::Fill FrameReader::fill(const net::Socket& conn, Instant now) {
    const std::size_t have = buf_.size();
    buf_.resize(have + read_chunk);
    auto got = net::tcp_recv(conn, std::span(buf_).subspan(have));
    buf_.resize(have + (got ? *got : 0));
    if (!got) {
        // Nothing waiting, or a signal came first: the next wait tells again.
        const bool again = got.error().interrupted || got.error().timed_out;
        return again ? Fill::Empty : Fill::Ended;
    }
    if (*got == 0) {
        return Fill::Ended;  // eof
    }
    last_bytes_ = now;
    return Fill::Bytes;
}

// False when the connection had no room for the whole send time-out, or failed; a wait that a
// signal cut short is worth another try.
bool room_within_send_timeout(const net::Socket& conn) {
    auto ready = net::wait_ready(conn, net::Ready::Writable, send_timeout);
    return ready ? *ready : ready.error().interrupted;
}

// Writes every byte on a non-blocking connection, waiting for room whenever it takes none.
bool write_waiting(const net::Socket& conn, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto sent = net::tcp_send_some(conn, bytes);
        if (!sent || (*sent == 0 && !room_within_send_timeout(conn))) {
            return false;
        }
        bytes = bytes.subspan(*sent);
    }
    return true;
}

void writer_loop(InitHold init, Receiver<WsOut> queue, std::shared_ptr<PeerLink> link,
                 StopFlag stop, Options options) {
    os::set_thread_name("halvard-ws-tx");
    bool open = true;
    while (open) {
        // At shutdown the main loop sends its farewells just after raising the stop flag, and
        // the hub's Close follows them. Whatever is queued by then still goes out; only a quiet
        // peer ends the writer early.
        const bool stopping = stop->load(std::memory_order_relaxed);
        auto got = queue.recv_for(stopping ? stop_linger : options.ping_interval);
        if (got.status == RecvStatus::Empty) {
            if (!stopping) {
                open = link->write_own(ping_frame);
            } else if (link->end_if_idle()) {
                break;
            }
            continue;
        }
        if (got.status == RecvStatus::Disconnected ||
            std::holds_alternative<WsOut::Close>(got.item->kind)) {
            break;
        }
        auto frame = encode(*got.item);
        open = frame && link->write_queued(*frame);
    }
    link->finish(open);
    init.reset();
}

// The upgraded connection becomes a peer at `address`: the main loop reads it through one
// handle and writes to it through its link, and this thread goes on as its writer for what is
// queued, through the other. The peer is in the table until the main loop sees it leave or the
// hub stops. `start` is what came behind the request head.
void serve_peer(InitHold init, net::Socket conn, const SockAddr& address,
                std::vector<std::uint8_t> start, const Bridge& bridge) {
    auto writer_conn = net::duplicate(conn);
    // From here on every wait on the connection is a wait for it to be ready, and neither the
    // main loop's reads nor its writes block. The two handles share the mode; both are set all
    // the same.
    if (!writer_conn || !net::set_blocking(conn, false) ||
        !net::set_blocking(*writer_conn, false)) {
        return;
    }
    auto [queue, writer_queue] = make_channel<WsOut>(queue_capacity);
    auto link = std::make_shared<PeerLink>(std::move(*writer_conn), std::move(queue));
    if (!add_peer(*bridge.peers, Arrival{address, std::move(conn), std::move(start), link})) {
        return;
    }
    writer_loop(std::move(init), std::move(writer_queue), std::move(link), bridge.stop,
                bridge.options);
}

struct Upgraded {
    SockAddr address;
    std::vector<std::uint8_t> start;  // the first bytes of the frames
};

// Reads the request and answers it; the peer's address when it became one.
std::optional<Upgraded> handshake(const net::Socket& conn, const Bridge& bridge) {
    auto head = read_request_head(conn);
    if (!head) {
        return std::nullopt;
    }
    const auto address = answer_request(conn, parse_request(head->head), *bridge.peers);
    if (!address) {
        return std::nullopt;
    }
    return Upgraded{*address, std::move(head->rest)};
}

// The thread of one connection: its handshake, then, for a peer, its writer. One thread per
// peer, and none started after the 101 has gone out, so a peer never waits for one.
void handle_connection(InitHold init, net::Socket conn, const Bridge& bridge) {
    os::set_thread_name("halvard-ws-peer");
    prepare_connection(conn);
    auto upgraded = handshake(conn, bridge);
    bridge.handshaking->fetch_sub(1);
    if (upgraded) {
        serve_peer(std::move(init), std::move(conn), upgraded->address, std::move(upgraded->start),
                   bridge);
    }
}

void start_peer_thread(PeerThreads& threads, net::Socket conn, const Bridge& bridge) {
    try {
        threads.start(
            [init = std::make_unique<net::Init>(), conn = std::move(conn), bridge]() mutable {
                handle_connection(std::move(init), std::move(conn), bridge);
            });
    } catch (const std::system_error&) {
        // The connection went with the failed thread's body and is closed.
        bridge.handshaking->fetch_sub(1);
    }
}

// A new connection gets a thread for its handshake while fewer than max_handshakes are in one;
// beyond that it is closed at once, unanswered, so that silent connections cost no threads.
void admit(PeerThreads& threads, net::Socket conn, const Bridge& bridge) {
    // Only this thread adds to the count, so it cannot pass the limit between the two steps.
    if (bridge.handshaking->load() >= max_handshakes) {
        return;
    }
    bridge.handshaking->fetch_add(1);
    start_peer_thread(threads, std::move(conn), bridge);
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
            admit(*peer_threads, std::move((*got)->conn), bridge);
        }
    }
    listener.close();
    init.reset();
}

}  // namespace

// ---- PeerLink ----

void PeerLink::send_binary(std::span<const std::uint8_t> bytes) {
    WsOut item{WsOut::Binary{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
    std::lock_guard lock(mutex_);
    if (!open_) {
        return;
    }
    if (pending_ == 0) {
        const auto frame = encode(item);
        if (!frame) {
            return;
        }
        // A failed send sent nothing; the writer meets the same failure and ends.
        const auto sent = net::tcp_send_some(conn_, *frame);
        const std::size_t done = sent ? *sent : 0;
        if (done == frame->size()) {
            return;
        }
        // The rest goes out from the writer, ahead of anything queued after it. The queue is
        // empty, so the item cannot be dropped.
        sent_ahead_ = done;
    }
    (void)try_queue(std::move(item));
}

void PeerLink::enqueue(WsOut item) {
    std::lock_guard lock(mutex_);
    if (open_) {
        (void)try_queue(std::move(item));
    }
}

void PeerLink::close() {
    std::lock_guard lock(mutex_);
    if (!open_) {
        return;
    }
    // A full queue drops the Close; the writer then ends once it has taken the rest.
    (void)try_queue(WsOut{WsOut::Close{}});
    open_ = false;
    queue_.reset();
}

bool PeerLink::try_queue(WsOut item) {
    if (queue_.try_send(std::move(item)) != TrySend::Sent) {
        return false;
    }
    ++pending_;
    return true;
}

bool PeerLink::write_queued(std::span<const std::uint8_t> frame) {
    std::size_t skip = 0;
    {
        std::lock_guard lock(mutex_);
        skip = std::min(std::exchange(sent_ahead_, 0), frame.size());
    }
    return write_pending(frame.subspan(skip));
}

bool PeerLink::write_own(std::span<const std::uint8_t> frame) {
    {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    return write_pending(frame);
}

// Writes one counted frame and counts it done, whether or not it went out.
bool PeerLink::write_pending(std::span<const std::uint8_t> frame) {
    const bool written = write_waiting(conn_, frame);
    std::lock_guard lock(mutex_);
    --pending_;
    return written;
}

bool PeerLink::end_if_idle() {
    std::lock_guard lock(mutex_);
    if (pending_ > 0) {
        return false;
    }
    open_ = false;
    return true;
}

void PeerLink::finish(bool say_close) {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    if (say_close) {
        (void)write_waiting(conn_, close_frame);
    }
    conn_.close();
}

// ---- the main loop's reading ----

// A peer as the main loop reads it: its connection's read handle and what has come so far.
struct ReadPeer {
    SockAddr address;
    net::Socket conn;
    FrameReader frames;
    Assembler assembler;
    std::shared_ptr<PeerLink> link;
    bool open = true;
};

// The peers' connections on the main loop's side. Only the main loop's thread uses it. Each
// peer stays at its address in memory while the loop's wait may hold its connection.
class PeerReaders {
public:
    explicit PeerReaders(std::shared_ptr<PeerTable> table) : table_(std::move(table)) {}

    void watch(const ConnectionsWatch& watch_connections);
    void read(std::size_t index, Instant now, const MessageTaker& take);
    std::optional<Instant> deadline() const;
    void end_stalled(Instant now);
    // At shutdown, once the table is empty and the writers have ended.
    void close_all();

private:
    void take_arrivals();
    bool carry_out(ReadPeer& peer, Action action, const MessageTaker& take);
    void end(ReadPeer& peer);

    std::shared_ptr<PeerTable> table_;
    std::vector<std::unique_ptr<ReadPeer>> peers_;
};

void PeerReaders::watch(const ConnectionsWatch& watch_connections) {
    // The peers that have gone stay alive until the wait has let go of their connections.
    std::vector<std::unique_ptr<ReadPeer>> staying;
    std::vector<std::unique_ptr<ReadPeer>> gone;
    for (auto& peer : peers_) {
        (peer->open ? staying : gone).push_back(std::move(peer));
    }
    peers_ = std::move(staying);
    take_arrivals();
    std::vector<const net::Socket*> connections;
    connections.reserve(peers_.size());
    for (const auto& peer : peers_) {
        connections.push_back(&peer->conn);
    }
    watch_connections(connections);
}

void PeerReaders::take_arrivals() {
    std::vector<Arrival> arrived;
    {
        std::lock_guard lock(table_->mutex);
        arrived.swap(table_->arrivals);
    }
    const Instant now = std::chrono::steady_clock::now();
    for (auto& peer : arrived) {
        peers_.push_back(std::make_unique<ReadPeer>(
            ReadPeer{peer.address, std::move(peer.conn), FrameReader(std::move(peer.start), now),
                     Assembler{}, std::move(peer.link)}));
    }
}

void PeerReaders::read(std::size_t index, Instant now, const MessageTaker& take) {
    if (index >= peers_.size() || !peers_[index]->open) {
        return;
    }
    ReadPeer& peer = *peers_[index];
    const bool open = peer.frames.read(peer.conn, now, [&](Frame frame) {
        return carry_out(peer, peer.assembler.on_frame(std::move(frame)), take);
    });
    if (!open) {
        end(peer);
    }
}

// Carries out what the assembler made of a frame; false when the connection ends with it.
bool PeerReaders::carry_out(ReadPeer& peer, Action action, const MessageTaker& take) {
    if (auto* message = std::get_if<Deliver>(&action)) {
        take(peer.address, message->message);
        return true;
    }
    if (auto* ping = std::get_if<SendPong>(&action)) {
        peer.link->enqueue(WsOut{WsOut::Pong{std::move(ping->payload)}});
        return true;
    }
    return std::holds_alternative<Nothing>(action);
}

// The peer leaves the table and its writer says goodbye; the loop lets go of its connection
// at the next watch.
void PeerReaders::end(ReadPeer& peer) {
    remove_peer(*table_, peer.address, peer.link);
    peer.link->close();
    peer.open = false;
    table_->version.fetch_add(1);
}

std::optional<Instant> PeerReaders::deadline() const {
    std::optional<Instant> first;
    for (const auto& peer : peers_) {
        const auto own = peer->open ? peer->frames.deadline() : std::nullopt;
        if (own && (!first || *own < *first)) {
            first = own;
        }
    }
    return first;
}

void PeerReaders::end_stalled(Instant now) {
    for (auto& peer : peers_) {
        const auto due = peer->open ? peer->frames.deadline() : std::nullopt;
        if (due && *due <= now) {
            end(*peer);
        }
    }
}

void PeerReaders::close_all() {
    {
        std::lock_guard lock(table_->mutex);
        table_->arrivals.clear();
    }
    // The objects stay, closed, for a wait that still holds them until its next watch.
    for (auto& peer : peers_) {
        peer->conn.close();
        peer->open = false;
    }
    table_->version.fetch_add(1);
}

}  // namespace ws

net::Result<WsHub> WsHub::start(StopFlag stop, const net::Waker& wake, ws::Options options) {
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
    hub.peers_->wake = &wake;
    hub.peer_threads_ = std::make_shared<ws::PeerThreads>();
    hub.readers_ = std::make_shared<ws::PeerReaders>(hub.peers_);
    hub.stop_ = stop;
    hub.port_ = local->port;
    ws::Bridge bridge{hub.peers_, std::move(stop), options};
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
        readers_ = std::move(other.readers_);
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
    std::shared_ptr<ws::PeerLink> link;
    {
        std::lock_guard lock(peers_->mutex);
        auto entry = peers_->queues.find(address);
        if (entry == peers_->queues.end()) {
            return false;
        }
        link = entry->second;
    }
    link->send_binary(bytes);
    return true;
}

void WsHub::shutdown() {
    if (!peers_ || !stop_) {
        return;
    }
    stop_->store(true, std::memory_order_relaxed);
    close_peer_queues();
    join_helper(accept_thread_);
    // No peer thread starts once the accept thread has ended; each writer left sees the Close,
    // or the stop once its queue is quiet.
    if (peer_threads_) {
        peer_threads_->join_all();
    }
    // Only now: a writer's close frame goes out on its own handle, and the connection ends
    // when the last handle closes.
    if (readers_) {
        readers_->close_all();
    }
}

std::uint64_t WsHub::peers_version() const {
    return peers_ ? peers_->version.load() : 0;
}

void WsHub::watch_peers(const ws::ConnectionsWatch& watch) {
    if (readers_) {
        readers_->watch(watch);
    }
}

void WsHub::read_peer(std::size_t index, ws::Instant now, const ws::MessageTaker& take) {
    if (readers_) {
        readers_->read(index, now, take);
    }
}

std::optional<ws::Instant> WsHub::frame_deadline() const {
    return readers_ ? readers_->deadline() : std::nullopt;
}

void WsHub::end_stalled(ws::Instant now) {
    if (readers_) {
        readers_->end_stalled(now);
    }
}

void WsHub::close_peer_queues() {
    std::vector<std::shared_ptr<ws::PeerLink>> taken;
    {
        std::lock_guard lock(peers_->mutex);
        for (auto& [address, link] : peers_->queues) {
            taken.push_back(std::move(link));
        }
        peers_->queues.clear();
    }
    for (auto& link : taken) {
        link->close();
    }
}

void WsHub::set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
    if (!peers_) {
        return;
    }
    std::lock_guard lock(peers_->mutex);
    peers_->addresses.set_banned(bans);
}

std::optional<IpAddr> WsHub::friend_address_of(const IpAddr& stand_in) const {
    if (!peers_) {
        return std::nullopt;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->addresses.friend_of(stand_in);
}

std::optional<IpAddr> WsHub::stand_in_for(const IpAddr& friend_address) {
    if (!peers_) {
        return std::nullopt;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->addresses.stand_in_for(friend_address, peers_->registered());
}

std::size_t WsHub::peer_count() const {
    if (!peers_) {
        return 0;
    }
    std::lock_guard lock(peers_->mutex);
    return peers_->queues.size();
}

}  // namespace halvard
