// The operator console: one typed line in, the lines to print and the datagrams to send out.
// Commands change the server's state directly (players, bans, world settings); what they
// change is not written back to the settings file.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "session/server.hpp"
#include "text/ascii_text.hpp"
#include "text/utf8_text.hpp"

namespace halvard {

namespace {

using utf8::trim;

// ---- formatting ----

// Columns of the player list, and the width of car ids in the car list.
constexpr std::size_t number_width = 2;
constexpr std::size_t name_width = 12;
constexpr std::size_t address_width = 28;
constexpr std::size_t car_id_width = 5;

std::string pad_right(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.insert(0, width - text.size(), ' ');
    }
    return text;
}

std::string hex(std::uint64_t value) {
    constexpr int base = 16;
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
    return "0x" + std::string(buf, ec == std::errc{} ? end : buf);
}

// No decimals, rounded the way the standard formatting rounds (ties to even).
std::string whole(float value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

std::int64_t whole_minutes(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::minutes>(elapsed(from, to)).count();
}

constexpr std::string_view help_lines[] = {
    "players              who is on, with their number",
    "cars                 the cars the server knows and who simulates them",
    "traffic              who shares traffic with whom (owners and followers)",
    "kick <who>           disconnect a player (they can rejoin)",
    "ban <who>            disconnect a player and block their IP (until a restart, or kept in "
    "bans_file)",
    "bans                 the bans, with their number",
    "unban <n>|all        lift one ban (its number from `bans`) or all of them",
    "lead <who>           this player's time and weather are used for everyone",
    "world lead|fixed|off who sets the time and weather",
    "time HH:MM           set the clock (switches to world fixed)",
    "timespeed <secs>     real seconds per game minute; 0 stops the clock",
    "weather <n>|off      weather number for everyone (switches to world fixed)",
    "status               server name, port, players, world, and the address friends join at",
    "stop                 tell everyone and shut down",
    "<who> is the player's number from `players` or the start of their name.",
    "Friends outside your home network: by default the server opens a Cloudflare Tunnel",
    "(tunnel = true under [network] in halvard-server.ini) so your public IP stays",
    "hidden and no router port forwarding is needed. Set tunnel = false to use UPnP / direct UDP",
    "(turn UPnP off with upnp = false under [network] to forward the port yourself).",
};

// A number from 1 up, as the console's lists count: decimal digits alone.
std::optional<std::size_t> list_number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::string world_line(const Server& server) {
    return "World: " + server.fmt_world();
}

}  // namespace

std::string Server::console_name(std::uint16_t id) const {
    if (id == 0) {
        return "nobody";
    }
    if (const Player* player = player_by_id(id)) {
        return player->name;
    }
    return "#" + std::to_string(id);
}

// ---- the commands ----

void Server::list_players(Instant now, CommandOutcome& out) const {
    if (players.empty()) {
        out.lines.emplace_back("Nobody is playing.");
        return;
    }
    const Player* lead_now = lead_player();
    const bool lead_mode = settings.world == WorldMode::Lead;
    for (std::size_t index = 0; index < players.size(); ++index) {
        const Player& player = players[index];
        std::string line = pad_left(std::to_string(index + 1), number_width) + ". " +
                           pad_right(player.name, name_width) + " " +
                           pad_right(player.addr.to_string(), address_width) + " on " +
                           std::to_string(whole_minutes(player.joined, now)) + " min";
        if (player.driving != 0) {
            line += ", driving car " + std::to_string(player.driving);
        }
        if (lead_mode && lead_now == &player) {
            line += "  (lead)";
        }
        out.lines.push_back(std::move(line));
    }
}

void Server::list_vehicles(CommandOutcome& out) const {
    if (vehicles.empty()) {
        out.lines.emplace_back("No cars.");
        return;
    }
    for (const Vehicle& car : vehicles) {
        const Vec3& at = car.state.pos;
        out.lines.push_back("car " + pad_left(std::to_string(car.id), car_id_width) + ": model " +
                            hex(car.state.ident) + " at (" + whole(at.x) + ", " + whole(at.y) +
                            ", " + whole(at.z) + "), simulated by " + console_name(car.controller) +
                            ", driver " + console_name(car.driver) + ", registered by " +
                            console_name(car.owner));
    }
}

void Server::disconnect(std::string_view who, bool ban, CommandOutcome& out) {
    const FindResult found = find(who);
    if (!found) {
        out.lines.push_back(found.error);
        return;
    }
    const std::size_t index = *found.index;
    const std::string name = players[index].name;
    const SockAddr addr = players[index].addr;
    out.batch.emplace_back(addr, bye_datagram(ban ? ByeReason::Banned : ByeReason::Kicked));
    if (ban) {
        ban_list.push_back(Ban{addr.ip, false, std::nullopt, name, {}});
        refresh_bans();
        out.bans_changed = true;
    }
    remove_player(index, ban ? "banned" : "kicked");
    out.lines.push_back(std::string(ban ? "Banned " : "Kicked ") + name + ".");
}

void Server::refresh_bans() {
    bans.clear();
    for (const Ban& ban : ban_list) {
        if (!ban.tunnel) {
            bans.insert(ban.address);
        } else if (ban.stand_in) {
            bans.insert(*ban.stand_in);
        }
    }
}

void Server::list_bans(CommandOutcome& out) const {
    if (ban_list.empty()) {
        out.lines.emplace_back("No bans.");
        return;
    }
    for (std::size_t index = 0; index < ban_list.size(); ++index) {
        const Ban& ban = ban_list[index];
        // A tunnel friend's own address stays off the console, as in the player list.
        std::string where = ban.address.to_string();
        if (ban.tunnel) {
            where = ban.stand_in ? "tunnel friend (" + ban.stand_in->to_string() + ")"
                                 : std::string("tunnel friend");
        }
        out.lines.push_back(pad_left(std::to_string(index + 1), number_width) + ". " +
                            pad_right(where, address_width) + " " +
                            pad_right(ban.name, name_width) + " since " + ban.when + " UTC");
    }
}

void Server::unban(std::string_view arg, CommandOutcome& out) {
    const std::string word = text::lower(arg.substr(0, utf8::first_space(arg)));
    if (word.empty() || word == "all") {
        const std::size_t cleared = ban_list.size();
        ban_list.clear();
        out.lines.push_back("Cleared " + std::to_string(cleared) + " ban(s).");
    } else if (const auto number = list_number(arg); number && *number <= ban_list.size()) {
        const auto at = ban_list.begin() + static_cast<std::ptrdiff_t>(*number - 1);
        out.lines.push_back("Unbanned " + at->name + ".");
        ban_list.erase(at);
    } else {
        out.lines.emplace_back("unban <n> with a number from `bans`, or unban all");
        return;
    }
    refresh_bans();
    out.bans_changed = true;
}

void Server::set_lead(std::string_view who, CommandOutcome& out) {
    const FindResult found = find(who);
    if (!found) {
        out.lines.push_back(found.error);
        return;
    }
    const Player& player = players[*found.index];
    lead = player.id;
    settings.world = WorldMode::Lead;
    out.lines.push_back(player.name + " now sets the time and weather for everyone.");
}

void Server::set_world(std::string_view arg, CommandOutcome& out) {
    const auto mode = WorldMode::parse(arg);
    if (!mode) {
        out.lines.emplace_back("world lead, world fixed or world off");
        return;
    }
    if (settings.world == WorldMode::Lead && *mode == WorldMode::Fixed) {
        // Carry on from the lead's time instead of jumping to wherever the clock stood.
        if (const auto imposed = world()) {
            clock = clock_at(imposed->hour, imposed->minute);
            if (weather_is_off(settings.weather)) {
                // A report without a weather stays "leave it alone".
                settings.weather =
                    weather_is_off(imposed->weather) ? weather_off : imposed->weather;
            }
        }
    }
    settings.world = *mode;
    out.lines.push_back(world_line(*this));
}

void Server::set_time(std::string_view arg, CommandOutcome& out) {
    const auto time = config::parse_time(arg);
    if (!time) {
        out.lines.emplace_back("time HH:MM, as time 21:30");
        return;
    }
    clock = clock_at(time->hour, time->minute);
    settings.world = WorldMode::Fixed;
    out.lines.push_back(world_line(*this));
}

void Server::set_timespeed(std::string_view arg, CommandOutcome& out) {
    // The same reading and range as the minute_secs setting.
    if (settings.set("minute_secs", arg)) {
        out.lines.emplace_back("timespeed <seconds per game minute>, 0 stops the clock");
        return;
    }
    out.lines.push_back(world_line(*this));
}

void Server::set_weather(std::string_view arg, CommandOutcome& out) {
    const auto weather = config::parse_weather(arg);
    if (!weather) {
        out.lines.emplace_back("weather <number> or weather off");
        return;
    }
    if (settings.world != WorldMode::Fixed) {
        if (const auto imposed = world()) {
            clock = clock_at(imposed->hour, imposed->minute);
        }
    }
    settings.weather = *weather;
    settings.world = WorldMode::Fixed;
    out.lines.push_back(world_line(*this));
}

void Server::show_status(Instant now, CommandOutcome& out) const {
    out.lines.push_back(
        settings.name + ": " + std::to_string(players.size()) + "/" +
        std::to_string(settings.max_players) + " players, " + std::to_string(vehicles.size()) +
        " cars, up " + std::to_string(whole_minutes(started, now)) + " min, port " +
        std::to_string(settings.port) + ", co-op v" + std::to_string(protocol_version) +
        ", stream radius " + std::to_string(settings.stream_radius) + " m");
    out.lines.push_back(world_line(*this));
    std::string movement;
    if (settings.player_updates) {
        std::size_t instant = 0;
        for (const Player& player : players) {
            instant += player.instant_updates ? 1 : 0;
        }
        movement = std::to_string(player_rate()) + " states a second, passed on at once to " +
                   std::to_string(instant) + " of " + std::to_string(players.size()) +
                   " players (older builds get them in the snapshots)";
    } else {
        movement = std::to_string(snapshot_hz) +
                   " states a second, in the snapshots (player_updates = false)";
    }
    out.lines.push_back("Players' movement: " + movement);
    out.lines.push_back("Internet: " + (settings.tunnel ? tunnel.get().describe()
                                                        : upnp.get().describe(settings.port)));
}

void Server::stop_server(Instant now, CommandOutcome& out) {
    Batch byes = stop_all(now);
    out.batch.insert(out.batch.end(), std::make_move_iterator(byes.begin()),
                     std::make_move_iterator(byes.end()));
    out.lines.emplace_back("Server stopped.");
    out.stop = true;
}

CommandOutcome Server::command(std::string_view line, Instant now) {
    CommandOutcome out;
    line = trim(line);
    if (line.empty()) {
        return out;
    }
    const std::size_t word_end = utf8::first_space(line);
    const std::string word = text::lower(line.substr(0, word_end));
    const std::string_view arg = trim(line.substr(word_end));

    if (word == "?" || word == "help") {
        out.lines.assign(std::begin(help_lines), std::end(help_lines));
    } else if (word == "players" || word == "who" || word == "list") {
        list_players(now, out);
    } else if (word == "cars" || word == "vehicles") {
        list_vehicles(out);
    } else if (word == "traffic") {
        out.lines = traffic_listing(now);
    } else if (word == "kick" || word == "ban") {
        disconnect(arg, word == "ban", out);
    } else if (word == "bans") {
        list_bans(out);
    } else if (word == "unban") {
        unban(arg, out);
    } else if (word == "lead") {
        set_lead(arg, out);
    } else if (word == "world") {
        set_world(arg, out);
    } else if (word == "time") {
        set_time(arg, out);
    } else if (word == "timespeed") {
        set_timespeed(arg, out);
    } else if (word == "weather") {
        set_weather(arg, out);
    } else if (word == "status") {
        show_status(now, out);
    } else if (word == "stop" || word == "quit" || word == "exit") {
        stop_server(now, out);
    } else {
        out.lines.push_back("Unknown command: " + word + " (type help)");
    }
    return out;
}

}  // namespace halvard
