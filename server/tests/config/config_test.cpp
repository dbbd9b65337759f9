// The settings setter and the parsers it shares with the console.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace halvard {
namespace {

// One row of the accepted table: a key and raw text go to Config::set, and expect makes the same
// change by hand on a second Config. The test then compares the two whole objects, so a row checks
// both the field that should change and the ones that should not.
struct Accepted {
    const char* key;
    std::string value;
    std::function<void(Config&)> expect;  // what the setter must change, and nothing else
};

// Keys match in any case, so "PORT" sets port. Each row should pick a value that differs from the
// field's default, since otherwise it shows only that the text was accepted, not that it was
// stored.
TEST(ConfigSet, AcceptedValuesChangeExactlyTheirField) {
    // Some rows pin conversions rather than plain storage. max_players is clamped, not refused: 0
    // becomes 1, while 20 and 255 become 8. A name loses its outer blanks and its non-ASCII bytes
    // but keeps inner double spaces. For minute_secs, 1e-60 is too small for a float and is
    // accepted as 0.
    const Accepted cases[] = {
        {"port", "7789", [](Config& c) { c.port = 7789; }},
        {"PORT", "+0", [](Config& c) { c.port = 0; }},
        {"port", "65535", [](Config& c) { c.port = 65535; }},
        {"Name", "  Bob's  place! ", [](Config& c) { c.name = "Bob's  place!"; }},
        {"name", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9\t", [](Config& c) { c.name = "t caf"; }},
        {"max_players", "0", [](Config& c) { c.max_players = 1; }},
        {"max_players", "20", [](Config& c) { c.max_players = 8; }},
        {"max_players", "255", [](Config& c) { c.max_players = 8; }},
        {"max_players", "3", [](Config& c) { c.max_players = 3; }},
        {"world", "server", [](Config& c) { c.world = WorldMode::Fixed; }},
        {"world", "none", [](Config& c) { c.world = WorldMode::Off; }},
        {"world", " Lead ", [](Config& c) { c.world = WorldMode::Lead; }},
        {"time", "7:5",
         [](Config& c) {
             // Neither half needs a leading zero, so "7:5" means five past seven, not ten to
             // eight.
             c.time = {7, 5};
         }},
        {"minute_secs", "0", [](Config& c) { c.minute_secs = 0.0f; }},
        {"minute_secs", "3600", [](Config& c) { c.minute_secs = 3600.0f; }},
        {"minute_secs", "+.5", [](Config& c) { c.minute_secs = 0.5f; }},
        {"minute_secs", "1.5e2", [](Config& c) { c.minute_secs = 150.0f; }},
        {"minute_secs", "1e-60", [](Config& c) { c.minute_secs = 0.0f; }},
        {"weather", "-1", [](Config& c) { c.weather = weather_off; }},
        {"weather", "OFF", [](Config& c) { c.weather = weather_off; }},
        {"weather", "999", [](Config& c) { c.weather = 999; }},
        {"weather", "+0", [](Config& c) { c.weather = 0; }},
        {"stream_radius", "50", [](Config& c) { c.stream_radius = 50; }},
        {"stream_radius", "10000", [](Config& c) { c.stream_radius = 10000; }},
        {"tunnel", "no", [](Config& c) { c.tunnel = false; }},
        {"upnp", "Off", [](Config& c) { c.upnp = false; }},
        {"tunnel_token", "  eyJh.token \t", [](Config& c) { c.tunnel_token = "eyJh.token"; }},
        {"tunnel_url", " https://a.example ",
         [](Config& c) { c.tunnel_url = "https://a.example"; }},
        {"tunnel_url", "\xC2\xA0https://b.example\xE3\x80\x80",  // Unicode white space
         [](Config& c) { c.tunnel_url = "https://b.example"; }},
        {"traffic_cars", "64", [](Config& c) { c.traffic_cars = 64; }},
        {"traffic_cars", "0", [](Config& c) { c.traffic_cars = 0; }},
        {"traffic_peds", "48", [](Config& c) { c.traffic_peds = 48; }},
        {"traffic_hz", "1", [](Config& c) { c.traffic_hz = 1; }},
        {"traffic_update_hz", "20", [](Config& c) { c.traffic_update_hz = 20; }},
        {"traffic_kbps", "1000", [](Config& c) { c.traffic_kbps = 1000; }},
        {"traffic_grace_ms", "15000", [](Config& c) { c.traffic_grace_ms = 15000; }},
        {"player_rate", "10", [](Config& c) { c.player_rate = 10; }},
        {"player_rate", "60", [](Config& c) { c.player_rate = 60; }},
        {"player_updates", "0", [](Config& c) { c.player_updates = false; }},
        {"life_events", "FALSE", [](Config& c) { c.life_events = false; }},
    };
    for (const auto& t : cases) {
        // All rows share the same assertion lines, so the trace is what names the failing one. The
        // key has to become a std::string first, because two C strings cannot be joined with +.
        SCOPED_TRACE(std::string(t.key) + " = " + t.value);
        Config got;
        // Starts from the same defaults as got, so after expect runs the two may differ only if
        // set did something else.
        Config want;
        t.expect(want);
        // nullopt means the value was taken; a refusal returns its message instead. The call also
        // does the work that the comparison below inspects.
        EXPECT_EQ(got.set(t.key, t.value), std::nullopt);
        EXPECT_TRUE(got == want);
    }
}

// One row of the refused table. It needs no expect function, because the right outcome for the
// Config is always no change.
struct Refused {
    const char* key;
    std::string value;
    // Compared as a whole, including the key in lower case and, where it is quoted, the value
    // exactly as typed.
    const char* message;
};

TEST(ConfigSet, RefusedValuesLeaveEverythingAndSayWhy) {
    // Numbers fail in two stages with different messages. Text that does not parse or does not fit
    // the field's type is "not a number"; a parsed value outside the limits gets the range. So
    // stream_radius 10001 reports "50 to 10000" but 70000 is "not a number", and player_rate
    // splits the same way between 9 and 256. For minute_secs, nan, inf and 1e60 all count as out
    // of range. Unknown keys are also echoed in lower case, and a hyphen does not stand for an
    // underscore.
    const Refused cases[] = {
        {"port", "70000", "port: not a number: 70000"},
        {"port", "-1", "port: not a number: -1"},
        {"port", " 7789", "port: not a number:  7789"},  // the command line does not trim
        {"port", "", "port: not a number: "},
        {"port", "+", "port: not a number: +"},
        {"port", "++1", "port: not a number: ++1"},
        {"port", "0x10", "port: not a number: 0x10"},
        {"Port", "99999999999999999999999", "port: not a number: 99999999999999999999999"},
        {"name", "\xE2\x98\x83\x01\x7F", "name is empty"},
        {"name", "   ", "name is empty"},
        {"max_players", "300", "max_players: not a number: 300"},
        {"max_players", "-2", "max_players: not a number: -2"},
        {"world", "Leader", "world: lead, fixed or off, not Leader"},
        {"time", "24:00", "time: HH:MM, not 24:00"},
        {"minute_secs", "two", "minute_secs: not a number: two"},
        {"minute_secs", "", "minute_secs: not a number: "},
        {"minute_secs", "+-1", "minute_secs: not a number: +-1"},
        {"minute_secs", "3600.5", "minute_secs: 0 to 3600"},
        {"minute_secs", "-1", "minute_secs: 0 to 3600"},
        {"minute_secs", "nan", "minute_secs: 0 to 3600"},
        {"minute_secs", "inf", "minute_secs: 0 to 3600"},
        {"minute_secs", "1e60", "minute_secs: 0 to 3600"},
        {"weather", "1000", "weather: a number or off, not 1000"},
        {"weather", "-2", "weather: a number or off, not -2"},
        {"stream_radius", "49", "stream_radius: 50 to 10000"},
        {"stream_radius", "10001", "stream_radius: 50 to 10000"},
        {"stream_radius", "70000", "stream_radius: not a number: 70000"},
        {"tunnel", "maybe", "tunnel: true or false, not maybe"},
        {"upnp", "", "upnp: true or false, not "},
        {"traffic_cars", "65", "traffic_cars: 0 to 64"},
        {"TRAFFIC_PEDS", "49", "traffic_peds: 0 to 48"},
        {"traffic_hz", "0", "traffic_hz: 1 to 20"},
        {"traffic_update_hz", "21", "traffic_update_hz: 1 to 20"},
        {"traffic_kbps", "3", "traffic_kbps: 4 to 1000"},
        {"traffic_grace_ms", "15001", "traffic_grace_ms: 0 to 15000"},
        {"traffic_grace_ms", "4294967296", "traffic_grace_ms: not a number: 4294967296"},
        {"traffic_cars", "x", "traffic_cars: not a number: x"},
        {"player_rate", "9", "player_rate: 10 to 60"},
        {"player_rate", "256", "player_rate: not a number: 256"},
        {"player_updates", "2", "player_updates: true or false, not 2"},
        {"life_events", "yes please", "life_events: true or false, not yes please"},
        {"Stream-Radius", "500", "unknown setting: stream-radius"},
        {"", "1", "unknown setting: "},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.key) + " = " + t.value);
        Config c;
        // Wrapping the message in an optional makes an accepted value, which returns nullopt, fail
        // here just as a wrong message does.
        EXPECT_EQ(c.set(t.key, t.value), std::optional<std::string>(t.message));
        // A refusal must not leave a half-made change, such as a field written before its range
        // was checked.
        EXPECT_TRUE(c == Config{});
    }
}

// The table above starts from defaults, so it cannot tell an untouched field from one reset to its
// default. This test stores other values first, and works only while 7790 and 0.25 are not the
// defaults.
TEST(ConfigSet, RefusalKeepsTheEarlierValueNotTheDefault) {
    Config c;
    // ASSERT stops the test if the setup fails, as the later checks would then say nothing about
    // refusals.
    ASSERT_EQ(c.set("port", "7790"), std::nullopt);
    ASSERT_EQ(c.set("minute_secs", "0.25"), std::nullopt);
    EXPECT_NE(c.set("port", "x"), std::nullopt);
    EXPECT_NE(c.set("minute_secs", "nan"), std::nullopt);
    EXPECT_EQ(c.port, 7790);
    // Exact comparison is fine because 0.25 has an exact binary form.
    EXPECT_EQ(c.minute_secs, 0.25f);
}

TEST(ConfigParsers, Bool) {
    // Case and surrounding white space are ignored, Unicode spaces included, but a leading byte
    // order mark is not white space and makes the text invalid. Only whole words count, so "y" and
    // "true!" give nullopt rather than false.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"1", true},
        {"true", true},
        {" YES ", true},
        {"On", true},
        {"0", false},
        {"false", false},
        {"no", false},
        {"\tOFF\n", false},
        {"\xC2\xA0yes\xE2\x80\x83", true},
        {"\xEF\xBB\xBFyes", std::nullopt},
        {"", std::nullopt},
        {"2", std::nullopt},
        {"y", std::nullopt},
        {"true!", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // The quotes make empty text and stray blanks visible in a failure message.
        EXPECT_EQ(config::parse_bool(text), want) << '"' << text << '"';
    }
}

TEST(ConfigParsers, Time) {
    // Blanks are allowed around each half and a plus sign before it, but there must be exactly two
    // halves, both filled. "256:00" guards against narrowing before the range check: cut to eight
    // bits, 256 would become 0 and pass as midnight.
    const std::pair<const char*, std::optional<TimeOfDay>> cases[] = {
        {"7:5", TimeOfDay{7, 5}},       {"12 : 30", TimeOfDay{12, 30}},
        {" 23:59 ", TimeOfDay{23, 59}}, {"0:00", TimeOfDay{0, 0}},
        {"+9:+07", TimeOfDay{9, 7}},    {"12:00:00", std::nullopt},
        {"24:00", std::nullopt},        {"12:60", std::nullopt},
        {":30", std::nullopt},          {"12:", std::nullopt},
        {"1230", std::nullopt},         {"-1:00", std::nullopt},
        {"256:00", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto got = config::parse_time(text);
        // Must come before the field checks: once both sides agree, testing want also proves that
        // got holds a value. Being an ASSERT, a mismatch ends the whole test and skips the
        // remaining rows.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(got->hour, want->hour);
            EXPECT_EQ(got->minute, want->minute);
        }
    }
}

TEST(ConfigParsers, Weather) {
    // Numbers run from 0 to 999, and "off" and "-1" both give weather_off. No other negative is
    // taken, and 4294967295, which is -1 seen as an unsigned 32-bit number, is refused when typed
    // out.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"off", weather_off},   {" oFF ", weather_off},
        {"-1", weather_off},    {"0", 0u},
        {"+42", 42u},           {" 999 ", 999u},
        {"1000", std::nullopt}, {"-2", std::nullopt},
        {"", std::nullopt},     {"none", std::nullopt},
        {"--1", std::nullopt},  {"4294967295", std::nullopt},
        {"3.5", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(config::parse_weather(text), want) << '"' << text << '"';
    }
    EXPECT_TRUE(weather_is_off(weather_off));
    // 999 is the highest number the parser accepts, so it must stay distinct from the off marker.
    EXPECT_FALSE(weather_is_off(999));
}

TEST(ConfigParsers, WorldMode) {
    // "server" is a second word for fixed and "none" for off. Words must match in full: "leader"
    // and "fix" are refused even though one extends a keyword and the other shortens one.
    const std::pair<const char*, std::optional<WorldMode::Value>> cases[] = {
        {"lead", WorldMode::Lead},    {" LEAD", WorldMode::Lead}, {"fixed", WorldMode::Fixed},
        {"Server", WorldMode::Fixed}, {"off", WorldMode::Off},    {"NONE ", WorldMode::Off},
        {"", std::nullopt},           {"leader", std::nullopt},   {"fix", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto got = WorldMode::parse(text);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            // The table holds the bare enum value, so the comparison goes through the parsed
            // object's value member.
            EXPECT_EQ(got->value, *want);
        }
    }
    // keyword gives one spelling per mode, and parse accepts each of them. A mode entered as
    // "server" therefore reads back as "fixed".
    EXPECT_EQ(WorldMode(WorldMode::Lead).keyword(), "lead");
    EXPECT_EQ(WorldMode(WorldMode::Fixed).keyword(), "fixed");
    EXPECT_EQ(WorldMode(WorldMode::Off).keyword(), "off");
}

}  // namespace
}  // namespace halvard
