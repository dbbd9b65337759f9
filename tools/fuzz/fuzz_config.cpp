// The settings text: Config::apply_ini on arbitrary files and Config::set on arbitrary keys and
// values (what the command line and the console pass on). Whatever the text, every field stays
// inside the range the server relies on, a refused value leaves the settings exactly as they
// were, a value that was taken once is taken again to the same settings, and the warnings name
// refused lines in order.
#include <charconv>
#include <cmath>
#include <string>

#include "config/config.hpp"
#include "fuzz_common.hpp"

namespace halvard {
namespace {

// Seeds name these entries by position (5 is minute_secs, 18 is player_rate), so a new key belongs
// at the end; inserted earlier, it would make those seeds set something else.
constexpr std::string_view keys[] = {
    "name",
    "port",
    "max_players",
    "world",
    "time",
    "minute_secs",
    "weather",
    "stream_radius",
    "tunnel",
    "tunnel_token",
    "tunnel_url",
    "upnp",
    "traffic_cars",
    "traffic_peds",
    "traffic_hz",
    "traffic_update_hz",
    "traffic_kbps",
    "traffic_grace_ms",
    "player_rate",
    "player_updates",
    "life_events",
    "MAX_PLAYERS",
    "Weather",
    "bogus",
    "",
};

void check_ranges(const Config& c) {
    // Must come first: front() and back() below are undefined on an empty string, and a failed
    // check aborts before reaching them.
    FUZZ_CHECK(!c.name.empty());
    for (const char ch : c.name) {
        // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned
        // (above 0x7E).
        FUZZ_CHECK(ch >= 0x20 && ch <= 0x7E);
    }
    FUZZ_CHECK(c.name.front() != ' ' && c.name.back() != ' ');
    FUZZ_CHECK(c.max_players >= 1 && c.max_players <= 8);
    FUZZ_CHECK(c.world.value <= WorldMode::Off);
    FUZZ_CHECK(c.time.hour < 24 && c.time.minute < 60);
    FUZZ_CHECK(std::isfinite(c.minute_secs) && c.minute_secs >= 0.0f && c.minute_secs <= 3600.0f);
    FUZZ_CHECK(c.weather <= 999 || c.weather == weather_off);
    FUZZ_CHECK(c.stream_radius >= 50 && c.stream_radius <= 10000);
    FUZZ_CHECK(c.traffic_cars <= 64 && c.traffic_peds <= 48);
    FUZZ_CHECK(c.traffic_hz >= 1 && c.traffic_hz <= 20);
    FUZZ_CHECK(c.traffic_update_hz >= 1 && c.traffic_update_hz <= 20);
    FUZZ_CHECK(c.traffic_kbps >= 4 && c.traffic_kbps <= 1000);
    FUZZ_CHECK(c.traffic_grace_ms <= 15000);
    FUZZ_CHECK(c.player_rate >= 10 && c.player_rate <= 60);
}

void check_ini(std::string_view text) {
    Config c;
    const std::vector<std::string> warnings = c.apply_ini(text);
    check_ranges(c);
    // Starts at 1 so that a last line without a newline counts: "a\nb" gives 2. A trailing newline
    // adds one more, which only loosens the upper bound.
    std::size_t lines = 1;
    for (const char ch : text) {
        lines += ch == '\n' ? 1 : 0;
    }
    FUZZ_CHECK(warnings.size() <= lines);
    std::size_t last = 0;
    for (const std::string& w : warnings) {
        FUZZ_CHECK(w.rfind("line ", 0) == 0);
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(w.data() + 5, w.data() + w.size(), n);
        FUZZ_CHECK(ec == std::errc() && end != w.data() + w.size() && *end == ':');
        // Strictly rising from 0, so numbering starts at 1 and no line is warned about twice.
        FUZZ_CHECK(n > last && n <= lines);
        last = n;
    }
    // Reading the same text again over the result changes nothing more.
    Config again = c;
    again.apply_ini(text);
    FUZZ_CHECK(again == c);
}

// One Config lives through the whole run, so each set starts from whatever earlier ones left.
// Every round takes at least the pick byte, which ends the loop.
void check_sets(fuzz::Input& in) {
    Config c;
    while (!in.empty()) {
        const std::uint8_t pick = in.u8();
        std::string key;
        if (pick < 0xF0) {
            // The table has 25 entries, so pick 30 gives 30 % 25 = 5, minute_secs.
            key = keys[pick % std::size(keys)];
        } else {
            // A free key of 0 to 23 bytes, cut short if the input runs out.
            key = std::string(in.text(in.u8() % 24));
        }
        const std::string value(in.text(in.u8()));
        const Config before = c;
        const auto message = c.set(key, value);
        // A message means the value was refused; none means it was taken.
        if (message) {
            FUZZ_CHECK(c == before);
            FUZZ_CHECK(!message->empty());
        } else {
            const Config once = c;
            FUZZ_CHECK(!c.set(key, value));
            FUZZ_CHECK(c == once);
        }
        check_ranges(c);
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    fuzz::Seed ini = {0};
    const std::string_view text = config::ini_template();
    ini.insert(ini.end(), text.begin(), text.end());
    out.push_back(std::move(ini));
    // Here max_players=12 and traffic_kbps = 3 lie outside what check_ranges allows, 1 to 8 and 4
    // to 1000.
    const std::string_view odd =
        "port = 7788\r\nmax_players=12\nworld = server\ntime = 7:5\nweather = off ; comment\n"
        "[traffic]\ntraffic_kbps = 3\nminute_secs = 1e-3\nbad line\n";
    fuzz::Seed odd_ini = {0};
    odd_ini.insert(odd_ini.end(), odd.begin(), odd.end());
    out.push_back(std::move(odd_ini));
    // (key index, value length, value) triples.
    fuzz::Seed sets = {1};
    // This layout matches check_sets only for key bytes below 0xF0; from there on, the byte after
    // the pick is read as the key's length. Values must stay within 255 bytes to fit their length
    // byte.
    const auto add = [&sets](std::uint8_t key, std::string_view value) {
        sets.push_back(key);
        sets.push_back(static_cast<std::uint8_t>(value.size()));
        sets.insert(sets.end(), value.begin(), value.end());
    };
    add(0, "  My Server  ");
    add(1, "+65535");
    add(5, "nan");
    // Finite as a double, but beyond the largest 32-bit float, about 3.4e38.
    add(5, "1e39");
    add(6, "-1");
    add(4, "23:59");
    add(18, "60");
    add(0xF0, "");
    out.push_back(std::move(sets));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Only the low bit of the first byte picks the mode, hence the leading 0 and 1 in the seeds.
    if ((data[0] & 1) == 0) {
        halvard::check_ini(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        halvard::fuzz::Input in(data + 1, size - 1);
        halvard::check_sets(in);
    }
    return 0;
}
