// The WebSocket bridge's hub: the listener, the connections in their handshake and the
// upgraded peers, all owned by the main loop's thread and moved only when its poller says they
// are ready, so that nothing here ever waits. protocol.cpp makes sense of the bytes and
// peer_io.cpp moves them; this file decides what becomes of each connection.
#include "ws/ws.hpp"

#include <algorithm>

#include "peer_io.hpp"

namespace halvard {

namespace ws {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// After an accept failed for another reason than an empty queue (out of handles, say), the
// listener rests this long: it would be ready again at once, and the loop must not spin.
constexpr std::chrono::milliseconds accept_rest{50};

// A connection between its accept and the answer to its request.
struct Handshake {
    net::Socket conn;
    net::Token token{};
    Instant accepted;
    std::vector<std::uint8_t> bytes;  // the request so far
};

// An upgraded connection: a peer at its made-up address.
struct Peer {
    SockAddr address;
    // Where cloudflared said the friend came from; none for a connection from this PC.
    std::optional<IpAddr> friend_address;
    net::Socket conn;
    net::Token token{};
    FrameReader frames;
    Assembler assembler;
    Outbound out;
    // The poller reports room to write for it: while output is left, and only then.
    bool wants_room = false;
    // For a friend's peer: since when it has carried no joined player (none while it does),
    // and when the hub asks again.
    std::optional<Instant> unclaimed_since;
    Instant next_claim_check;
    // Closed and let go of; it leaves the list at the end of the hub's step.
    bool ended = false;
};

void earliest(std::optional<Instant>& first, std::optional<Instant> candidate) {
    if (candidate && (!first || *candidate < *first)) {
        first = candidate;
    }
}

}  // namespace

class Hub {
public:
    Hub(net::Poller& poller, net::Socket listener, net::Token token, Options options)
        : poller_(poller),
          listener_(std::move(listener)),
          listener_token_(token),
          options_(options) {
        peers_.reserve(max_peers);
        handshakes_.reserve(max_handshakes);
    }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    ~Hub() { shutdown(); }

    bool send(const SockAddr& address, std::span<const std::uint8_t> bytes);
    void service(std::span<const net::Readiness> ready, Instant now, const LoopHooks& loop);
    std::optional<Instant> next_deadline() const;
    void shutdown();

    std::size_t peer_count() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(peers_, [](const Peer& peer) { return !peer.ended; }));
    }
    std::size_t handshake_count() const { return handshakes_.size(); }
    void set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
        addresses_.set_banned(bans);
    }
    std::optional<IpAddr> friend_of(const IpAddr& stand_in) const {
        return addresses_.friend_of(stand_in);
    }
    std::optional<IpAddr> stand_in_for(const IpAddr& friend_address) {
        return addresses_.stand_in_for(friend_address, live_addresses());
    }

private:
    // ---- connections until their answer ----
    void accept_pending(Instant now, const LoopHooks& loop);
    void admit(net::Socket conn, Instant now, const LoopHooks& loop);
    void read_request(std::size_t index, Instant now, const LoopHooks& loop);
    void answer(std::size_t index, std::size_t head_size, Instant now, const LoopHooks& loop);
    void upgrade(Handshake handshake, std::size_t head_size, const Request& request,
                 const SockAddr& address, Instant now, const LoopHooks& loop);
    void close_handshake(std::size_t index);
    void refuse(Handshake& handshake, const std::string& answer);
    std::optional<std::size_t> handshake_of(net::Token token) const;
    void rest_listener(Instant now);

    // ---- peers ----
    std::optional<SockAddr> choose_address(const std::optional<IpAddr>& friend_address);
    std::vector<SockAddr> live_addresses() const;
    void read_peer(Peer& peer, Instant now, const LoopHooks& loop);
    bool carry_out(Peer& peer, Action action, Instant now, const LoopHooks& loop);
    void flush(Peer& peer, Instant now);
    void run_timers(Instant now, const LoopHooks& loop);
    void check_claim(Peer& peer, Instant now, const LoopHooks& loop);
    void ping_if_quiet(Peer& peer, Instant now);
    void end(Peer& peer, bool say_close);
    Peer* peer_at(const SockAddr& address);
    Peer* peer_of(net::Token token);
    std::chrono::milliseconds claim_check_interval() const { return options_.unclaimed_limit / 10; }

    net::Init init_;
    net::Poller& poller_;
    net::Socket listener_;
    net::Token listener_token_{};
    // Set while the listener rests after a failed accept.
    std::optional<Instant> listener_back_at_;
    Options options_;
    std::vector<Handshake> handshakes_;  // oldest first
    std::vector<Peer> peers_;
    PeerAddresses addresses_;
    // The instant of the last step, for what the loop sends between steps.
    Instant now_ = std::chrono::steady_clock::now();
};

// ---- the hub's step ----

void Hub::service(std::span<const net::Readiness> ready, Instant now, const LoopHooks& loop) {
    now_ = now;
    for (const net::Readiness& event : ready) {
        if (!listener_back_at_ && listener_.valid() && event.token == listener_token_) {
            accept_pending(now, loop);
        } else if (const auto index = handshake_of(event.token)) {
            read_request(*index, now, loop);
        } else if (Peer* peer = peer_of(event.token)) {
            if (event.writable) {
                flush(*peer, now);
            }
            if (event.readable && !peer->ended) {
                read_peer(*peer, now, loop);
            }
        }
    }
    run_timers(now, loop);
    std::erase_if(peers_, [](const Peer& peer) { return peer.ended; });
}

std::optional<Instant> Hub::next_deadline() const {
    std::optional<Instant> first = listener_back_at_;
    if (!handshakes_.empty()) {
        earliest(first, handshakes_.front().accepted + silence_limit);
    }
    for (const Peer& peer : peers_) {
        if (peer.ended) {
            continue;
        }
        earliest(first, peer.frames.deadline());
        earliest(first, peer.out.stall_deadline());
        if (peer.friend_address) {
            earliest(first, peer.next_claim_check);
        }
        if (peer.out.empty()) {
            earliest(first, peer.out.last_sent() + options_.ping_interval);
        }
    }
    return first;
}

void Hub::run_timers(Instant now, const LoopHooks& loop) {
    // Oldest first, so the due ones are at the front: a whole head takes at most this long,
    // however slowly it comes.
    while (!handshakes_.empty() && handshakes_.front().accepted + silence_limit <= now) {
        close_handshake(0);
    }
    for (Peer& peer : peers_) {
        if (peer.ended) {
            continue;
        }
        if (const auto due = peer.frames.deadline(); due && *due <= now) {
            end(peer, true);
        } else if (const auto stalled = peer.out.stall_deadline(); stalled && *stalled <= now) {
            // Its backlog has not moved for the whole limit: the close frame could not go
            // out either.
            end(peer, false);
        } else {
            if (peer.friend_address && peer.next_claim_check <= now) {
                check_claim(peer, now, loop);
            }
            ping_if_quiet(peer, now);
        }
    }
    if (listener_back_at_ && *listener_back_at_ <= now) {
        if (auto token = poller_.add(listener_)) {
            listener_token_ = *token;
            listener_back_at_.reset();
        } else {
            listener_back_at_ = now + accept_rest;
        }
    }
}

// A friend's peer holds a place that someone on the internet could take away from the other
// friends; it keeps it only while it carries a joined player, and for a while before and after.
void Hub::check_claim(Peer& peer, Instant now, const LoopHooks& loop) {
    peer.next_claim_check = now + claim_check_interval();
    if (loop.carries_player(peer.address)) {
        peer.unclaimed_since.reset();
        return;
    }
    if (!peer.unclaimed_since) {
        peer.unclaimed_since = now;  // its player left since the last check
    }
    if (now - *peer.unclaimed_since >= options_.unclaimed_limit) {
        end(peer, true);
    }
}

// Only with nothing waiting: the ping then goes out between frames, as every frame does.
void Hub::ping_if_quiet(Peer& peer, Instant now) {
    if (peer.ended || !peer.out.empty() || now - peer.out.last_sent() < options_.ping_interval) {
        return;
    }
    peer.out.push_bytes(ping_frame, now);
    flush(peer, now);
}

void Hub::shutdown() {
    for (Peer& peer : peers_) {
        end(peer, true);
    }
    peers_.clear();
    while (!handshakes_.empty()) {
        close_handshake(handshakes_.size() - 1);
    }
    if (listener_.valid()) {
        if (!listener_back_at_) {
            poller_.remove(listener_token_);
        }
        listener_.close();
    }
}

// ---- connections until their answer ----

void Hub::accept_pending(Instant now, const LoopHooks& loop) {
    // Bounded, so that a flood of connections cannot hold up the loop; the rest are still
    // pending at the next wait.
    for (std::size_t taken = 0; taken < max_handshakes; ++taken) {
        auto got = net::tcp_accept_pending(listener_);
        if (!got) {
            rest_listener(now);
            return;
        }
        if (!*got) {
            return;
        }
        admit(std::move((*got)->conn), now, loop);
    }
}

void Hub::rest_listener(Instant now) {
    poller_.remove(listener_token_);
    listener_back_at_ = now + accept_rest;
}

// A newcomer always gets a place: when all are taken, the oldest handshake gives up its own,
// so that silent connections cannot keep a trainer out.
void Hub::admit(net::Socket conn, Instant now, const LoopHooks& loop) {
    (void)net::set_nodelay(conn, true);
    if (handshakes_.size() >= max_handshakes) {
        close_handshake(0);
    }
    auto token = poller_.add(conn);
    if (!token) {
        return;  // it alone is lost, and closes here
    }
    handshakes_.push_back(Handshake{std::move(conn), *token, now, {}});
    // The request may be here already.
    read_request(handshakes_.size() - 1, now, loop);
}

void Hub::read_request(std::size_t index, Instant now, const LoopHooks& loop) {
    Handshake& handshake = handshakes_[index];
    std::vector<std::uint8_t>& bytes = handshake.bytes;
    // Each turn adds at least one byte, up to max_request in all, or leaves.
    for (;;) {
        if (const auto head_size = request_head_size(bytes)) {
            answer(index, *head_size, now, loop);
            return;
        }
        if (bytes.size() >= max_request) {
            close_handshake(index);  // headers too large: no answer
            return;
        }
        const auto got =
            read_some(handshake.conn, bytes, std::min(read_chunk, max_request - bytes.size()));
        if (!got) {
            close_handshake(index);  // a failed read, or the end before the head's
            return;
        }
        if (*got == 0) {
            return;  // the rest comes later, or the deadline ends it
        }
    }
}

void Hub::answer(std::size_t index, std::size_t head_size, Instant now, const LoopHooks& loop) {
    Handshake handshake = std::move(handshakes_[index]);
    handshakes_.erase(handshakes_.begin() + static_cast<std::ptrdiff_t>(index));
    const Request request = parse_request(std::span(handshake.bytes).first(head_size));
    if (!request.is_upgrade()) {
        refuse(handshake, text_page());
        return;
    }
    const auto address = choose_address(request.friend_address);
    if (!address) {
        refuse(handshake, busy_answer());
        return;
    }
    upgrade(std::move(handshake), head_size, request, *address, now, loop);
}

// The text page or the 503: a few hundred bytes, which a new connection always has room for,
// and the connection closes.
void Hub::refuse(Handshake& handshake, const std::string& answer) {
    poller_.remove(handshake.token);
    (void)net::tcp_send_some(handshake.conn, bytes_of(answer));
    handshake.conn.close();
}

void Hub::upgrade(Handshake handshake, std::size_t head_size, const Request& request,
                  const SockAddr& address, Instant now, const LoopHooks& loop) {
    std::vector<std::uint8_t> rest(handshake.bytes.begin() + static_cast<std::ptrdiff_t>(head_size),
                                   handshake.bytes.end());
    peers_.push_back(Peer{address, request.friend_address, std::move(handshake.conn),
                          handshake.token, FrameReader(std::move(rest), now), Assembler{},
                          Outbound(now), false, now, now + claim_check_interval(), false});
    Peer& peer = peers_.back();
    peer.out.push_bytes(bytes_of(switching_answer(*request.key)), now);
    // The frames that came with the head are read at once, whether or not anyone plays; what
    // the server answers goes out behind the 101.
    read_peer(peer, now, loop);
    if (!peer.ended) {
        flush(peer, now);
    }
}

void Hub::close_handshake(std::size_t index) {
    poller_.remove(handshakes_[index].token);
    handshakes_.erase(handshakes_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> Hub::handshake_of(net::Token token) const {
    for (std::size_t i = 0; i < handshakes_.size(); ++i) {
        if (handshakes_[i].token == token) {
            return i;
        }
    }
    return std::nullopt;
}

// ---- peers ----

// None when the peers are all there, when the friend already holds its share of them, or when
// no free address turned up.
std::optional<SockAddr> Hub::choose_address(const std::optional<IpAddr>& friend_address) {
    const std::vector<SockAddr> registered = live_addresses();
    const auto of_friend = std::ranges::count_if(peers_, [&](const Peer& peer) {
        return !peer.ended && friend_address && peer.friend_address == friend_address;
    });
    if (registered.size() >= max_peers ||
        static_cast<std::size_t>(of_friend) >= max_peers_per_friend) {
        return std::nullopt;
    }
    return addresses_.choose(friend_address, registered);
}

std::vector<SockAddr> Hub::live_addresses() const {
    std::vector<SockAddr> registered;
    for (const Peer& peer : peers_) {
        if (!peer.ended) {
            registered.push_back(peer.address);
        }
    }
    return registered;
}

void Hub::read_peer(Peer& peer, Instant now, const LoopHooks& loop) {
    const bool open = peer.frames.read(peer.conn, now, [&](Frame frame) {
        return carry_out(peer, peer.assembler.on_frame(std::move(frame)), now, loop);
    });
    if (!open) {
        end(peer, true);
    }
}

// Carries out what the assembler made of a frame; false when the connection ends with it.
bool Hub::carry_out(Peer& peer, Action action, Instant now, const LoopHooks& loop) {
    if (peer.ended) {
        return false;
    }
    if (auto* message = std::get_if<Deliver>(&action)) {
        loop.take(peer.address, message->message);
    } else if (auto* ping = std::get_if<SendPong>(&action)) {
        // Dropped, like a datagram, when the backlog is full.
        if (peer.out.push_frame(pong_head, ping->payload, now)) {
            flush(peer, now);
        }
    } else if (!std::holds_alternative<Nothing>(action)) {
        return false;
    }
    return !peer.ended;
}

void Hub::flush(Peer& peer, Instant now) {
    const Outbound::Flush flushed = peer.out.flush(peer.conn, now);
    if (flushed == Outbound::Flush::Failed) {
        end(peer, false);
        return;
    }
    const bool wants_room = flushed == Outbound::Flush::Left;
    if (wants_room != peer.wants_room) {
        poller_.want_writable(peer.token, wants_room);
        peer.wants_room = wants_room;
    }
}

// The one place where a peer ends: its close frame as far as the connection takes it at once,
// then the connection is let go of and closed. Its player, if any, then leaves or times out as
// after any dropped connection.
void Hub::end(Peer& peer, bool say_close) {
    if (peer.ended) {
        return;
    }
    peer.ended = true;
    if (say_close) {
        peer.out.push_bytes(close_frame, now_);
        (void)peer.out.flush(peer.conn, now_);
    }
    poller_.remove(peer.token);
    peer.conn.close();
}

bool Hub::send(const SockAddr& address, std::span<const std::uint8_t> bytes) {
    Peer* peer = peer_at(address);
    if (peer == nullptr) {
        return false;
    }
    // Behind a backlog, the poller says when there is room; only an empty one is written now.
    const bool was_empty = peer->out.empty();
    if (peer->out.push_frame(binary_head, bytes, now_) && was_empty) {
        flush(*peer, now_);
    }
    return true;
}

Peer* Hub::peer_at(const SockAddr& address) {
    if (!is_peer_address(address)) {
        return nullptr;
    }
    for (Peer& peer : peers_) {
        if (!peer.ended && peer.address == address) {
            return &peer;
        }
    }
    return nullptr;
}

Peer* Hub::peer_of(net::Token token) {
    for (Peer& peer : peers_) {
        if (!peer.ended && peer.token == token) {
            return &peer;
        }
    }
    return nullptr;
}

}  // namespace ws

// ---- WsHub ----

net::Result<WsHub> WsHub::start(net::Poller& poller, ws::Options options) {
    net::Init init;
    auto listener = net::tcp_listen(SockAddr{IpAddr::v4_loopback(), 0, 0});
    if (!listener) {
        return listener.error();
    }
    auto local = net::local_addr(*listener);
    if (!local) {
        return local.error();
    }
    if (auto st = net::set_blocking(*listener, false); !st) {
        return st.error();
    }
    auto token = poller.add(*listener);
    if (!token) {
        return token.error();
    }
    return WsHub(std::make_unique<ws::Hub>(poller, std::move(*listener), *token, options),
                 local->port);
}

WsHub::WsHub(std::unique_ptr<ws::Hub> hub, std::uint16_t port)
    : hub_(std::move(hub)), port_(port) {}
WsHub::WsHub(WsHub&&) noexcept = default;
WsHub& WsHub::operator=(WsHub&&) noexcept = default;
WsHub::~WsHub() = default;

bool WsHub::send(const SockAddr& address, std::span<const std::uint8_t> bytes) {
    return hub_ && hub_->send(address, bytes);
}

void WsHub::service(std::span<const net::Readiness> ready, ws::Instant now,
                    const ws::LoopHooks& loop) {
    if (hub_) {
        hub_->service(ready, now, loop);
    }
}

std::optional<ws::Instant> WsHub::next_deadline() const {
    return hub_ ? hub_->next_deadline() : std::nullopt;
}

void WsHub::shutdown() {
    if (hub_) {
        hub_->shutdown();
    }
}

std::optional<IpAddr> WsHub::friend_address_of(const IpAddr& stand_in) const {
    return hub_ ? hub_->friend_of(stand_in) : std::nullopt;
}

std::optional<IpAddr> WsHub::stand_in_for(const IpAddr& friend_address) {
    return hub_ ? hub_->stand_in_for(friend_address) : std::nullopt;
}

std::size_t WsHub::peer_count() const {
    return hub_ ? hub_->peer_count() : 0;
}

std::size_t WsHub::handshake_count() const {
    return hub_ ? hub_->handshake_count() : 0;
}

void WsHub::set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
    if (hub_) {
        hub_->set_banned(bans);
    }
}

}  // namespace halvard
