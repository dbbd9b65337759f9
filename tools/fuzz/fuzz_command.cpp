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

// Three players joined and playing, the first with a car.
void join_three(Server& s, Instant now) {
    static constexpr const char* names[] = {"Ann", "Bob", "ann2"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const Batch out =
            s.on_datagram(addr(i + 1), Packet(Hello{100u + i, names[i], 3}).encode(), now);
        FUZZ_CHECK(out.size() == 1);
        const DecodeResult w = Packet::decode(out[0].second);
        State st;
        st.session = w.packet().get<Welcome>()->session;
        st.seq = 1;
        st.hour = 20;
        st.weather = 3;
        st.state.pos = {10.0f * i, 0, 0};
        s.on_datagram(addr(i + 1), Packet(st).encode(), now);
        if (i == 0) {
            VehicleUpdate v;
            v.session = st.session;
            v.seq = 1;
            v.handle = 5;
            v.state.ident = 0xCAFE;
            s.on_datagram(addr(1), Packet(v).encode(), now);
        }
    }
}

void run(std::string_view text) {
    Config c;
    c.tunnel = false;
    c.upnp = false;
    Instant now = Instant{} + std::chrono::hours(24);
    Server s(c, now);
    join_three(s, now);
    s.tick(now);

    bool stopped = false;
    for (int n = 0; n < 64 && !text.empty(); ++n) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        std::set<SockAddr> before;
        for (const Player& p : s.players) {
            before.insert(p.addr);
        }
        const std::size_t players = s.players.size();
        const std::size_t bans = s.bans.size();
        now += std::chrono::milliseconds(700);
        const CommandOutcome out = s.command(line, now);

        FUZZ_CHECK(out.lines.empty() == blank(line));
        std::set<SockAddr> told;
        for (const auto& [to, bytes] : out.batch) {
            FUZZ_CHECK(before.contains(to) && told.insert(to).second);
            const DecodeResult d = Packet::decode(bytes);
            FUZZ_CHECK(d && d.packet().get<Bye>());
            for (const Player& p : s.players) {
                FUZZ_CHECK(!(p.addr == to));
            }
            const ByeReason r = d.packet().get<Bye>()->reason;
            FUZZ_CHECK(r == ByeReason::Kicked || r == ByeReason::Banned ||
                       r == ByeReason::Stopping);
            if (r == ByeReason::Banned) {
                FUZZ_CHECK(s.bans.contains(to.ip));
            }
        }
        FUZZ_CHECK(s.players.size() + out.batch.size() == players);
        FUZZ_CHECK(s.bans.size() >= bans || s.bans.empty());
        if (out.stop) {
            FUZZ_CHECK(s.players.empty());
        }

        FUZZ_CHECK(std::isfinite(s.clock) && s.clock >= 0 && s.clock < 24 * 60);
        FUZZ_CHECK(s.settings.world.value <= WorldMode::Off);
        FUZZ_CHECK(s.settings.weather <= 999 || weather_is_off(s.settings.weather));
        FUZZ_CHECK(std::isfinite(s.settings.minute_secs) && s.settings.minute_secs >= 0 &&
                   s.settings.minute_secs <= 3600);
        // The lead is somebody who plays (the stop empties the table at once and the server
        // ends right after it, so a lead named before it may linger).
        stopped = stopped || out.stop;
        if (s.lead && !stopped) {
            FUZZ_CHECK(s.player_by_id(*s.lead));
        }
        // Time goes on between lines, as on a real console.
        s.tick(now);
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
