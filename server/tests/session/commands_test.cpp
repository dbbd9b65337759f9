// The operator console, driven through `Server::command` on a server whose players joined over
// the wire, with the farewells it sends decoded as a trainer would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "session/server.hpp"
#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

SockAddr v4(std::uint8_t last, std::uint16_t port) {
    return SockAddr{IpAddr::v4_of(127, 0, 0, last), port};
}

std::optional<ByeReason> bye_reason(const std::vector<std::uint8_t>& datagram) {
    auto decoded = Packet::decode(datagram);
    if (!decoded) {
        return std::nullopt;
    }
    const Bye* bye = decoded.packet().get<Bye>();
    return bye ? std::optional<ByeReason>(bye->reason) : std::nullopt;
}

class Console : public ::testing::Test {
protected:
    struct Joined {
        std::uint32_t session = 0;
        SockAddr addr;
        std::uint16_t seq = 0;
    };

    void SetUp() override { start(Config{}); }

    void start(Config c) { server = std::make_unique<Server>(std::move(c), t0); }

    // A trainer's Hello, answered from its address once welcomed; the session from the
    // Welcome, 0 when none came back.
    Joined join(const std::string& name, const SockAddr& from, Instant at,
                std::uint8_t flags = Hello::flag_player_updates) {
        Joined j{0, from};
        const Batch out =
            server->on_datagram(from, Packet(Hello{++token, name, flags}).encode(), at);
        for (const auto& [to, bytes] : out) {
            auto decoded = Packet::decode(bytes);
            if (to == from && decoded) {
                if (const Welcome* w = decoded.packet().get<Welcome>()) {
                    j.session = w->session;
                }
            }
        }
        if (j.session != 0) {
            server->on_datagram(from, testing::welcome_answer(j.session), at);
        }
        return j;
    }

    // One State carrying the trainer's own time of day and weather.
    void report_world(Joined& j, std::uint8_t hour, std::uint8_t minute, std::uint32_t weather,
                      Instant at) {
        State s;
        s.session = j.session;
        s.seq = ++j.seq;
        s.hour = hour;
        s.minute = minute;
        s.weather = weather;
        server->on_datagram(j.addr, Packet(s).encode(), at);
    }

    Lines run(std::string_view line, Instant at) { return server->command(line, at).lines; }
    Lines run(std::string_view line) { return run(line, t0); }

    const Instant t0 = Instant{} + 10h;
    std::unique_ptr<Server> server;
    std::uint32_t token = 100;
};

TEST_F(Console, WordsAreCaseFreeWholeWordsAndTrimmedOfUnicodeSpace) {
    struct Case {
        std::string line;
        Lines want;
    };
    const Case cases[] = {
        {"PLAYERS", {"Nobody is playing."}},
        {"\xE3\x80\x80 Who\xC2\xA0", {"Nobody is playing."}},  // ideographic and no-break space
        {"list whatever comes after", {"Nobody is playing."}},
        {"Vehicles", {"No cars."}},
        {"cars\tx", {"No cars."}},
        {"playersx", {"Unknown command: playersx (type help)"}},
        {"  HeLpMe now", {"Unknown command: helpme (type help)"}},
        {"\xC3\x89TAT", {"Unknown command: \xC3\x89tat (type help)"}},
        {"kick\xE2\x80\x83", {"say which player: a number from `players`, or a name"}},
        {"", {}},
        {" \t\xE2\x80\xA8 ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandOutcome out = server->command(c.line, t0);
        EXPECT_EQ(out.lines, c.want);
        EXPECT_TRUE(out.batch.empty());
        EXPECT_FALSE(out.stop);
    }
}

TEST_F(Console, HelpIsNineteenLinesWithTheCommandColumnAligned) {
    const Lines help = run("?");
    ASSERT_EQ(help.size(), 19u);
    EXPECT_EQ(run("HELP"), help);
    EXPECT_EQ(help[0], "players              who is on, with their number");
    EXPECT_EQ(help[8], "world lead|fixed|off who sets the time and weather");
    EXPECT_EQ(help[14], "<who> is the player's number from `players` or the start of their name.");
    EXPECT_EQ(help[18],
              "(turn UPnP off with upnp = false under [network] to forward the port yourself).");
    const char* commands[] = {"players",
                              "cars",
                              "traffic",
                              "kick <who>",
                              "ban <who>",
                              "bans",
                              "unban <n>|all",
                              "lead <who>",
                              "world lead|fixed|off",
                              "time HH:MM",
                              "timespeed <secs>",
                              "weather <n>|off",
                              "status",
                              "stop"};
    for (std::size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(help[i]);
        ASSERT_GT(help[i].size(), 21u);
        EXPECT_EQ(help[i].substr(0, 20).find_last_not_of(' ') + 1, std::string(commands[i]).size());
        EXPECT_EQ(help[i].rfind(commands[i], 0), 0u);
        EXPECT_NE(help[i][21], ' ');
        EXPECT_TRUE(help[i][20] == ' ' || i == 8);
    }
}

TEST_F(Console, PlayerListAlignsColumnsAndMarksTheLeadInLeadModeOnly) {
    const Joined alice = join("Alice", v4(1, 40001), t0);
    const Joined b = join("Bartholomew-Longname", v4(2, 5), t0 + 30s);
    const SockAddr v6{IpAddr::v6_loopback(), 61000};
    const Joined c = join("cy", v6, t0 + 61s);
    ASSERT_NE(alice.session, 0u);
    ASSERT_NE(b.session, 0u);
    ASSERT_NE(c.session, 0u);
    server->players[2].driving = 17;

    const Instant now = t0 + 3min + 5s;
    EXPECT_EQ(run("players", now),
              (Lines{" 1. Alice        127.0.0.1:40001              on 3 min  (lead)",
                     " 2. Bartholomew- 127.0.0.2:5                  on 2 min",
                     " 3. cy           [::1]:61000                  on 2 min, driving car 17"}));

    EXPECT_EQ(run("lead 3", now), Lines{"cy now sets the time and weather for everyone."});
    EXPECT_EQ(run("who", now)[2],
              " 3. cy           [::1]:61000                  on 2 min, driving car 17  (lead)");
    EXPECT_EQ(run("who", now)[0], " 1. Alice        127.0.0.1:40001              on 3 min");

    // The named lead leaves: the oldest player leads again.
    run("kick cy", now);
    EXPECT_EQ(server->lead, std::nullopt);
    EXPECT_EQ(run("list", now)[0],
              " 1. Alice        127.0.0.1:40001              on 3 min  (lead)");

    run("world off", now);
    EXPECT_EQ(run("list", now)[0], " 1. Alice        127.0.0.1:40001              on 3 min");
}

TEST_F(Console, VehicleListNamesPlayersUnknownIdsAndNobody) {
    const Joined alice = join("Alice", v4(1, 40001), t0);
    ASSERT_NE(alice.session, 0u);
    const std::uint16_t alice_id = server->players[0].id;

    Vehicle v;
    v.id = 7;
    v.owner = 0;
    v.controller = alice_id;
    v.driver = 99;
    v.state.ident = 0xABCDEF;
    v.state.pos = {2.5f, -0.4f, 1234.6f};
    server->vehicles.push_back(v);
    v.id = 40000;
    v.owner = alice_id;
    v.controller = 0;
    v.driver = alice_id;
    v.state.ident = 0;
    v.state.pos = {-99999.5f, 3.5f, 0.0f};
    server->vehicles.push_back(v);

    EXPECT_EQ(run("cars"),
              (Lines{"car     7: model 0xabcdef at (2, -0, 1235), simulated by Alice, driver #99, "
                     "registered by nobody",
                     "car 40000: model 0x0 at (-100000, 4, 0), simulated by nobody, driver Alice, "
                     "registered by Alice"}));
}

TEST_F(Console, WhoArgumentFailuresChangeNothing) {
    ASSERT_NE(join("Alice", v4(1, 1), t0).session, 0u);
    ASSERT_NE(join("anna", v4(2, 2), t0).session, 0u);
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"kick", "say which player: a number from `players`, or a name"},
        {"ban   ", "say which player: a number from `players`, or a name"},
        {"kick 0", "no player 0"},
        {"ban 3", "no player 3"},
        {"kick zed", "nobody called zed"},
        {"kick A", "more than one player matches A: use their number"},
        {"lead A", "more than one player matches A: use their number"},
        {"lead Alicia", "nobody called Alicia"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandOutcome out = server->command(c.line, t0);
        EXPECT_EQ(out.lines, Lines{c.message});
        EXPECT_TRUE(out.batch.empty());
        EXPECT_EQ(server->players.size(), 2u);
        EXPECT_TRUE(server->bans.empty());
    }
    EXPECT_EQ(server->lead, std::nullopt);
}

TEST_F(Console, KickSaysByeAndTheTrainerMayRejoinAtOnce) {
    const Joined alice = join("Alice", v4(1, 1), t0);
    const Joined bob = join("Bob", v4(2, 2), t0);
    ASSERT_NE(bob.session, 0u);
    server->log_lines.clear();

    const CommandOutcome out = server->command("KICK +2", t0 + 1s);
    EXPECT_EQ(out.lines, Lines{"Kicked Bob."});
    ASSERT_EQ(out.batch.size(), 1u);
    EXPECT_EQ(out.batch[0].first, bob.addr);
    EXPECT_EQ(bye_reason(out.batch[0].second), ByeReason::Kicked);
    ASSERT_EQ(server->players.size(), 1u);
    EXPECT_EQ(server->players[0].name, "Alice");
    EXPECT_EQ(server->log_lines, Lines{"Bob left (kicked). 1 playing."});
    EXPECT_TRUE(server->bans.empty());

    EXPECT_NE(join("Bob", bob.addr, t0 + 1s).session, 0u);
    EXPECT_EQ(server->players.size(), 2u);
    EXPECT_EQ(alice.addr, server->players[0].addr);
}

TEST_F(Console, BanBlocksTheAddressOnAnyPortUntilUnban) {
    const SockAddr v6{IpAddr::v6_loopback(), 7000};
    const Joined bob = join("Bob", v4(2, 2), t0);
    const Joined cat = join("Cat", v6, t0);
    ASSERT_NE(cat.session, 0u);

    const CommandOutcome out = server->command("ban bo", t0);
    EXPECT_EQ(out.lines, Lines{"Banned Bob."});
    ASSERT_EQ(out.batch.size(), 1u);
    EXPECT_EQ(out.batch[0].first, bob.addr);
    EXPECT_EQ(bye_reason(out.batch[0].second), ByeReason::Banned);
    EXPECT_EQ(server->command("ban cat", t0).lines, Lines{"Banned Cat."});
    EXPECT_EQ(server->bans.size(), 2u);
    EXPECT_TRUE(server->bans.contains(IpAddr::v6_loopback()));
    EXPECT_TRUE(server->players.empty());

    EXPECT_EQ(join("Bob", v4(2, 9999), t0 + 1s).session, 0u);
    EXPECT_TRUE(server->players.empty());

    EXPECT_EQ(run("unban"), Lines{"Cleared 2 ban(s)."});
    EXPECT_EQ(run("Unban all of them"), Lines{"Cleared 0 ban(s)."});
    EXPECT_NE(join("Bob", v4(2, 9999), t0 + 2s).session, 0u);
}

TEST_F(Console, BansAreListedWithANumberAndLiftedOneByOne) {
    const SockAddr v6{IpAddr::v6_loopback(), 7000};
    ASSERT_NE(join("Bob", v4(2, 2), t0).session, 0u);
    ASSERT_NE(join("Cat", v6, t0).session, 0u);
    EXPECT_EQ(run("bans"), Lines{"No bans."});
    const CommandOutcome banned = server->command("ban bob", t0);
    EXPECT_TRUE(banned.bans_changed);
    EXPECT_FALSE(server->command("kick cat", t0).bans_changed);
    ASSERT_NE(join("Cat", v6, t0).session, 0u);
    ASSERT_TRUE(server->command("ban cat", t0).bans_changed);
    ASSERT_EQ(server->ban_list.size(), 2u);
    EXPECT_EQ(server->ban_list[0], (Ban{v4(2, 2).ip, false, std::nullopt, "Bob", ""}));
    // The loop stamps each new ban; a tunnel friend's ban refuses its stand-in alone.
    server->ban_list[0].when = "2027-01-03 09:58:01";
    server->ban_list[1].when = "2027-01-03 09:59:00";
    server->ban_list.push_back(Ban{IpAddr::v4_of(198, 51, 100, 7), true,
                                   IpAddr::v4_of(127, 0, 2, 3), "Dee", "2027-01-03 10:00:00"});
    server->ban_list.push_back(
        Ban{IpAddr::v4_of(203, 0, 113, 9), true, std::nullopt, "Eve", "2027-01-03 10:01:00"});
    server->refresh_bans();
    EXPECT_EQ(server->bans, (std::unordered_set<IpAddr, IpAddrHash>{
                                v4(2, 2).ip, IpAddr::v6_loopback(), IpAddr::v4_of(127, 0, 2, 3)}));
    EXPECT_EQ(
        run("BANS"),
        (Lines{" 1. 127.0.0.2                    Bob          since 2027-01-03 09:58:01 UTC",
               " 2. ::1                          Cat          since 2027-01-03 09:59:00 UTC",
               " 3. tunnel friend (127.0.2.3)    Dee          since 2027-01-03 10:00:00 UTC",
               " 4. tunnel friend                Eve          since 2027-01-03 10:01:00 UTC"}));

    for (const char* wrong : {"unban 0", "unban 5", "unban +1", "unban one", "unban 1x"}) {
        SCOPED_TRACE(wrong);
        const CommandOutcome out = server->command(wrong, t0);
        EXPECT_EQ(out.lines, Lines{"unban <n> with a number from `bans`, or unban all"});
        EXPECT_FALSE(out.bans_changed);
        EXPECT_EQ(server->ban_list.size(), 4u);
    }
    const CommandOutcome lifted = server->command("unban 1", t0);
    EXPECT_EQ(lifted.lines, Lines{"Unbanned Bob."});
    EXPECT_TRUE(lifted.bans_changed);
    EXPECT_NE(join("Bob", v4(2, 3), t0 + 1s).session, 0u);
    EXPECT_EQ(join("Cat", v6, t0 + 1s).session, 0u);
    EXPECT_EQ(run("unban 2"), Lines{"Unbanned Dee."});
    EXPECT_FALSE(server->bans.contains(IpAddr::v4_of(127, 0, 2, 3)));
    EXPECT_EQ(run("unban ALL"), Lines{"Cleared 2 ban(s)."});
    EXPECT_TRUE(server->bans.empty());
}

TEST_F(Console, WorldCommandsSetModeClockAndWeather) {
    Joined lead = join("Lea", v4(1, 1), t0);
    ASSERT_NE(lead.session, 0u);
    EXPECT_EQ(run("world sideways"), Lines{"world lead, world fixed or world off"});
    EXPECT_EQ(server->settings.world, WorldMode::Lead);

    // Switching to fixed carries on from the lead's time and takes its weather.
    report_world(lead, 21, 30, 3, t0);
    EXPECT_EQ(run("world FIXED"), Lines{"World: fixed: 21:30, 1 game minute every 2s, weather 3"});
    EXPECT_EQ(server->clock, 21 * 60 + 30);
    EXPECT_EQ(server->settings.weather, 3u);

    EXPECT_EQ(run("time 7:5"), Lines{"World: fixed: 07:05, 1 game minute every 2s, weather 3"});
    EXPECT_EQ(run("time 24:00"), Lines{"time HH:MM, as time 21:30"});
    EXPECT_EQ(run("time"), Lines{"time HH:MM, as time 21:30"});
    EXPECT_EQ(server->clock, 7 * 60 + 5);

    EXPECT_EQ(run("weather off"),
              Lines{"World: fixed: 07:05, 1 game minute every 2s, weather left alone"});
    EXPECT_EQ(run("weather 1000"), Lines{"weather <number> or weather off"});
    EXPECT_EQ(server->settings.weather, weather_off);

    EXPECT_EQ(run("world off"), Lines{"World: off (each player keeps their own time and weather)"});
    // The lead's clock only counts when leaving lead mode.
    EXPECT_EQ(run("world fixed"),
              Lines{"World: fixed: 07:05, 1 game minute every 2s, weather left alone"});

    EXPECT_EQ(run("lead lea"), Lines{"Lea now sets the time and weather for everyone."});
    EXPECT_EQ(server->settings.world, WorldMode::Lead);
    EXPECT_EQ(run("world lead"), Lines{"World: lead: Lea sets it, now 21:30, weather 3"});

    // A weather set in fixed mode is kept when the lead's time is taken over.
    server->settings.weather = 8;
    report_world(lead, 6, 40, 0x80000000u, t0 + 1s);
    EXPECT_EQ(run("world fixed"), Lines{"World: fixed: 06:40, 1 game minute every 2s, weather 8"});
}

TEST_F(Console, WorldFixedWithoutAReportKeepsTheClockAndNoWeather) {
    Joined lead = join("Lea", v4(1, 1), t0);
    EXPECT_EQ(run("world fixed"),
              Lines{"World: fixed: 12:00, 1 game minute every 2s, weather left alone"});
    run("world lead");
    // A report without a weather leaves the weather alone.
    report_world(lead, 9, 15, 0xFFFFFFF0u, t0);
    EXPECT_EQ(run("world fixed"),
              Lines{"World: fixed: 09:15, 1 game minute every 2s, weather left alone"});
    EXPECT_EQ(server->settings.weather, weather_off);
}

TEST_F(Console, WeatherTakesTheLeadsTimeBeforeSwitchingToFixed) {
    Joined lead = join("Lea", v4(1, 1), t0);
    report_world(lead, 6, 40, 2, t0);
    EXPECT_EQ(run("weather +12"), Lines{"World: fixed: 06:40, 1 game minute every 2s, weather 12"});
    EXPECT_EQ(server->settings.world, WorldMode::Fixed);
}

TEST_F(Console, TimespeedAcceptsZeroTo3600AndKeepsTheMode) {
    struct Case {
        const char* line;
        const char* want;
        float minute_secs;
    };
    const Case cases[] = {
        {"timespeed 0", "World: lead (nobody playing yet)", 0.0f},
        {"timespeed 3600", "World: lead (nobody playing yet)", 3600.0f},
        {"timespeed 0.5", "World: lead (nobody playing yet)", 0.5f},
        {"timespeed 3600.5", "timespeed <seconds per game minute>, 0 stops the clock", 2.0f},
        {"timespeed -1", "timespeed <seconds per game minute>, 0 stops the clock", 2.0f},
        {"timespeed nan", "timespeed <seconds per game minute>, 0 stops the clock", 2.0f},
        {"timespeed fast", "timespeed <seconds per game minute>, 0 stops the clock", 2.0f},
        {"timespeed", "timespeed <seconds per game minute>, 0 stops the clock", 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start(Config{});
        EXPECT_EQ(run(c.line), Lines{c.want});
        EXPECT_EQ(server->settings.minute_secs, c.minute_secs);
        EXPECT_EQ(server->settings.world, WorldMode::Lead);
    }
    start(Config{});
    run("time 21:30");
    EXPECT_EQ(run("timespeed 0"), Lines{"World: fixed: 21:30, clock stopped, weather left alone"});
    EXPECT_EQ(run("timespeed 0.5"),
              Lines{"World: fixed: 21:30, 1 game minute every 0.5s, weather left alone"});
    EXPECT_EQ(run("timespeed 0.0001"),
              Lines{"World: fixed: 21:30, 1 game minute every 0.0001s, weather left alone"});
}

TEST_F(Console, StatusShowsServerWorldMovementAndInternet) {
    Config c;
    c.name = "Garage";
    c.port = 7790;
    c.max_players = 4;
    c.stream_radius = 800;
    c.player_rate = 45;
    start(c);
    server->tunnel.set(TunnelStatus::running("https://abc.trycloudflare.com"));
    ASSERT_NE(join("Alice", v4(1, 1), t0).session, 0u);
    ASSERT_NE(join("Bob", v4(2, 2), t0, 0).session, 0u);
    server->vehicles.push_back(Vehicle{});

    EXPECT_EQ(
        run("STATUS", t0 + 125s),
        (Lines{"Garage: 2/4 players, 1 cars, up 2 min, port 7790, co-op v2, stream radius 800 m",
               "World: lead (nobody playing yet)",
               "Players' movement: 45 states a second, passed on at once to 1 of 2 players "
               "(older builds get them in the snapshots)",
               "Internet: Friends join at https://abc.trycloudflare.com (public IP hidden)"}));

    server->settings.tunnel = false;
    server->settings.player_updates = false;
    const Lines off = run("status", t0 + 125s);
    ASSERT_EQ(off.size(), 4u);
    EXPECT_EQ(off[2],
              "Players' movement: 20 states a second, in the snapshots (player_updates = false)");
    EXPECT_EQ(
        off[3],
        "Internet: Automatic router setup is off (upnp = false in halvard-server.ini): forward "
        "UDP port 7790 on your router to this PC for friends outside your home network.");
    server->upnp.set(UpnpStatus::failed("the router answered too slowly"));
    EXPECT_EQ(run("status")[3],
              "Internet: Your router would not open UDP port 7790 (the router answered too "
              "slowly): forward it by hand, or pick another port in halvard-server.ini.");
}

TEST_F(Console, StopSaysByeToEveryoneAndAsksToStop) {
    for (const char* word : {"stop", "QUIT", "exit now"}) {
        SCOPED_TRACE(word);
        start(Config{});
        const Joined a = join("Alice", v4(1, 1), t0);
        const Joined b = join("Bob", v4(2, 2), t0);
        ASSERT_NE(b.session, 0u);
        const CommandOutcome out = server->command(word, t0);
        EXPECT_TRUE(out.stop);
        EXPECT_EQ(out.lines, Lines{"Server stopped."});
        ASSERT_EQ(out.batch.size(), 2u);
        EXPECT_EQ(out.batch[0].first, a.addr);
        EXPECT_EQ(out.batch[1].first, b.addr);
        for (const auto& [to, bytes] : out.batch) {
            EXPECT_EQ(bye_reason(bytes), ByeReason::Stopping);
        }
        EXPECT_TRUE(server->players.empty());
    }
}

TEST_F(Console, TrafficOnAnEmptyServerSaysNobodyShares) {
    const CommandOutcome out = server->command("Traffic", t0);
    EXPECT_EQ(out.lines, Lines{"Nobody shares traffic."});
    EXPECT_TRUE(out.batch.empty());
}

}  // namespace
}  // namespace halvard
