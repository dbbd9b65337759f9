// The server's state: construction, budgets, identifiers, name cleaning, and finding the player
// behind a datagram or a console argument.
#include "session/server.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <halvard/proto/client.hpp>

#include "text/ascii_text.hpp"

namespace halvard {

namespace {

using text::lower;
using text::trim;

// A cleaned name keeps at most this many characters.
constexpr std::size_t clean_name_chars = 12;

}  // namespace

bool Budget::take(std::uint64_t s, std::uint32_t limit, std::uint32_t units) {
    if (second == s) {
        const std::uint64_t sum = std::uint64_t{count} + units;
        count = sum > std::numeric_limits<std::uint32_t>::max()
                    ? std::numeric_limits<std::uint32_t>::max()
                    : static_cast<std::uint32_t>(sum);
    } else {
        second = s;
        count = units;
    }
    return count <= limit;
}

std::string clean_name(std::string_view raw) {
    const std::string kept = text::printable_ascii(raw).substr(0, clean_name_chars);
    const std::string_view t = trim(kept);
    if (t.empty()) {
        return "Player";
    }
    return std::string(t);
}

Bytes bye_datagram(ByeReason reason) {
    return Packet(Bye{reason}).encode();
}

Server::Server(Config config, Instant now)
    : settings(std::move(config)),
      traffic(Traffic::from_settings(settings)),
      started(now),
      last_tick(now),
      clock(settings.time.hour * 60.0 + settings.time.minute) {}

std::uint64_t Server::second_of(Instant now) const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed(started, now)).count());
}

std::uint32_t Server::clock_ms(Instant now) const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(started, now)).count());
}

std::uint8_t Server::player_rate() const {
    const std::uint8_t r = settings.player_rate;
    return r == 0 ? 1 : (r > 60 ? 60 : r);
}

Player* Server::player_by_id(std::uint16_t id) {
    for (Player& p : players) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

const Player* Server::player_by_id(std::uint16_t id) const {
    for (const Player& p : players) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

Vehicle* Server::vehicle_by_id(std::uint16_t id) {
    for (Vehicle& v : vehicles) {
        if (v.id == id) {
            return &v;
        }
    }
    return nullptr;
}

std::uint16_t Server::new_player_id() {
    // At most eight ids are in use, so this ends within nine steps.
    std::uint16_t id = next_player_id;
    do {
        ++id;
    } while (id == 0 || player_by_id(id) != nullptr);
    next_player_id = id;
    return id;
}

std::uint32_t Server::new_session_id() const {
    for (;;) {
        const std::uint32_t s = client::random_u32();
        const bool taken = std::any_of(players.begin(), players.end(),
                                       [s](const Player& p) { return p.session == s; });
        if (!taken && s != 0) {
            return s;
        }
    }
}

std::vector<std::uint16_t> Server::vehicle_ids() const {
    std::vector<std::uint16_t> ids;
    ids.reserve(vehicles.size());
    for (const Vehicle& v : vehicles) {
        ids.push_back(v.id);
    }
    return ids;
}

std::uint16_t Server::new_vehicle_id() {
    return traffic.free_id(next_vehicle_id, vehicle_ids());
}

std::optional<std::size_t> Server::session(const SockAddr& from, std::uint32_t session_id,
                                           Instant now) {
    const auto it = std::find_if(players.begin(), players.end(),
                                 [session_id](const Player& p) { return p.session == session_id; });
    if (it == players.end()) {
        return std::nullopt;
    }
    Player& p = *it;
    if (!(p.addr == from)) {
        // A NAT may give the trainer a new mapping; an attacker who learnt the session id must
        // not be able to steal the place while the real trainer is still talking.
        if (now < p.last_heard || elapsed(p.last_heard, now) < std::chrono::seconds(3)) {
            return std::nullopt;
        }
        log_lines.push_back(p.name + " is now at " + from.to_string() + ".");
        p.addr = from;
    }
    p.last_heard = now;
    ++p.packets;
    return static_cast<std::size_t>(it - players.begin());
}

FindResult Server::find(std::string_view query) const {
    const std::string_view q = trim(query);
    if (q.empty()) {
        return {std::nullopt, "say which player: a number from `players`, or a name"};
    }

    std::string_view digits = q;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (numeric) {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (n >= 1 && n <= players.size()) {
                return {n - 1, {}};
            }
            return {std::nullopt, "no player " + std::to_string(n)};
        }
        // Too large for a number: treat it like a name, which no player can match.
    }

    std::optional<std::size_t> found;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < players.size(); ++i) {
        const std::string& name = players[i].name;
        if (name.size() < q.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t k = 0; k < q.size() && same; ++k) {
            same = lower(name[k]) == lower(q[k]);
        }
        if (same) {
            ++matches;
            if (!found) {
                found = i;
            }
        }
    }
    if (matches == 0) {
        return {std::nullopt, "nobody called " + std::string(q)};
    }
    if (matches > 1) {
        return {std::nullopt,
                "more than one player matches " + std::string(q) + ": use their number"};
    }
    return {found, {}};
}

}  // namespace halvard
