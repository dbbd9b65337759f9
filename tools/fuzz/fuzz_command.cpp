// Server::command on arbitrary console lines (one per input line), on a server with three
// joined players, their states, a car and a running clock. Whatever the operator types:
//  - what goes out is one farewell per player sent away, to that player, and the player is
//    gone; a ban also bans that player's address;
//  - the stop empties the server and is the only line that stops it;
//  - the clock, the world mode, the weather and the time speed stay inside their ranges;
//  - the answer is never empty for a line that is not blank.
#include <cmath>
#include <set>
#include <string>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/utf8.hpp>

#include "fuzz_common.hpp"
#include "session/server.hpp"

namespace halvard {
namespace {

SockAddr addr(std::uint8_t host) {
    return SockAddr{IpAddr::v4_of(127, 0, 0, host), 40000, 0};
}

// Blank as the console sees it: nothing but (Unicode) white space.
bool blank(std::string_view line) {
    return utf8::trim(line).empty();
}

// Three joined players with their states, and a car of the first one's.
void join_three(Server& server, Instant now) {
    static constexpr const char* names[] = {"Ann", "Bob", "ann2"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const Batch out =
            server.on_datagram(addr(i + 1), Packet(Hello{100u + i, names[i], 3}).encode(), now);
        FUZZ_CHECK(out.size() == 1);
        const DecodeResult welcome = Packet::decode(out[0].second);
        State msg;
        msg.session = welcome.packet().get<Welcome>()->session;
        msg.seq = 1;
        msg.hour = 20;
        msg.weather = 3;
        msg.state.pos = {10.0f * i, 0, 0};
        server.on_datagram(addr(i + 1), Packet(msg).encode(), now);
        if (i == 0) {
            VehicleUpdate car;
            car.session = msg.session;
            car.seq = 1;
            car.handle = 5;
            car.state.ident = 0xCAFE;
            server.on_datagram(addr(1), Packet(car).encode(), now);
        }
    }
}

// The farewells of one command: each to a player that was there and is gone now, once.
void check_farewells(const Server& server, const CommandOutcome& out,
                     const std::set<SockAddr>& before) {
    std::set<SockAddr> told;
    for (const auto& [to, bytes] : out.batch) {
        FUZZ_CHECK(before.contains(to) && told.insert(to).second);
        const DecodeResult decoded = Packet::decode(bytes);
        FUZZ_CHECK(decoded && decoded.packet().get<Bye>());
        for (const Player& player : server.players) {
            FUZZ_CHECK(!(player.addr == to));
        }
        const ByeReason reason = decoded.packet().get<Bye>()->reason;
        FUZZ_CHECK(reason == ByeReason::Kicked || reason == ByeReason::Banned ||
                   reason == ByeReason::Stopping);
        if (reason == ByeReason::Banned) {
            FUZZ_CHECK(server.bans.contains(to.ip));
        }
    }
}

void check_world_ranges(const Server& server) {
    FUZZ_CHECK(std::isfinite(server.clock) && server.clock >= 0 && server.clock < 24 * 60);
    FUZZ_CHECK(server.settings.world.value <= WorldMode::Off);
    FUZZ_CHECK(server.settings.weather <= 999 || weather_is_off(server.settings.weather));
    FUZZ_CHECK(std::isfinite(server.settings.minute_secs) && server.settings.minute_secs >= 0 &&
               server.settings.minute_secs <= 3600);
}

void run(std::string_view text) {
    Config settings;
    settings.tunnel = false;
    settings.upnp = false;
    Instant now = Instant{} + std::chrono::hours(24);
    Server server(settings, now);
    join_three(server, now);
    server.tick(now);

    bool stopped = false;
    for (int count = 0; count < 64 && !text.empty(); ++count) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

        std::set<SockAddr> before;
        for (const Player& player : server.players) {
            before.insert(player.addr);
        }
        const std::size_t players = server.players.size();
        const std::size_t bans = server.bans.size();
        now += std::chrono::milliseconds(700);
        const CommandOutcome out = server.command(line, now);

        FUZZ_CHECK(out.lines.empty() == blank(line));
        check_farewells(server, out, before);
        FUZZ_CHECK(server.players.size() + out.batch.size() == players);
        FUZZ_CHECK(server.bans.size() >= bans || server.bans.empty());
        if (out.stop) {
            FUZZ_CHECK(server.players.empty());
        }
        check_world_ranges(server);
        // The lead is somebody who plays (the stop empties the table at once and the server
        // ends right after it, so a lead named before it may linger).
        stopped = stopped || out.stop;
        if (server.lead && !stopped) {
            FUZZ_CHECK(server.player_by_id(*server.lead));
        }
        // Time goes on between lines, as on a real console.
        server.tick(now);
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using halvard::fuzz::seed_of;
    return {
        seed_of("players\ncars\ntraffic\nstatus\nhelp\n"),
        seed_of("lead bob\nworld fixed\ntime 23:59\ntimespeed 0.5\nweather 7\nworld lead\nweather "
                "off\n"),
        seed_of("kick 1\nban an\nban ann\nunban all\nkick +2\nkick 99999999999999999999\n"),
        seed_of(
            "  WORLD   Off \ntime 7:5\ntimespeed 1e39\ntimespeed nan\nweather -1\nstop\nplayers\n"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
