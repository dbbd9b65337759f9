// The settings setter and the parsers of truth values, times, weather numbers and world modes.
// Every value enters through `Config::set`, so the file, the command line and the console
// validate it the same way.
#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <halvard/proto/utf8.hpp>

#include "text/ascii_text.hpp"

namespace halvard {

namespace {

using text::lower;
using text::parse_unsigned;
using utf8::trim;

// A signed 32-bit decimal integer with an optional "+" or "-".
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    const auto magnitude = parse_unsigned(text, limit);
    // A plus left after the first sign was removed, as in "++5" or "-+5", is refused here whatever
    // parse_unsigned makes of it.
    if (!magnitude || (!text.empty() && text.front() == '+')) {
        return std::nullopt;
    }
    // Negated in 64 bits, because 2147483648 does not fit a 32-bit int until it carries its minus.
    const auto m = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -m : m);
}

// The usual decimal and exponent forms with an optional "+"; "nan" and "inf" are numbers here
// and are left for the range test to refuse.
std::optional<float> parse_f32(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        // std::from_chars takes a minus but no plus, so the plus is removed by hand; what follows
        // must then be unsigned, or "+-5" would read as -5.
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    float value = 0;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // Catches trailing characters such as "2s", and text that is no number, for which from_chars
    // hands back first. Only a complete number, in or out of range, gets further.
    if (end != last) {
        return std::nullopt;
    }
    if (ec == std::errc{}) {
        return value;
    }
    if (ec != std::errc::result_out_of_range) {
        return std::nullopt;
    }
    // Beyond single precision: a huge magnitude becomes infinite, a tiny one becomes zero.
    double wide = 0;
    // from_chars reports overflow and underflow with the same error, so the text is read again as
    // a double to tell them apart: 1e39 is still large there and becomes infinite, 1e-60 is below
    // 1 and becomes zero.
    auto [wide_end, wide_ec] = std::from_chars(first, last, wide, std::chars_format::general);
    const bool tiny = wide_ec == std::errc{} && wide_end == last && std::fabs(wide) < 1.0;
    const bool minus = text.front() == '-';
    if (tiny) {
        return minus ? -0.0f : 0.0f;
    }
    return minus ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

std::string not_a_number(std::string_view key, std::string_view value) {
    std::string m(key);
    m += ": not a number: ";
    m += value;
    return m;
}

std::string range_message(std::string_view key, std::uint64_t lowest, std::uint64_t highest) {
    return std::string(key) + ": " + std::to_string(lowest) + " to " + std::to_string(highest);
}

std::string refused_bool(std::string_view key, std::string_view value) {
    return std::string(key) + ": true or false, not " + std::string(value);
}

// An unsigned setting with an inclusive range. A value above `widest` (the width the setting
// is read in) is refused as no number; one within it but outside the range gets the range.
template <class Field>
std::optional<std::string> set_ranged(
    Field& field, std::string_view key, std::string_view value, std::uint32_t lowest,
    std::uint32_t highest, std::uint64_t widest = std::numeric_limits<std::uint32_t>::max()) {
    // With stream_radius, widest is 65535: "70000" is refused as not a number, "20000" gets
    // "stream_radius: 50 to 10000".
    const auto n = parse_unsigned(value, widest);
    if (!n) {
        return not_a_number(key, value);
    }
    if (*n < lowest || *n > highest) {
        return range_message(key, lowest, highest);
    }
    // Written only after both tests, so a refused value leaves the earlier setting in place and
    // the cast sees nothing outside lowest to highest.
    field = static_cast<Field>(*n);
    return std::nullopt;
}

std::optional<std::string> set_bool(bool& field, std::string_view key, std::string_view value) {
    const auto b = config::parse_bool(value);
    if (!b) {
        return refused_bool(key, value);
    }
    field = *b;
    return std::nullopt;
}

}  // namespace

// Fixed and off have two spellings each; keyword() gives back the first of them, so its result can
// be parsed again. Other words give nothing, and Config::set then keeps the old mode.
std::optional<WorldMode> WorldMode::parse(std::string_view text) {
    const std::string word = lower(trim(text));
    if (word == "lead") {
        return WorldMode::Lead;
    }
    if (word == "fixed" || word == "server") {
        return WorldMode::Fixed;
    }
    if (word == "off" || word == "none") {
        return WorldMode::Off;
    }
    return std::nullopt;
}

std::string_view WorldMode::keyword() const {
    switch (value) {
        case Lead:
            return "lead";
        case Fixed:
            return "fixed";
        case Off:
            return "off";
    }
    return "lead";
}

namespace config {

std::optional<bool> parse_bool(std::string_view text) {
    const std::string word = lower(trim(text));
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
        return true;
    }
    if (word == "0" || word == "false" || word == "no" || word == "off") {
        return false;
    }
    return std::nullopt;
}

// Splits at the first colon and trims each half, so "7 : 5" reads as 07:05. "24:00" and "12:60"
// are refused; the last minute accepted is 23:59.
std::optional<TimeOfDay> parse_time(std::string_view text) {
    text = trim(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = parse_unsigned(trim(text.substr(0, colon)), 255);
    const auto minute = parse_unsigned(trim(text.substr(colon + 1)), 255);
    if (!hour || !minute || *hour >= 24 || *minute >= 60) {
        return std::nullopt;
    }
    return TimeOfDay{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
}

std::optional<std::uint32_t> parse_weather(std::string_view text) {
    text = trim(text);
    // Has to come before the number is read, since every negative number is refused below. Only
    // the exact text "-1" counts: "-01" is refused.
    if (text == "-1" || lower(text) == "off") {
        return weather_off;
    }
    const auto n = parse_i32(text);
    if (!n || *n < 0 || *n > 999) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

}  // namespace config

// Returns nothing on success and the message to show on refusal, in which case no field has
// changed. The key is matched without regard to case but not trimmed; apply_ini trims key and
// value before calling.
std::optional<std::string> Config::set(std::string_view key_text, std::string_view value) {
    const std::string key = lower(key_text);
    if (key == "name") {
        // Tested for emptiness after both printable_ascii and trim, so a value with nothing left
        // after them keeps the old name. trimmed is a view into kept, which must live until the
        // copy is made.
        const std::string kept = text::printable_ascii(value);
        const std::string_view trimmed = trim(kept);
        if (trimmed.empty()) {
            return "name is empty";
        }
        name = std::string(trimmed);
        return std::nullopt;
    }
    if (key == "port") {
        const auto n = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
        if (!n) {
            return not_a_number(key, value);
        }
        port = static_cast<std::uint16_t>(*n);
        return std::nullopt;
    }
    if (key == "max_players") {
        const auto n = parse_unsigned(value, std::numeric_limits<std::uint8_t>::max());
        if (!n) {
            return not_a_number(key, value);
        }
        // Clamped, not refused, unlike the ranged settings further down: 0 becomes 1 and 20
        // becomes 8. Above 255 it was already refused as no number.
        max_players = static_cast<std::uint8_t>(*n == 0 ? 1 : (*n > 8 ? 8 : *n));
        return std::nullopt;
    }
    if (key == "world") {
        const auto mode = WorldMode::parse(value);
        if (!mode) {
            return "world: lead, fixed or off, not " + std::string(value);
        }
        world = *mode;
        return std::nullopt;
    }
    if (key == "time") {
        const auto t = config::parse_time(value);
        if (!t) {
            return "time: HH:MM, not " + std::string(value);
        }
        time = *t;
        return std::nullopt;
    }
    if (key == "minute_secs") {
        // parse_f32 turns "inf" and 1e39 into infinity, so they get the range message below, while
        // "2s" is reported as not a number.
        const auto f = parse_f32(value);
        if (!f) {
            return not_a_number(key, value);
        }
        // Written so that NaN fails it too.
        if (!(*f >= 0.0f && *f <= 3600.0f)) {
            return "minute_secs: 0 to 3600";
        }
        minute_secs = *f;
        return std::nullopt;
    }
    if (key == "weather") {
        const auto w = config::parse_weather(value);
        if (!w) {
            return "weather: a number or off, not " + std::string(value);
        }
        weather = *w;
        return std::nullopt;
    }
    if (key == "stream_radius") {
        return set_ranged(stream_radius, key, value, 50, 10000,
                          std::numeric_limits<std::uint16_t>::max());
    }
    if (key == "tunnel") {
        return set_bool(tunnel, key, value);
    }
    if (key == "tunnel_token") {
        // This text setting and the others below, unlike name, are stored without a check; an
        // empty value is accepted and clears what was set before.
        tunnel_token = std::string(trim(value));
        return std::nullopt;
    }
    if (key == "tunnel_url") {
        tunnel_url = std::string(trim(value));
        return std::nullopt;
    }
    if (key == "upnp") {
        return set_bool(upnp, key, value);
    }
    if (key == "traffic_cars") {
        // No widest is given here, so the value is read as 32 bits: "100000" gets the range
        // message, not the one for a non-number.
        return set_ranged(traffic_cars, key, value, 0, 64);
    }
    if (key == "traffic_peds") {
        return set_ranged(traffic_peds, key, value, 0, 48);
    }
    if (key == "traffic_hz") {
        return set_ranged(traffic_hz, key, value, 1, 20);
    }
    if (key == "traffic_update_hz") {
        return set_ranged(traffic_update_hz, key, value, 1, 20);
    }
    if (key == "traffic_kbps") {
        return set_ranged(traffic_kbps, key, value, 4, 1000);
    }
    if (key == "traffic_grace_ms") {
        return set_ranged(traffic_grace_ms, key, value, 0, 15000);
    }
    if (key == "player_rate") {
        return set_ranged(player_rate, key, value, 10, 60,
                          std::numeric_limits<std::uint8_t>::max());
    }
    if (key == "player_updates") {
        return set_bool(player_updates, key, value);
    }
    if (key == "life_events") {
        return set_bool(life_events, key, value);
    }
    if (key == "log_file") {
        log_file = std::string(trim(value));
        return std::nullopt;
    }
    if (key == "log_max_kb") {
        return set_ranged(log_max_kb, key, value, 1, 1048576);
    }
    if (key == "bans_file") {
        bans_file = std::string(trim(value));
        return std::nullopt;
    }
    // Unknown keys are reported, not ignored; the message shows the key in lower case however it
    // was typed.
    return "unknown setting: " + key;
}

}  // namespace halvard
