// Reading halvard-bot's arguments and turning a play command into a swarm plan.
#include "sim_cli.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <system_error>

namespace halvard::sim {

namespace {

// For an unsigned type from_chars takes no sign and skips no spaces, and the check against end
// refuses anything left over. So "12x", "-1", "+5" and " 7" all give nullopt, as does a value too
// large for unsigned.
std::optional<unsigned> to_unsigned(const std::string& s) {
    unsigned v = 0;
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || ec != std::errc{} || p != end) {
        return std::nullopt;
    }
    return v;
}

// from_chars also reads "inf" and "nan", so the isfinite test matters: a NaN compares false with
// both bounds and would pass the range check in Reader::number. Exponents are accepted, so "1e3"
// is 1000.
std::optional<double> to_number(const std::string& s) {
    double v = 0;
    const char* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || ec != std::errc{} || p != end || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// A cursor over the arguments plus the error that ends the parse. Its methods record a problem in
// `error` instead of throwing, so the parse loops test it before each argument and return it
// before they use any values. `args` is a reference and must outlive the reader.
struct Reader {
    const std::vector<std::string>& args;
    std::size_t i = 0;
    std::optional<UsageError> error;

    bool more() const { return i < args.size(); }
    // Does no bounds check: call it only after more() has returned true.
    const std::string& next() { return args[i++]; }

    // Takes the next argument whatever it looks like, so "--name --verbose" makes "--verbose" the
    // name and does not switch on verbose output.
    std::optional<std::string> value(const std::string& option, const char* label) {
        if (!more()) {
            error = UsageError{option + " needs " + label};
            return std::nullopt;
        }
        return next();
    }
    // Both bounds are inclusive. On a missing, malformed or out-of-range number `out` keeps the
    // value it had and only `error` changes.
    void count(const std::string& option, unsigned& out, unsigned lo, unsigned hi) {
        const auto text = value(option, "a number");
        if (!text) {
            return;
        }
        const auto v = to_unsigned(*text);
        if (!v || *v < lo || *v > hi) {
            error = UsageError{option + ": " + std::to_string(lo) + " to " + std::to_string(hi) +
                               ", not " + *text};
            return;
        }
        out = *v;
    }
    void number(const std::string& option, double& out, double lo, double hi) {
        const auto text = value(option, "a number");
        if (!text) {
            return;
        }
        const auto v = to_number(*text);
        if (!v || *v < lo || *v > hi) {
            char range[64];
            std::snprintf(range, sizeof range, "%g to %g", lo, hi);
            error = UsageError{option + ": " + range + ", not " + *text};
            return;
        }
        out = *v;
    }
    // A refused address comes back as nullopt with `error` set, so a caller may store the result
    // first and leave the error to its loop.
    std::optional<Target> target(const std::string& text) {
        auto t = parse_target(text);
        if (!t) {
            error = UsageError{"not a server address: " + text +
                               " (HOST:PORT, [IPv6]:PORT or ws://127.0.0.1:PORT)"};
        }
        return t;
    }
};

// Options may come in any order and a repeated one overwrites the earlier value. Checks that
// compare two options therefore wait until the loop has ended.
Command parse_play(Reader& r) {
    PlayOptions o;
    std::optional<Target> target;
    while (r.more() && !r.error) {
        const std::string arg = r.next();
        if (arg == "--players") {
            r.count(arg, o.players, 1, max_bots);
        } else if (arg == "--seconds") {
            r.number(arg, o.seconds, 0.1, 86400);
        } else if (arg == "--rate") {
            // count() writes a plain unsigned, while o.rate is optional so that "not given" stays
            // distinct from a number. After a failure the 0 stored here goes nowhere, because
            // r.error makes the function return before `o` is used.
            unsigned rate = 0;
            r.count(arg, rate, 1, 120);
            o.rate = rate;
        } else if (arg == "--name") {
            if (auto v = r.value(arg, "a name")) {
                // The limit is on the prefix alone; swarm_plan appends the player's number, up to
                // two digits with max_bots at 64.
                if (v->empty() || v->size() > 24) {
                    r.error = UsageError{"--name: 1 to 24 characters"};
                }
                o.name = *v;
            }
        } else if (arg == "--bridge") {
            if (auto v = r.value(arg, "ws://127.0.0.1:PORT")) {
                o.bridge = r.target(*v);
                // When target() refused the text, o.bridge is empty and this test is skipped,
                // which keeps the address error from being overwritten.
                if (o.bridge && o.bridge->via != Target::Via::Ws) {
                    r.error = UsageError{"--bridge: a ws:// address, not " + *v};
                }
            }
        } else if (arg == "--bridge-players") {
            r.count(arg, o.bridge_players, 0, max_bots);
        } else if (arg == "--drivers") {
            r.count(arg, o.drivers, 0, max_bots);
        } else if (arg == "--passengers") {
            r.count(arg, o.passengers, 0, max_bots);
        } else if (arg == "--take-overs") {
            r.count(arg, o.take_overs, 0, max_bots);
        } else if (arg == "--traffic-cars") {
            r.count(arg, o.traffic_cars, 0, 255);
        } else if (arg == "--traffic-peds") {
            r.count(arg, o.traffic_peds, 0, 255);
        } else if (arg == "--no-traffic") {
            o.traffic = false;
        } else if (arg == "--no-events") {
            o.events = false;
        } else if (arg == "--spread") {
            double v = 0;
            r.number(arg, v, 0, 5000);
            o.spread = static_cast<float>(v);
        } else if (arg == "--speed") {
            double v = 0;
            r.number(arg, v, 0, 300);
            o.speed = static_cast<float>(v);
        } else if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
        } else if (!arg.empty() && arg.front() != '-' && !target) {
            // The first argument without a leading dash is the server. Once it is set, another
            // such argument falls through to the unknown-option error, and so does an empty
            // argument, whose front() must not be read.
            target = r.target(arg);
        } else {
            r.error = UsageError{"Unknown option: " + arg};
        }
    }
    // Tested before the missing-target check, since a refused address leaves `target` empty too
    // and its own message says more.
    if (r.error) {
        return *r.error;
    }
    if (!target) {
        return UsageError{"play needs the server's address"};
    }
    o.target = *target;
    // Compared with the final player count: "--bridge-players 5" fails against the default 4
    // players, but passes with "--players 8" before or after it.
    if (o.bridge_players > o.players) {
        return UsageError{"--bridge-players: at most the " + std::to_string(o.players) +
                          " players"};
    }
    // Players on the bridge need a WebSocket address, which may come from --bridge or be the play
    // target itself.
    if (o.bridge_players > 0 && !o.bridge && o.target.via != Target::Via::Ws) {
        return UsageError{"--bridge-players needs --bridge ws://127.0.0.1:PORT"};
    }
    return o;
}

Command parse_probe(Reader& r) {
    ProbeOptions o;
    std::optional<Target> target;
    while (r.more() && !r.error) {
        const std::string arg = r.next();
        if (arg == "--tries") {
            unsigned tries = 0;
            r.count(arg, tries, 1, 60);
            // The range 1 to 60 makes the cast to int exact; a 0 left by a failed count() is
            // dropped with `o` at the error return below.
            o.tries = static_cast<int>(tries);
        } else if (!arg.empty() && arg.front() != '-' && !target) {
            target = r.target(arg);
        } else {
            r.error = UsageError{"Unknown option: " + arg};
        }
    }
    if (r.error) {
        return *r.error;
    }
    if (!target) {
        return UsageError{"probe needs the server's address"};
    }
    o.target = *target;
    return o;
}

}  // namespace

// The first argument picks the command, and the reader then stands on the second one, where
// parse_play or parse_probe takes over. Every failure comes back as a UsageError value.
Command parse_command_line(const std::vector<std::string>& args) {
    Reader r{args, 0, std::nullopt};
    if (!r.more()) {
        return UsageError{"say play or probe"};
    }
    const std::string word = r.next();
    if (word == "--help" || word == "-h" || word == "help" || word == "/?") {
        return HelpRequest{};
    }
    // Runs before either parser, so a help flag wins over bad options and even over an unknown
    // command. It looks at values as well: "play --name -h" asks for help.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            return HelpRequest{};
        }
    }
    if (word == "play") {
        return parse_play(r);
    }
    if (word == "probe") {
        return parse_probe(r);
    }
    return UsageError{"Unknown command: " + word + " (play or probe)"};
}

// The defaults in parentheses and the port 7788 are plain text here. Change them together with
// PlayOptions, ProbeOptions and default_port.
std::string help_text() {
    return "halvard-bot: simulated trainers for a Halvard co-op server\n"
           "\n"
           "  halvard-bot play TARGET [options]     players for a while, then a summary\n"
           "  halvard-bot probe TARGET [--tries N]  join once, show the answer, leave\n"
           "\n"
           "TARGET is HOST:PORT over UDP (an IPv6 address as [ADDR]:PORT; the port is 7788 when\n"
           "left out), or ws://127.0.0.1:PORT for the server's local WebSocket bridge.\n"
           "\n"
           "play:\n"
           "  --players N          simulated players, each with its own socket (4)\n"
           "  --seconds S          how long they play (10)\n"
           "  --rate R             States a second per player (what the server asks)\n"
           "  --name PREFIX        names PREFIX1, PREFIX2, ... (bot)\n"
           "  --bridge ws://127.0.0.1:PORT  the WebSocket bridge for --bridge-players\n"
           "  --bridge-players N   the last N players join through the bridge (0)\n"
           "  --drivers N          the first N players drive a car each (1)\n"
           "  --passengers N       the next N players ride along in those cars (1)\n"
           "  --take-overs N       the last N players take over a traffic car they follow (1)\n"
           "  --traffic-cars N     cars a traffic owner simulates (12)\n"
           "  --traffic-peds N     people a traffic owner simulates (8)\n"
           "  --no-traffic         share no traffic\n"
           "  --no-events          send no life events\n"
           "  --spread M           radius of the circle the players move on, metres (20)\n"
           "  --speed V            their speed, metres a second (8)\n"
           "  --verbose            every message received, one line each\n"
           "\n"
           "probe:\n"
           "  --tries N            Hellos before giving up, one a second (5)\n"
           "\n"
           "Exit code: 0 when every player (or the probe) got a Welcome, 1 otherwise, 2 for a bad\n"
           "command line.\n";
}

// Roles follow from a player's index: drivers and then passengers from the front, take-overs and
// bridge players from the back. The two ends may overlap in a small swarm. With the defaults,
// player 0 drives, 1 rides with 0, 2 has no special role and 3 takes over a car.
SwarmPlan swarm_plan(const PlayOptions& o) {
    SwarmPlan plan;
    plan.verbose = o.verbose;
    for (unsigned i = 0; i < o.players; ++i) {
        Member m;
        m.plan.name = o.name + std::to_string(i + 1);
        m.plan.path.radius = o.spread;
        m.plan.path.speed = o.speed;
        // Spaces the players evenly round the circle: four of them start at 0, a quarter, a half
        // and three quarters of a turn. With no players the loop body, and so the division, is not
        // reached.
        m.plan.path.phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                            static_cast<float>(o.players);
        m.plan.rate = o.rate;
        m.plan.drive = i < o.drivers;
        // Requiring a driver leaves nobody riding when there are no cars, and keeps the modulo
        // below from dividing by zero.
        if (!m.plan.drive && o.drivers > 0 && i < o.drivers + o.passengers) {
            m.plan.ride = true;
            // Passengers are dealt out to the drivers in turn: with 2 drivers and 3 passengers,
            // players 2, 3 and 4 ride with 0, 1 and 0. The result is below o.drivers, so the
            // driver comes earlier in the plan than the passenger.
            m.ride_with = (i - o.drivers) % o.drivers;
        }
        m.plan.event_every = o.events ? Duration(seconds(2)) : Duration{};
        m.plan.traffic.share = o.traffic;
        m.plan.traffic.cars = static_cast<std::uint16_t>(o.traffic_cars);
        m.plan.traffic.peds = static_cast<std::uint16_t>(o.traffic_peds);
        // Written as a sum because o.players - o.take_overs would wrap round when more take-overs
        // than players are asked for. With 4 players and 1 take-over only index 3 qualifies.
        m.plan.traffic.take_over = i + o.take_overs >= o.players;
        // The same sum picks the last bridge_players; a count of 0 picks nobody. Without a
        // separate bridge everyone uses o.target.
        const bool bridged = o.bridge && i + o.bridge_players >= o.players;
        m.target = bridged ? *o.bridge : o.target;
        plan.members.push_back(std::move(m));
    }
    return plan;
}

}  // namespace halvard::sim
