// One time of day and weather for everybody: taken from the lead player's trainer, from the
// server's own game clock, or from nobody.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "session/server.hpp"
#include "text/ascii_text.hpp"

namespace halvard {

namespace {

constexpr double minutes_per_day = 1440;
constexpr double nanoseconds_per_second = 1e9;

double wrap_day(double minutes) {
    double wrapped = std::fmod(minutes, minutes_per_day);
    if (wrapped < 0) {
        wrapped += minutes_per_day;
    }
    return wrapped;
}

// `mantissa` times ten to the `exponent` in plain digits, as "-1.5" and -3 give "-0.0015".
std::string without_exponent(std::string_view mantissa, int exponent) {
    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text.push_back('-');
        mantissa.remove_prefix(1);
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t whole_digits = point == std::string_view::npos ? mantissa.size() : point;
    std::string digits(mantissa.substr(0, whole_digits));
    if (point != std::string_view::npos) {
        digits.append(mantissa.substr(point + 1));
    }
    // Where the decimal point falls among `digits` once the exponent is applied.
    const long new_point = static_cast<long>(whole_digits) + exponent;
    if (new_point <= 0) {
        text.append("0.");
        text.append(static_cast<std::size_t>(-new_point), '0');
        text.append(digits);
    } else if (static_cast<std::size_t>(new_point) >= digits.size()) {
        text.append(digits);
        text.append(static_cast<std::size_t>(new_point) - digits.size(), '0');
    } else {
        text.append(digits, 0, static_cast<std::size_t>(new_point));
        text.push_back('.');
        text.append(digits, static_cast<std::size_t>(new_point));
    }
    return text;
}

// The shortest text that reads back as the same float, in plain digits: 2 is "2", one half is
// "0.5" and a ten-thousandth is "0.0001", where the shortest form alone would be "1e-04".
std::string plain_decimal(float value) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) {
        return std::to_string(value);
    }
    const std::string_view shortest(buf, static_cast<std::size_t>(end - buf));
    const std::size_t mark = shortest.find('e');
    if (mark == std::string_view::npos) {
        return std::string(shortest);
    }
    std::string_view power = shortest.substr(mark + 1);
    if (!power.empty() && power.front() == '+') {
        power.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    return without_exponent(shortest.substr(0, mark), exponent);
}

}  // namespace

void Server::advance_clock(Instant now) {
    const Instant previous = last_tick;
    last_tick = now;
    if (settings.world != WorldMode::Fixed || !(settings.minute_secs > 0)) {
        clock_run.reset();
        return;
    }
    // A clock that steps back never moves the game clock back: a new run begins where it
    // stands.
    const bool stepped_back = now < previous;
    if (stepped_back || !clock_run || clock_run->reading != clock ||
        clock_run->minute_secs != settings.minute_secs) {
        clock_run = ClockRun{clock, stepped_back ? now : previous, settings.minute_secs, clock};
    }
    const double secs =
        static_cast<double>(elapsed(clock_run->from, now).count()) / nanoseconds_per_second;
    clock = wrap_day(clock_run->start + secs / static_cast<double>(settings.minute_secs));
    clock_run->reading = clock;
}

const Player* Server::lead_player() const {
    if (lead) {
        if (const Player* named = player_by_id(*lead)) {
            return named;
        }
    }
    const Player* oldest = nullptr;
    for (const Player& player : players) {
        if (oldest == nullptr || player.joined < oldest->joined) {
            oldest = &player;
        }
    }
    return oldest;
}

std::optional<World> Server::world() const {
    switch (settings.world) {
        case WorldMode::Fixed: {
            const double reading =
                std::clamp(wrap_day(clock), 0.0,
                           static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
            const auto minutes = static_cast<std::uint32_t>(reading);
            const auto per_hour = static_cast<std::uint32_t>(minutes_per_hour);
            return World{settings.weather, static_cast<std::uint8_t>(minutes / per_hour),
                         static_cast<std::uint8_t>(minutes % per_hour)};
        }
        case WorldMode::Lead:
            if (const Player* lead_now = lead_player()) {
                return lead_now->world_report;
            }
            return std::nullopt;
        case WorldMode::Off:
            break;
    }
    return std::nullopt;
}

std::string Server::fmt_world() const {
    switch (settings.world) {
        case WorldMode::Lead: {
            const Player* lead_now = lead_player();
            if (lead_now == nullptr || !lead_now->world_report) {
                return "lead (nobody playing yet)";
            }
            const World& report = *lead_now->world_report;
            return "lead: " + lead_now->name + " sets it, now " + text::two_digits(report.hour) +
                   ":" + text::two_digits(report.minute) + ", weather " +
                   (weather_is_off(report.weather) ? std::string("unknown")
                                                   : std::to_string(report.weather));
        }
        case WorldMode::Fixed: {
            const World now = *world();
            const std::string speed =
                settings.minute_secs > 0
                    ? "1 game minute every " + plain_decimal(settings.minute_secs) + "s"
                    : std::string("clock stopped");
            return "fixed: " + text::two_digits(now.hour) + ":" + text::two_digits(now.minute) +
                   ", " + speed + ", weather " +
                   (weather_is_off(settings.weather) ? std::string("left alone")
                                                     : std::to_string(settings.weather));
        }
        case WorldMode::Off:
            break;
    }
    return "off (each player keeps their own time and weather)";
}

}  // namespace halvard
