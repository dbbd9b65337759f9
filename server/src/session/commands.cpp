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
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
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
    "ban <who>            disconnect a player and block their IP until the server restarts",
    "unban all            clear the ban list",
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

// A player id as the console names it.
std::string name_of(const Server& server, std::uint16_t id) {
    if (id == 0) {
        return "nobody";
    }
    if (const Player* p = server.player_by_id(id)) {
        return p->name;
    }
    return "#" + std::to_string(id);
}

double clock_of(const World& w) {
    return w.hour * 60.0 + w.minute;
}

// ---- the commands ----

void list_players(const Server& s, Instant now, CommandOutcome& out) {
    if (s.players.empty()) {
        out.lines.emplace_back("Nobody is playing.");
        return;
    }
    const Player* lead = s.lead_player();
    const bool lead_mode = s.settings.world == WorldMode::Lead;
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        const Player& p = s.players[i];
        std::string line = pad_left(std::to_string(i + 1), 2) + ". " + pad_right(p.name, 12) + " " +
                           pad_right(p.addr.to_string(), 28) + " on " +
                           std::to_string(whole_minutes(p.joined, now)) + " min";
        if (p.driving != 0) {
            line += ", driving car " + std::to_string(p.driving);
        }
        if (lead_mode && lead == &p) {
            line += "  (lead)";
        }
        out.lines.push_back(std::move(line));
    }
}

void list_vehicles(const Server& s, CommandOutcome& out) {
    if (s.vehicles.empty()) {
        out.lines.emplace_back("No cars.");
        return;
    }
    for (const Vehicle& v : s.vehicles) {
        const Vec3& at = v.state.pos;
        out.lines.push_back("car " + pad_left(std::to_string(v.id), 5) + ": model " +
                            hex(v.state.ident) + " at (" + whole(at.x) + ", " + whole(at.y) + ", " +
                            whole(at.z) + "), simulated by " + name_of(s, v.controller) +
                            ", driver " + name_of(s, v.driver) + ", registered by " +
                            name_of(s, v.owner));
    }
}

void disconnect(Server& s, std::string_view who, bool ban, CommandOutcome& out) {
    const FindResult found = s.find(who);
    if (!found) {
        out.lines.push_back(found.error);
        return;
    }
    const std::size_t index = *found.index;
    const std::string name = s.players[index].name;
    const SockAddr addr = s.players[index].addr;
    out.batch.emplace_back(addr, bye_datagram(ban ? ByeReason::Banned : ByeReason::Kicked));
    if (ban) {
        s.bans.insert(addr.ip);
    }
    s.remove_player(index, ban ? "banned" : "kicked");
    out.lines.push_back(std::string(ban ? "Banned " : "Kicked ") + name + ".");
}

void world_line(const Server& s, CommandOutcome& out) {
    out.lines.push_back("World: " + s.fmt_world());
}

void set_world(Server& s, std::string_view arg, CommandOutcome& out) {
    const auto mode = WorldMode::parse(arg);
    if (!mode) {
        out.lines.emplace_back("world lead, world fixed or world off");
        return;
    }
    if (s.settings.world == WorldMode::Lead && *mode == WorldMode::Fixed) {
        // Carry on from the lead's time instead of jumping to wherever the clock stood.
        if (const auto w = s.world()) {
            s.clock = clock_of(*w);
            if (weather_is_off(s.settings.weather)) {
                // A report without a weather stays "leave it alone".
                s.settings.weather = weather_is_off(w->weather) ? weather_off : w->weather;
            }
        }
    }
    s.settings.world = *mode;
    world_line(s, out);
}

void set_time(Server& s, std::string_view arg, CommandOutcome& out) {
    const auto t = config::parse_time(arg);
    if (!t) {
        out.lines.emplace_back("time HH:MM, as time 21:30");
        return;
    }
    s.clock = t->hour * 60.0 + t->minute;
    s.settings.world = WorldMode::Fixed;
    world_line(s, out);
}

void set_timespeed(Server& s, std::string_view arg, CommandOutcome& out) {
    // The same reading and range as the minute_secs setting.
    if (s.settings.set("minute_secs", arg)) {
        out.lines.emplace_back("timespeed <seconds per game minute>, 0 stops the clock");
        return;
    }
    world_line(s, out);
}

void set_weather(Server& s, std::string_view arg, CommandOutcome& out) {
    const auto weather = config::parse_weather(arg);
    if (!weather) {
        out.lines.emplace_back("weather <number> or weather off");
        return;
    }
    if (s.settings.world != WorldMode::Fixed) {
        if (const auto w = s.world()) {
            s.clock = clock_of(*w);
        }
    }
    s.settings.weather = *weather;
    s.settings.world = WorldMode::Fixed;
    world_line(s, out);
}

void status(const Server& s, Instant now, CommandOutcome& out) {
    const Config& c = s.settings;
    out.lines.push_back(c.name + ": " + std::to_string(s.players.size()) + "/" +
                        std::to_string(c.max_players) + " players, " +
                        std::to_string(s.vehicles.size()) + " cars, up " +
                        std::to_string(whole_minutes(s.started, now)) + " min, port " +
                        std::to_string(c.port) + ", co-op v" + std::to_string(protocol_version) +
                        ", stream radius " + std::to_string(c.stream_radius) + " m");
    world_line(s, out);
    std::string movement;
    if (c.player_updates) {
        std::size_t instant = 0;
        for (const Player& p : s.players) {
            instant += p.instant_updates ? 1 : 0;
        }
        movement = std::to_string(s.player_rate()) + " states a second, passed on at once to " +
                   std::to_string(instant) + " of " + std::to_string(s.players.size()) +
                   " players (older builds get them in the snapshots)";
    } else {
        movement = std::to_string(snapshot_hz) +
                   " states a second, in the snapshots (player_updates = false)";
    }
    out.lines.push_back("Players' movement: " + movement);
    out.lines.push_back("Internet: " +
                        (c.tunnel ? s.tunnel.get().describe() : s.upnp.get().describe(c.port)));
}

}  // namespace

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
        list_players(*this, now, out);
    } else if (word == "cars" || word == "vehicles") {
        list_vehicles(*this, out);
    } else if (word == "traffic") {
        out.lines = traffic_listing(now);
    } else if (word == "kick" || word == "ban") {
        disconnect(*this, arg, word == "ban", out);
    } else if (word == "unban") {
        const std::size_t cleared = bans.size();
        bans.clear();
        out.lines.push_back("Cleared " + std::to_string(cleared) + " ban(s).");
    } else if (word == "lead") {
        const FindResult found = find(arg);
        if (!found) {
            out.lines.push_back(found.error);
        } else {
            const Player& p = players[*found.index];
            lead = p.id;
            settings.world = WorldMode::Lead;
            out.lines.push_back(p.name + " now sets the time and weather for everyone.");
        }
    } else if (word == "world") {
        set_world(*this, arg, out);
    } else if (word == "time") {
        set_time(*this, arg, out);
    } else if (word == "timespeed") {
        set_timespeed(*this, arg, out);
    } else if (word == "weather") {
        set_weather(*this, arg, out);
    } else if (word == "status") {
        status(*this, now, out);
    } else if (word == "stop" || word == "quit" || word == "exit") {
        Batch byes = stop_all(now);
        out.batch.insert(out.batch.end(), std::make_move_iterator(byes.begin()),
                         std::make_move_iterator(byes.end()));
        out.lines.emplace_back("Server stopped.");
        out.stop = true;
    } else {
        out.lines.push_back("Unknown command: " + word + " (type help)");
    }
    return out;
}

}  // namespace halvard
