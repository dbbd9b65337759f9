// The bans file and the loop's keeping of bans.
#include "host/ban_file.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <halvard/proto/utf8.hpp>

#include "platform/os.hpp"
#include "text/ascii_text.hpp"
#include "ws/peer_addresses.hpp"
#include "ws/ws.hpp"

namespace halvard {

namespace bans_file {

namespace {

constexpr std::string_view header =
    "# Bans of the Halvard server, one a line: address, udp or tunnel (a tunnel friend's own\n"
    "# address), when (UTC), name. The server writes this file; `ban` and `unban` change it.\n";

bool digits_at(std::string_view text, std::initializer_list<std::size_t> places) {
    for (const std::size_t at : places) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return false;
        }
    }
    return true;
}

// "2027-01-03" and "09:58:01".
bool is_date(std::string_view text) {
    return text.size() == 10 && text[4] == '-' && text[7] == '-' &&
           digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9});
}
bool is_time(std::string_view text) {
    return text.size() == 8 && text[2] == ':' && text[5] == ':' &&
           digits_at(text, {0, 1, 3, 4, 6, 7});
}

// The next word of `rest`, which moves past it and the blanks after it.
std::string_view next_word(std::string_view& rest) {
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : utf8::trim(rest.substr(end));
    return word;
}

std::optional<Ban> parse_line(std::string_view line) {
    std::string_view rest = line;
    const auto address = IpAddr::parse(next_word(rest));
    const std::string_view kind = next_word(rest);
    const std::string_view date = next_word(rest);
    const std::string_view time = next_word(rest);
    if (!address || (kind != "udp" && kind != "tunnel") || !is_date(date) || !is_time(time)) {
        return std::nullopt;
    }
    return Ban{*address, kind == "tunnel", std::nullopt, std::string(rest),
               std::string(date) + " " + std::string(time)};
}

}  // namespace

std::string to_text(std::span<const Ban> bans) {
    std::string text(header);
    for (const Ban& ban : bans) {
        text += ban.address.to_string() + (ban.tunnel ? " tunnel " : " udp ") + ban.when + " " +
                ban.name + "\n";
    }
    return text;
}

Read parse(std::string_view text) {
    Read read;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::string_view line = text::take_line(text);
        if (!utf8::valid(line)) {
            read.warnings.push_back("line " + std::to_string(number) + ": not UTF-8 text");
            continue;
        }
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (auto ban = parse_line(line)) {
            read.bans.push_back(std::move(*ban));
        } else {
            read.warnings.push_back("line " + std::to_string(number) +
                                    ": not a ban: " + std::string(line));
        }
    }
    return read;
}

bool unreadable(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        return false;
    }
    // A folder opens for reading here and then fails the first read with an exception.
    return std::filesystem::is_directory(path, ec) ||
           !std::ifstream(path, std::ios::binary).is_open();
}

Read load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        return {};
    }
    if (unreadable(path)) {
        return Read{{}, {"cannot be read"}};
    }
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
        return Read{{}, {"cannot be read"}};
    }
    return parse(text);
}

std::filesystem::path temporary_of(const std::filesystem::path& path) {
    auto out = path;
    out += ".new";
    return out;
}

std::optional<std::string> save(const std::filesystem::path& path, std::span<const Ban> bans) {
    // A list that is there but that we cannot read (its rights were changed by hand) was never
    // taken in: replacing it would lose every ban it holds.
    if (unreadable(path)) {
        return std::string("it is there but cannot be read, so it is left as it was");
    }
    const auto temporary = temporary_of(path);
    if (auto failed = os::write_durably(temporary, to_text(bans))) {
        return failed;
    }
    return os::replace_file(temporary, path);
}

std::string utc_now() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           text::two_digits(static_cast<unsigned>(date.month())) + "-" +
           text::two_digits(static_cast<unsigned>(date.day())) + " " +
           text::two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
           text::two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
           text::two_digits(static_cast<unsigned>(time.seconds().count()));
}

}  // namespace bans_file

std::vector<std::string> BanKeeper::restore(Server& server, WsHub* bridge) const {
    if (!file_) {
        return {};
    }
    auto read = bans_file::load(*file_);
    std::vector<std::string> lines;
    const std::string shown = os::path_to_utf8(*file_);
    for (const auto& warning : read.warnings) {
        lines.push_back(shown + ": " + warning + " (skipped)");
    }
    for (Ban& ban : read.bans) {
        if (ban.tunnel && bridge) {
            ban.stand_in = bridge->stand_in_for(ban.address);
        }
    }
    server.ban_list = std::move(read.bans);
    server.refresh_bans();
    return lines;
}

std::optional<std::string> BanKeeper::changed(Server& server, WsHub* bridge) const {
    for (Ban& ban : server.ban_list) {
        if (!ban.when.empty()) {
            continue;
        }
        ban.when = bans_file::utc_now();
        // A tunnel friend is banned by its own address, which outlives its stand-in.
        if (bridge && ws::is_peer_address(SockAddr{ban.address, 0, 0})) {
            if (const auto own = bridge->friend_address_of(ban.address)) {
                ban.stand_in = ban.address;
                ban.address = *own;
                ban.tunnel = true;
            }
        }
    }
    server.refresh_bans();
    if (!file_) {
        return std::nullopt;
    }
    if (auto failed = bans_file::save(*file_, server.ban_list)) {
        return "Could not write the bans file " + os::path_to_utf8(*file_) + ": " + *failed +
               "; the bans hold until the server stops.";
    }
    return std::nullopt;
}

}  // namespace halvard
