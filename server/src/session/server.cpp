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

// A trainer behind a NAT whose mapping changed keeps its place once its old address has been
// quiet this long.
constexpr auto address_change_quiet = std::chrono::seconds(3);
// The most player states a second that trainers are told to send.
constexpr std::uint8_t max_player_rate = 60;

}  // namespace

bool Budget::take(std::uint64_t at_second, std::uint32_t limit, std::uint32_t units) {
    if (second == at_second) {
        const std::uint64_t sum = std::uint64_t{count} + units;
        count = sum > std::numeric_limits<std::uint32_t>::max()
                    ? std::numeric_limits<std::uint32_t>::max()
                    : static_cast<std::uint32_t>(sum);
    } else {
        second = at_second;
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
      clock(clock_at(settings.time.hour, settings.time.minute)) {}

std::uint64_t Server::second_of(Instant now) const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed(started, now)).count());
}

std::uint32_t Server::clock_ms(Instant now) const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(started, now)).count());
}

std::uint8_t Server::player_rate() const {
    const std::uint8_t rate = settings.player_rate;
    return rate == 0 ? 1 : std::min(rate, max_player_rate);
}

float Server::stream_radius_sq() const {
    const float radius = static_cast<float>(settings.stream_radius);
    return radius * radius;
}

std::uint8_t count_byte(std::size_t players) {
    return static_cast<std::uint8_t>(
        std::min<std::size_t>(players, std::numeric_limits<std::uint8_t>::max()));
}

std::uint8_t Server::player_count_byte() const {
    return count_byte(players.size());
}

// Players and joins alike: a join's Welcome has told it its id and session already.
bool Server::id_in_use(std::uint16_t id) const {
    const auto has = [id](const Player& player) { return player.id == id; };
    return std::any_of(players.begin(), players.end(), has) ||
           std::any_of(joining.begin(), joining.end(), has);
}

Player* Server::player_by_id(std::uint16_t id) {
    for (Player& player : players) {
        if (player.id == id) {
            return &player;
        }
    }
    return nullptr;
}

const Player* Server::player_by_id(std::uint16_t id) const {
    for (const Player& player : players) {
        if (player.id == id) {
            return &player;
        }
    }
    return nullptr;
}

bool Server::holds_joined_player(const SockAddr& address) const {
    return player_at(address).has_value();
}

Vehicle* Server::vehicle_by_id(std::uint16_t id) {
    for (Vehicle& car : vehicles) {
        if (car.id == id) {
            return &car;
        }
    }
    return nullptr;
}

std::uint16_t Server::new_player_id() {
    // Players and joins use at most twice `max_players` ids (a join holds a seat of its own or
    // comes from a player's address), so this ends within 17 steps on a server for eight.
    std::uint16_t id = next_player_id;
    do {
        ++id;
    } while (id == 0 || id_in_use(id));
    next_player_id = id;
    return id;
}

std::uint32_t Server::new_session_id() const {
    for (;;) {
        const std::uint32_t candidate = client::random_u32();
        const auto has = [candidate](const Player& player) { return player.session == candidate; };
        const bool taken = std::any_of(players.begin(), players.end(), has) ||
                           std::any_of(joining.begin(), joining.end(), has);
        if (!taken && candidate != 0) {
            return candidate;
        }
    }
}

std::vector<std::uint16_t> Server::vehicle_ids() const {
    std::vector<std::uint16_t> ids;
    ids.reserve(vehicles.size());
    for (const Vehicle& car : vehicles) {
        ids.push_back(car.id);
    }
    return ids;
}

std::uint16_t Server::new_vehicle_id() {
    return traffic.free_id(next_vehicle_id, vehicle_ids());
}

std::optional<std::size_t> Server::session(const SockAddr& from, std::uint32_t session_id,
                                           Instant now) {
    const auto it =
        std::find_if(players.begin(), players.end(),
                     [session_id](const Player& player) { return player.session == session_id; });
    std::optional<std::size_t> index;
    if (it == players.end()) {
        index = admit(from, session_id, now);
    } else if (it->addr == from) {
        index = static_cast<std::size_t>(it - players.begin());
    } else {
        // A NAT may give the trainer a new mapping; an attacker who learnt the session id must
        // not be able to steal the place while the real trainer is still talking.
        if (now < it->last_heard || elapsed(it->last_heard, now) < address_change_quiet) {
            return std::nullopt;
        }
        log_lines.push_back(it->name + " is now at " + from.to_string() + ".");
        it->addr = from;
        index = static_cast<std::size_t>(it - players.begin());
    }
    if (!index) {
        return std::nullopt;
    }
    Player& sender = players[*index];
    sender.last_heard = now;
    ++sender.packets;
    return index;
}

FindResult Server::find(std::string_view query) const {
    const std::string_view wanted = trim(query);
    if (wanted.empty()) {
        return {std::nullopt, "say which player: a number from `players`, or a name"};
    }

    std::string_view digits = wanted;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (numeric) {
        std::size_t number = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (number >= 1 && number <= players.size()) {
                return {number - 1, {}};
            }
            return {std::nullopt, "no player " + std::to_string(number)};
        }
        // Too large for a number: treat it like a name, which no player can match.
    }

    std::optional<std::size_t> found;
    std::size_t matches = 0;
    for (std::size_t index = 0; index < players.size(); ++index) {
        const std::string& name = players[index].name;
        if (name.size() < wanted.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t k = 0; k < wanted.size() && same; ++k) {
            same = lower(name[k]) == lower(wanted[k]);
        }
        if (same) {
            ++matches;
            if (!found) {
                found = index;
            }
        }
    }
    if (matches == 0) {
        return {std::nullopt, "nobody called " + std::string(wanted)};
    }
    if (matches > 1) {
        return {std::nullopt,
                "more than one player matches " + std::string(wanted) + ": use their number"};
    }
    return {found, {}};
}

}  // namespace halvard
