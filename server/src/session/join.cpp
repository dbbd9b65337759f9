// The front door: classifying every datagram, joining with Hello, leaving, answering trainers
// of another protocol version, and the hints that tell the operator when a trainer's answers
// are not getting through.
#include <algorithm>
#include <string>

#include <halvard/proto/v1.hpp>

#include "session/server.hpp"

namespace halvard {

namespace {

using std::chrono::seconds;

// A current trainer falls back to the old protocol while its Hellos go unanswered; a legacy
// datagram this soon after a Hello from the same address is taken for that fallback.
constexpr auto legacy_fallback_window = seconds(15);
// An address that turns up with another protocol version gets at most one answer this often.
constexpr auto version_answer_gap = seconds(1);
// The Hello at which the operator is told that the server's answers do not get through.
constexpr std::uint32_t unanswered_hint_tries = 4;

constexpr std::string_view firewall_hint =
    " Check the UDP port forward / UPnP on this router and the firewall on both PCs (allow "
    "halvard-server.exe and ostrak.exe).";

void answer(Batch& out, const SockAddr& to, Bytes bytes) {
    out.emplace_back(to, std::move(bytes));
}

// One callable made of several, to visit a packet's body with one case per kind.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

Batch Server::on_datagram(const SockAddr& from, std::span<const std::uint8_t> bytes, Instant now) {
    DecodeResult decoded = Packet::decode(bytes);
    if (!decoded) {
        const DecodeError error = decoded.error();
        if (error.kind == DecodeError::Kind::Version) {
            return on_other_version(from, error.version, bytes, now);
        }
        return {};
    }
    // Everything but a Hello comes from a joined player, whom its session names.
    // A handler that takes its message by rvalue may keep parts of it.
    const auto from_player = [&](std::uint32_t session_id, auto&& msg, auto handler) {
        const std::optional<std::size_t> player = session(from, session_id, now);
        return player ? (this->*handler)(*player, std::forward<decltype(msg)>(msg), now) : Batch{};
    };
    return std::visit(
        Overloaded{
            [&](const Hello& msg) { return on_hello(from, msg, now); },
            [&](const Leave& msg) { return from_player(msg.session, msg, &Server::on_leave); },
            [&](const State& msg) { return from_player(msg.session, msg, &Server::on_state); },
            [&](const VehicleUpdate& msg) {
                return from_player(msg.session, msg, &Server::on_vehicle);
            },
            [&](const LifeEvents& msg) {
                return from_player(msg.session, msg, &Server::on_life_events);
            },
            [&](TrafficReport& msg) {
                return from_player(msg.session, std::move(msg), &Server::on_traffic_report);
            },
            [&](const DispatchReport& msg) {
                return from_player(msg.report.session, msg, &Server::on_dispatch_report);
            },
            [&](const TrafficHits& msg) {
                return from_player(msg.session, msg, &Server::on_traffic_hits);
            },
            // The kinds that only a server sends.
            [](const auto&) { return Batch{}; },
        },
        decoded.packet().body);
}

Batch Server::on_leave(std::size_t player, const Leave&, Instant) {
    remove_player(player, "quit");
    return {};
}

Batch Server::on_hello(const SockAddr& from, const Hello& hello, Instant now) {
    if (hello.token == 0) {
        return {};
    }
    if (!take_join_budget(from.ip, now)) {
        return {};
    }
    // Only now, so that Hellos refused by the server's own budget never count as unanswered.
    note_join_attempt(from, hello, now);

    Batch out;
    if (bans.contains(from.ip)) {
        answer(out, from, bye_datagram(ByeReason::Banned));
        return out;
    }
    // The same trainer asking again missed its Welcome.
    const auto same_join = [&](const Player& join) {
        return join.addr == from && join.token == hello.token;
    };
    for (const std::vector<Player>* table : {&players, &joining}) {
        const auto it = std::find_if(table->begin(), table->end(), same_join);
        if (it != table->end()) {
            answer(out, from, welcome(*it, now));
            return out;
        }
    }
    // Another trainer at the address, or someone speaking for it: its join waits for an answer
    // beside the player there (which it replaces only then), and an earlier join that never
    // answered is forgotten.
    std::erase_if(joining, [&](const Player& join) { return join.addr == from; });
    if (holds_seat(from) && !make_seat()) {
        answer(out, from, bye_datagram(ByeReason::Full));
        return out;
    }
    answer(out, from, welcome(start_join(from, hello, now), now));
    return out;
}

// The join bookkeeping of an address, which tells the operator when a trainer keeps asking
// because the server's answers do not reach it.
void Server::note_join_attempt(const SockAddr& from, const Hello& hello, Instant now) {
    if (pending_joins.size() >= max_tracked_addresses && !pending_joins.contains(from)) {
        return;
    }
    auto [slot, fresh] = pending_joins.try_emplace(from);
    PendingJoin& pending = slot->second;
    if (fresh || pending.token != hello.token) {
        pending = PendingJoin{};
        pending.token = hello.token;
    }
    pending.last = now;
    pending.name = clean_name(hello.name);
    ++pending.tries;
    if (pending.tries == unanswered_hint_tries && !pending.warned) {
        pending.warned = true;
        log_lines.push_back(pending.name + " (" + from.to_string() + ") keeps asking to join (" +
                            std::to_string(unanswered_hint_tries) +
                            " tries): the server's answers aren't reaching it." +
                            std::string(firewall_hint));
    }
}

// One Hello's worth of the address's join budget; refused as well when the table of budgets
// is full and the address has none.
bool Server::take_join_budget(const IpAddr& ip, Instant now) {
    auto budget = join_budgets.find(ip);
    if (budget == join_budgets.end()) {
        if (join_budgets.size() >= max_tracked_addresses) {
            return false;
        }
        budget = join_budgets.emplace(ip, Budget{}).first;
    }
    return budget->second.take(second_of(now), hello_limit);
}

std::optional<std::size_t> Server::player_at(const SockAddr& addr) const {
    const auto it = std::find_if(players.begin(), players.end(),
                                 [&](const Player& player) { return player.addr == addr; });
    return it != players.end() ? std::optional(static_cast<std::size_t>(it - players.begin()))
                               : std::nullopt;
}

// A join holds a seat of its own unless it comes from a player's address, whose place it
// would take.
bool Server::holds_seat(const SockAddr& from) const {
    return !holds_joined_player(from);
}

std::size_t Server::seats_taken() const {
    return players.size() + static_cast<std::size_t>(std::count_if(
                                joining.begin(), joining.end(),
                                [&](const Player& join) { return holds_seat(join.addr); }));
}

// Room for one more join. Forged Hellos must not keep real trainers out, so the joins that
// have waited longest for an answer give up their seats; false when every seat is a player's.
bool Server::make_seat() {
    while (seats_taken() >= settings.max_players) {
        const auto oldest = std::find_if(joining.begin(), joining.end(),
                                         [&](const Player& join) { return holds_seat(join.addr); });
        if (oldest == joining.end()) {
            return false;
        }
        joining.erase(oldest);
    }
    return true;
}

// A join for the Hello, waiting for its trainer's first answer.
const Player& Server::start_join(const SockAddr& from, const Hello& hello, Instant now) {
    Player join;
    join.id = new_player_id();
    join.session = new_session_id();
    join.token = hello.token;
    join.name = clean_name(hello.name);
    join.addr = from;
    join.joined = now;
    join.last_heard = now;
    join.instant_updates = hello.takes_player_updates();
    join.receives_events = hello.takes_life_events();
    joining.push_back(std::move(join));
    return joining.back();
}

// The join that `session` names becomes a player when the datagram comes from its own address:
// only the trainer that got the Welcome knows the session. Its index in `players`.
std::optional<std::size_t> Server::admit(const SockAddr& from, std::uint32_t session_id,
                                         Instant now) {
    const auto it = std::find_if(joining.begin(), joining.end(), [&](const Player& join) {
        return join.session == session_id && join.addr == from;
    });
    if (it == joining.end()) {
        return std::nullopt;
    }
    Player joined = std::move(*it);
    joining.erase(it);
    // The tick that forgets it may not have run yet: an answer after its time is too late all
    // the same.
    if (bans.contains(from.ip) || silent_too_long(joined, now)) {
        return std::nullopt;
    }
    // A restarted trainer: the player it was has gone.
    if (const auto old = player_at(from)) {
        remove_player(*old, "rejoined");
    }
    // Full only when the player whose place this join was to take has moved to another address
    // meanwhile (a new NAT mapping), so that the join came to hold a seat after all.
    if (players.size() >= settings.max_players) {
        return std::nullopt;
    }
    players.push_back(std::move(joined));
    empty_since_tick = false;

    log_lines.push_back(players.back().name + " joined from " + from.to_string() + ". " +
                        std::to_string(players.size()) + " playing.");
    return players.size() - 1;
}

Batch Server::on_other_version(const SockAddr& from, std::uint8_t version,
                               std::span<const std::uint8_t> bytes, Instant now) {
    std::optional<Bytes> reply = other_version_reply(from, version, bytes, now);
    if (!reply) {
        return {};
    }
    auto it = version_notices.find(from);
    if (it == version_notices.end() && version_notices.size() >= max_tracked_addresses) {
        return {};
    }
    Batch out;
    if (it != version_notices.end()) {
        VersionNotice& notice = it->second;
        if (now < notice.answered || elapsed(notice.answered, now) < version_answer_gap) {
            return {};
        }
        if (elapsed(notice.answered, now) < version_notice_lifetime) {
            notice.answered = now;
            answer(out, from, std::move(*reply));
            return out;
        }
    }
    log_lines.push_back(from.to_string() + " tried to join with " +
                        (version <= legacy_version ? "an older" : "a newer") + " Halvard (co-op v" +
                        std::to_string(version) + "; this server runs v" +
                        std::to_string(protocol_version) + "): turned away.");
    version_notices[from] = VersionNotice{now, now};
    answer(out, from, std::move(*reply));
    return out;
}

// What a trainer of another protocol version is told, in its own protocol; nothing for a
// legacy datagram that is no join, nor for one that a current trainer sent as its fallback.
std::optional<Bytes> Server::other_version_reply(const SockAddr& from, std::uint8_t version,
                                                 std::span<const std::uint8_t> bytes, Instant now) {
    if (version != legacy_version) {
        return bye_datagram(ByeReason::Version);
    }
    // A current trainer falls back to the old protocol when our answers never reach it;
    // answering that fallback would only confuse it, so tell the operator instead.
    if (auto it = pending_joins.find(from);
        it != pending_joins.end() &&
        (now < it->second.last || elapsed(it->second.last, now) < legacy_fallback_window)) {
        PendingJoin& pending = it->second;
        if (!pending.warned) {
            pending.warned = true;
            log_lines.push_back(pending.name + " (" + from.to_string() +
                                ") has the current trainer but isn't getting the server's "
                                "answers: it keeps asking to join." +
                                std::string(firewall_hint));
        }
        return std::nullopt;
    }
    const auto old = v1::CoopPacket::decode(bytes);
    if (!old || !old->is_join()) {
        return std::nullopt;
    }
    return v1::server_bye(settings.name, static_cast<std::uint32_t>(ByeReason::Version)).encode();
}

Bytes Server::welcome(const Player& player, Instant now) const {
    Welcome msg;
    msg.token = player.token;
    msg.session = player.session;
    msg.player = player.id;
    msg.snapshot_hz = snapshot_hz;
    msg.clock_ms = clock_ms(now);
    // A join is told how many play once it has answered: itself included.
    msg.players = count_byte(players.size() + (holds_seat(player.addr) ? 1 : 0));
    msg.max_players = settings.max_players;
    msg.stream_radius = settings.stream_radius;
    msg.server_name = settings.name;
    msg.flags =
        static_cast<std::uint8_t>((settings.player_updates ? Welcome::flag_player_updates : 0) |
                                  (settings.life_events ? Welcome::flag_life_events : 0));
    msg.player_rate = settings.player_updates ? player_rate() : snapshot_hz;
    return Packet(std::move(msg)).encode();
}

void Server::remove_player(std::size_t index, std::string_view reason) {
    if (index >= players.size()) {
        return;
    }
    const std::uint16_t id = players[index].id;
    const std::string name = players[index].name;
    players.erase(players.begin() + static_cast<std::ptrdiff_t>(index));
    if (lead == id) {
        lead.reset();
    }
    for (Vehicle& car : vehicles) {
        if (car.driver == id) {
            car.driver = 0;
        }
        if (car.owner == id) {
            car.owner = 0;
        }
    }
    log_lines.push_back(name + " left (" + std::string(reason) + "). " +
                        std::to_string(players.size()) + " playing.");
}

Batch Server::stop_all(Instant) {
    const Bytes bye = bye_datagram(ByeReason::Stopping);
    Batch out;
    out.reserve(players.size());
    for (const Player& player : players) {
        out.emplace_back(player.addr, bye);
    }
    players.clear();
    joining.clear();
    vehicles.clear();
    return out;
}

}  // namespace halvard
