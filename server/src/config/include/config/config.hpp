// The server's settings: one field per key of halvard-server.ini, the one setter every value
// goes through (settings file, command line, console), the small parsers the console shares,
// and loading (or first writing) the settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard {

// Who sets the time of day and the weather for everybody. One byte: lead 0, fixed 1, off 2.
// Converts to and from its enumerator, so `mode == WorldMode::Fixed` and `switch (mode)` work.
struct WorldMode {
    enum Value : std::uint8_t { Lead = 0, Fixed = 1, Off = 2 };
    Value value = Lead;

    constexpr WorldMode() = default;
    constexpr WorldMode(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    // "lead"; "fixed" or "server"; "off" or "none" (trimmed, any ASCII case).
    static std::optional<WorldMode> parse(std::string_view text);
    // "lead", "fixed" or "off": what the banner and the console show.
    std::string_view keyword() const;
};

static_assert(sizeof(WorldMode) == 1);

// An hour (0 to 23) and a minute (0 to 59).
struct TimeOfDay {
    std::uint8_t hour = 12;
    std::uint8_t minute = 0;
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The weather setting keeps the trainer's 32 bits: a weather number 0 to 999, or all ones for
// "off" (leave everyone's weather alone). Any value with the top bit set carries no weather.
inline constexpr std::uint32_t weather_off = 0xFFFFFFFF;
constexpr bool weather_is_off(std::uint32_t weather) {
    return (weather & 0x80000000u) != 0;
}

struct LoadedConfig;

struct Config {
    std::string name = "Halvard Server";
    std::uint16_t port = 7788;  // 0 lets the system choose
    std::uint8_t max_players = 8;
    WorldMode world = WorldMode::Lead;
    TimeOfDay time = {12, 0};  // where the fixed clock starts
    float minute_secs = 2.0f;  // real seconds per game minute; 0 stops the clock
    std::uint32_t weather = weather_off;
    std::uint16_t stream_radius = 500;  // metres
    bool tunnel = true;
    std::string tunnel_token;
    std::string tunnel_url;
    bool upnp = true;
    std::uint16_t traffic_cars = 48;
    std::uint16_t traffic_peds = 24;
    std::uint32_t traffic_hz = 10;
    std::uint32_t traffic_update_hz = 20;
    std::uint32_t traffic_kbps = 80;
    std::uint32_t traffic_grace_ms = 4000;
    std::uint8_t player_rate = 30;
    bool player_updates = true;
    bool life_events = true;
    // The log file and the bans file; a relative path is taken from the settings file's folder
    // (config::beside_settings), empty means none.
    std::string log_file = "halvard-server.log";
    std::uint32_t log_max_kb = 10240;  // the log turns over at this size
    std::string bans_file;
    // Where the tunnel runner writes the public address; not a settings key (start-up sets it).
    std::optional<std::filesystem::path> url_file;

    // Changes one field from a key (any ASCII case) and a value, both as text. Returns nothing
    // on success; otherwise the operator's message, and the field is left as it was.
    std::optional<std::string> set(std::string_view key, std::string_view value);

    // Applies the text of a settings file line by line; returns one warning per refused line,
    // in order ("line 3: expected key = value", "line 9: port: not a number: x").
    std::vector<std::string> apply_ini(std::string_view text);

    // Reads the settings file, else the legacy file beside it, else writes the template in
    // place of a missing settings file. Never fails: problems end as warnings or defaults.
    static LoadedConfig load_or_create_with_legacy(const std::filesystem::path& settings_path);

    friend bool operator==(const Config&, const Config&) = default;
};

struct LoadedConfig {
    Config settings;
    std::filesystem::path path_read;  // the settings path, or the legacy file's path
    bool legacy = false;              // the legacy file was read
    std::vector<std::string> warnings;
};

namespace config {

inline constexpr std::string_view settings_file_name = "halvard-server.ini";
inline constexpr std::string_view legacy_file_name = "brindle-server.ini";

// "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, any ASCII case).
std::optional<bool> parse_bool(std::string_view text);
// "H:M" with each half trimmed, hour below 24 and minute below 60 ("7:5" is 07:05).
std::optional<TimeOfDay> parse_time(std::string_view text);
// A weather number 0 to 999, or `weather_off` for "off" (any case) or "-1".
std::optional<std::uint32_t> parse_weather(std::string_view text);

// The commented settings file written on the first run; applying it gives the defaults.
std::string_view ini_template();

// A file named in the settings (log_file, bans_file) as a path: relative to the folder of the
// settings file that was read; none for an empty name.
std::optional<std::filesystem::path> beside_settings(const std::filesystem::path& settings_read,
                                                     std::string_view name);
// The same once start-up has made it a full path (or left it empty).
std::optional<std::filesystem::path> file_setting(std::string_view name);

// halvard-server.ini beside the running executable, or the bare name when that directory is
// unknown.
std::filesystem::path default_ini_path();

}  // namespace config

}  // namespace halvard
