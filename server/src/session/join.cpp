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

constexpr std::string_view firewall_hint =
    " Check the UDP port forward / UPnP on this router and the firewall on both PCs (allow "
    "halvard-server.exe and ostrak.exe).";

void answer(Batch& out, const SockAddr& to, Bytes bytes) {
    out.emplace_back(to, std::move(bytes));
}

}  // namespace

Batch Server::on_datagram(const SockAddr& from, std::span<const std::uint8_t> bytes, Instant now) {
    DecodeResult decoded = Packet::decode(bytes);
    if (!decoded) {
        const DecodeError e = decoded.error();
        if (e.kind == DecodeError::Kind::Version) {
            return on_other_version(from, e.version, bytes, now);
        }
        return {};
    }
    const Packet& packet = decoded.packet();

    if (const auto* hello = packet.get<Hello>()) {
        return on_hello(from, *hello, now);
    }
    if (const auto* leave = packet.get<Leave>()) {
        if (const auto i = session(from, leave->session, now)) {
            remove_player(*i, "quit");
        }
        return {};
    }
    if (const auto* state = packet.get<State>()) {
        const auto i = session(from, state->session, now);
        return i ? on_state(*i, *state, now) : Batch{};
    }
    if (const auto* update = packet.get<VehicleUpdate>()) {
        const auto i = session(from, update->session, now);
        return i ? on_vehicle(*i, *update, now) : Batch{};
    }
    if (const auto* events = packet.get<LifeEvents>()) {
        const auto i = session(from, events->session, now);
        return i ? on_life_events(*i, *events, now) : Batch{};
    }
    std::optional<std::uint32_t> traffic_session;
    if (const auto* report = packet.get<TrafficReport>()) {
        traffic_session = report->session;
    }
    if (const auto* dispatch = packet.get<DispatchReport>()) {
        traffic_session = dispatch->report.session;
    }
    if (const auto* hits = packet.get<TrafficHits>()) {
        traffic_session = hits->session;
    }
    if (traffic_session) {
        const auto i = session(from, *traffic_session, now);
        return i ? on_traffic_report(*i, packet, now) : Batch{};
    }
    return {};
}

Batch Server::on_hello(const SockAddr& from, const Hello& hello, Instant now) {
    if (hello.token == 0) {
        return {};
    }

    if (pending_joins.size() < max_tracked_addresses || pending_joins.contains(from)) {
        auto [slot, fresh] = pending_joins.try_emplace(from);
        PendingJoin& pending = slot->second;
        if (fresh || pending.token != hello.token) {
            pending = PendingJoin{};
            pending.token = hello.token;
        }
        pending.last = now;
        pending.name = clean_name(hello.name);
        ++pending.tries;
        if (pending.tries == 4 && !pending.warned) {
            pending.warned = true;
            log_lines.push_back(pending.name + " (" + from.to_string() +
                                ") keeps asking to join (4 tries): the server's answers aren't "
                                "reaching it." +
                                std::string(firewall_hint));
        }
    }

    auto budget = join_budgets.find(from.ip);
    if (budget == join_budgets.end()) {
        if (join_budgets.size() >= max_tracked_addresses) {
            return {};
        }
        budget = join_budgets.emplace(from.ip, Budget{}).first;
    }
    if (!budget->second.take(second_of(now), hello_limit)) {
        return {};
    }

    Batch out;
    if (bans.contains(from.ip)) {
        answer(out, from, bye_datagram(ByeReason::Banned));
        return out;
    }

    const auto same_addr = [&](const Player& p) { return p.addr == from; };
    auto it = std::find_if(players.begin(), players.end(), same_addr);
    if (it != players.end() && it->token == hello.token) {
        answer(out, from, welcome(static_cast<std::size_t>(it - players.begin()), now));
        return out;
    }
    if (it != players.end()) {
        remove_player(static_cast<std::size_t>(it - players.begin()), "rejoined");
    }

    if (players.size() >= settings.max_players) {
        answer(out, from, bye_datagram(ByeReason::Full));
        return out;
    }

    Player p;
    p.id = new_player_id();
    p.session = new_session_id();
    p.token = hello.token;
    p.name = clean_name(hello.name);
    p.addr = from;
    p.joined = now;
    p.last_heard = now;
    p.instant_updates = hello.takes_player_updates();
    p.receives_events = hello.takes_life_events();
    players.push_back(std::move(p));

    const Player& joined = players.back();
    log_lines.push_back(joined.name + " joined from " + from.to_string() + ". " +
                        std::to_string(players.size()) + " playing.");
    answer(out, from, welcome(players.size() - 1, now));
    return out;
}

Batch Server::on_other_version(const SockAddr& from, std::uint8_t version,
                               std::span<const std::uint8_t> bytes, Instant now) {
    Bytes reply;
    if (version == legacy_version) {
        // A current trainer falls back to the old protocol when our answers never reach it;
        // answering that fallback would only confuse it, so tell the operator instead.
        if (auto it = pending_joins.find(from);
            it != pending_joins.end() &&
            (now < it->second.last || elapsed(it->second.last, now) < seconds(15))) {
            PendingJoin& pending = it->second;
            if (!pending.warned) {
                pending.warned = true;
                log_lines.push_back(pending.name + " (" + from.to_string() +
                                    ") has the current trainer but isn't getting the server's "
                                    "answers: it keeps asking to join." +
                                    std::string(firewall_hint));
            }
            return {};
        }
        const auto old = v1::CoopPacket::decode(bytes);
        if (!old || !old->is_join()) {
            return {};
        }
        reply =
            v1::server_bye(settings.name, static_cast<std::uint32_t>(ByeReason::Version)).encode();
    } else {
        reply = bye_datagram(ByeReason::Version);
    }

    auto it = version_notices.find(from);
    if (it == version_notices.end() && version_notices.size() >= max_tracked_addresses) {
        return {};
    }
    if (it != version_notices.end()) {
        VersionNotice& notice = it->second;
        if (now < notice.answered || elapsed(notice.answered, now) < seconds(1)) {
            return {};
        }
        if (elapsed(notice.answered, now) < seconds(60)) {
            notice.answered = now;
            Batch out;
            answer(out, from, std::move(reply));
            return out;
        }
    }
    log_lines.push_back(from.to_string() + " tried to join with " +
                        (version <= legacy_version ? "an older" : "a newer") + " Halvard (co-op v" +
                        std::to_string(version) + "; this server runs v" +
                        std::to_string(protocol_version) + "): turned away.");
    version_notices[from] = VersionNotice{now, now};
    Batch out;
    answer(out, from, std::move(reply));
    return out;
}

Bytes Server::welcome(std::size_t index, Instant now) const {
    const Player& p = players[index];
    Welcome w;
    w.token = p.token;
    w.session = p.session;
    w.player = p.id;
    w.snapshot_hz = snapshot_hz;
    w.clock_ms = clock_ms(now);
    w.players = static_cast<std::uint8_t>(std::min<std::size_t>(players.size(), 255));
    w.max_players = settings.max_players;
    w.stream_radius = settings.stream_radius;
    w.server_name = settings.name;
    w.flags =
        static_cast<std::uint8_t>((settings.player_updates ? Welcome::flag_player_updates : 0) |
                                  (settings.life_events ? Welcome::flag_life_events : 0));
    w.player_rate = settings.player_updates ? player_rate() : snapshot_hz;
    return Packet(std::move(w)).encode();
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
    for (Vehicle& v : vehicles) {
        if (v.driver == id) {
            v.driver = 0;
        }
        if (v.owner == id) {
            v.owner = 0;
        }
    }
    log_lines.push_back(name + " left (" + std::string(reason) + "). " +
                        std::to_string(players.size()) + " playing.");
}

Batch Server::stop_all(Instant) {
    const Bytes bye = bye_datagram(ByeReason::Stopping);
    Batch out;
    out.reserve(players.size());
    for (const Player& p : players) {
        out.emplace_back(p.addr, bye);
    }
    players.clear();
    vehicles.clear();
    return out;
}

}  // namespace halvard
