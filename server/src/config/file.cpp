// The settings file: applying its lines, reading it (or the legacy file beside it), and writing
// the commented template in place of a missing one.
#include <fstream>
#include <iterator>
#include <system_error>

#include <halvard/proto/utf8.hpp>

#include "config/config.hpp"
#include "text/ascii_text.hpp"

namespace halvard {

namespace {

using utf8::trim;

// Written on the first run. Every line ends with a line feed; applying it gives the defaults.
constexpr std::string_view template_text =
    "; Halvard dedicated server settings. Read each time the server starts.\n"
    "\n"
    "; Name players see in the trainer's Online menu (up to 32 bytes).\n"
    "name = Halvard Server\n"
    "\n"
    "; UDP port. Friends join <your address>:<port>. The server asks your router to open it (see\n"
    "; upnp below); if the router won't, forward this UDP port on your router to this PC for "
    "friends\n"
    "; outside your home network.\n"
    "port = 7788\n"
    "\n"
    "; Most players at once (1 to 8).\n"
    "max_players = 8\n"
    "\n"
    "; Who sets the time of day and weather for everyone:\n"
    ";   lead  = the first player to join (change it with the `lead` command)\n"
    ";   fixed = this server, using time / minute_secs / weather below\n"
    ";   off   = nobody: each player keeps their own\n"
    "world = lead\n"
    "\n"
    "; For world = fixed: starting time (HH:MM), real seconds per game minute (0 = time stands\n"
    "; still), and weather number (off = leave everyone's weather alone).\n"
    "time = 12:00\n"
    "minute_secs = 2\n"
    "weather = off\n"
    "\n"
    "; Players and cars farther than this many metres from a player are not sent to them (50 to\n"
    "; 10000). Bigger means more traffic.\n"
    "stream_radius = 500\n"
    "\n"
    "[network]\n"
    "; Host through a bundled Cloudflare Tunnel (cloudflared) so friends join a trycloudflare.com "
    "link\n"
    "; instead of your public IP address (no router port forwarding or UPnP required).\n"
    "; false = direct UDP hosting (uses UPnP below or manual port forwarding).\n"
    "tunnel = true\n"
    "; Optional: use your own permanent Cloudflare Tunnel (from Zero Trust dashboard) instead of "
    "a\n"
    "; random Quick Tunnel. Leave both blank for free zero-account Quick Tunnels.\n"
    "; tunnel_token =\n"
    "; tunnel_url = https://coop.example.com\n"
    "; Open the UDP port on your router automatically (UPnP) when tunnel = false.\n"
    "; false = you forward the port yourself.\n"
    "upnp = true\n"
    "\n"
    "[traffic]\n"
    "; Shared traffic: players near each other see the same cars and people (the trainer's\n"
    "; Share Traffic). The first player in an area shares its traffic with the others.\n"
    "; Most cars (up to 64) and people (up to 48) each player is shown, nearest first.\n"
    "traffic_cars = 48\n"
    "traffic_peds = 24\n"
    "; Whole lists a second (1 to 20), and updates of the cars near each player a second (1 to "
    "20).\n"
    "traffic_hz = 10\n"
    "traffic_update_hz = 20\n"
    "; Most KB a second one player is sent for traffic (4 to 1000); updates are left out first.\n"
    "traffic_kbps = 80\n"
    "; How long (ms, 0 to 15000) a car or person that dropped out of an owner's list keeps its id "
    "in\n"
    "; case it comes back right away (avoids pop-out / pop-in at the edge of the caps).\n"
    "traffic_grace_ms = 4000\n"
    "\n"
    "[players]\n"
    "; Players' own movement. Each trainer sends where its player is this many times a second\n"
    "; (10 to 60), and the server passes it on to the players near them the moment it arrives, "
    "so\n"
    "; friends are drawn where they are now. More is smoother and costs more upload: about 4 KB a\n"
    "; second for each pair of players at 30. Cars and traffic stay at 20 a second.\n"
    "player_rate = 30\n"
    "; false = player states only go out with everything else, 20 times a second (as before).\n"
    "player_updates = true\n"
    "; Kills and wrecks a player does are passed on (with where and which model) to the players "
    "within\n"
    "; 300 m, whose games then kill or wreck their own nearest one of that model, when traffic is "
    "not\n"
    "; shared between them. false = not passed on.\n"
    "life_events = true\n"
    "\n"
    "[files]\n"
    "; The log: every line the console shows, after the local time, and every command given at\n"
    "; the console or with `halvard-server ctl`. In this folder unless a full path is given; at\n"
    "; log_max_kb it becomes .1 (older ones .2 and .3) and a new one starts. Empty = no log.\n"
    "log_file = halvard-server.log\n"
    "log_max_kb = 10240\n"
    "; Bans that survive a restart: with a file named here, `ban` writes the address, the\n"
    "; player's name and the time into it, and the server reads it at start. Empty = bans last\n"
    "; until the server stops.\n"
    "bans_file =\n";

// The whole file as UTF-8 text; nothing when it cannot be opened or read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // A directory opens for reading on some systems and then reads as empty.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end is no error, so an empty file gives an empty string, not nothing: the
    // loader takes it as read and does not turn to the legacy file.
    if (in.bad()) {
        return std::nullopt;
    }
    // One bad byte refuses the whole file. The loader then goes on to its fallbacks, but the file
    // stays on disk untouched because is_missing sees it.
    if (!utf8::valid(text)) {
        return std::nullopt;
    }
    return text;
}

// True only when nothing at all stands at the path (not even a dangling link). Any other
// answer, including an error asking, counts as present, so such a file is never replaced.
bool is_missing(const std::filesystem::path& path) {
    // symlink_status looks at the link itself, where status would follow it and report a dangling
    // one as not found. ec is there to keep the call from throwing; the type alone decides.
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace

namespace config {

std::string_view ini_template() {
    return template_text;
}

}  // namespace config

// A refused line yields one warning and the rest still apply, over whatever the settings held
// before. When a key appears twice, the later accepted value wins.
std::vector<std::string> Config::apply_ini(std::string_view text) {
    std::vector<std::string> warnings;
    std::size_t number = 0;
    while (!text.empty()) {
        // Counted before blank lines and comments are skipped, so the numbers in the warnings
        // match the file as an editor shows it.
        ++number;
        // Each call has to take the line off the front of text, as the loop ends only once text is
        // empty.
        std::string_view line = text::take_line(text);
        // A semicolon starts a comment anywhere, even inside a value: "name = Red; Blue" sets the
        // name to "Red". Without one, find returns npos and substr keeps the whole line.
        line = trim(line.substr(0, line.find(';')));
        // Section headings are skipped without being remembered, so a key works under any heading
        // and key names must be unique across the sections.
        if (line.empty() || (line.front() == '[' && line.back() == ']')) {
            continue;
        }
        // Only the first equals sign divides the line, so a value may hold more of them, as a
        // token ending in "==" does.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            warnings.push_back("line " + std::to_string(number) + ": expected key = value");
            continue;
        }
        if (auto message = set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) {
            warnings.push_back("line " + std::to_string(number) + ": " + *message);
        }
    }
    return warnings;
}

// Tries three sources in order: the settings file itself, the legacy file beside it, then the
// built-in template. path_read names settings_path unless the legacy file was used, so after the
// last step it names a file whose contents were not applied.
LoadedConfig Config::load_or_create_with_legacy(const std::filesystem::path& settings_path) {
    LoadedConfig loaded;
    loaded.path_read = settings_path;
    if (auto text = read_text(settings_path)) {
        loaded.warnings = loaded.settings.apply_ini(*text);
        return loaded;
    }
    // Only the standard file name falls back to the legacy one; a settings file under another name
    // goes straight to the defaults.
    if (settings_path.filename() == std::filesystem::path(config::settings_file_name)) {
        const auto legacy_path = settings_path.parent_path() / config::legacy_file_name;
        if (auto text = read_text(legacy_path)) {
            // The settings file is not written on this path, so the legacy file goes on being read
            // at later starts until a readable settings file exists.
            loaded.path_read = legacy_path;
            loaded.legacy = true;
            loaded.warnings = loaded.settings.apply_ini(*text);
            return loaded;
        }
    }
    // A settings file that exists but could not be read must not be truncated here; it stays as it
    // is, and this run uses the defaults.
    if (is_missing(settings_path)) {
        // A failure to write is not worth a message: the next start simply tries again.
        std::ofstream out(settings_path, std::ios::binary | std::ios::trunc);
        out.write(template_text.data(), static_cast<std::streamsize>(template_text.size()));
    }
    // Applied from memory, not read back, so the result is the same whether or not the file was
    // written.
    loaded.warnings = loaded.settings.apply_ini(template_text);
    return loaded;
}

}  // namespace halvard
