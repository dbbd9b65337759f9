// The program's start and end: the command line, the settings with their overrides, the
// banner that tells the operator how friends join, and the exit code. The pieces are plain
// functions over values so that each can be checked without starting the program.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "host/main_loop.hpp"
#include "platform/local_addresses.hpp"

namespace halvard::startup {

inline constexpr std::string_view usage_text =
    "halvard-server: dedicated co-op server for Halvard\n"
    "\n"
    "  halvard-server [--config FILE] [--port N] [--name NAME] [--tunnel | --no-tunnel]\n"
    "  halvard-server ctl [--config FILE] COMMAND [ARGUMENT...]\n"
    "\n"
    "Settings come from halvard-server.ini next to this program (written on the first run;\n"
    "falls back to an existing legacy config if missing), then from these options. Type `help` "
    "once it\n"
    "is running for the commands; ctl sends one of them to the server running with that settings\n"
    "file on this PC and prints its answer.";

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_bad_option = 2;

// What the command line asks for.
struct Options {
    std::filesystem::path settings_path;
    std::vector<std::pair<std::string, std::string>> overrides;  // (key, value) in order
};

// The program ends before it starts the server: this text on each stream, then this code.
struct Exit {
    int code = exit_ok;
    std::string out;
    std::string err;
};

// Reads the arguments after the program name.
std::variant<Options, Exit> parse_options(std::span<const std::string> args,
                                          std::filesystem::path default_settings_path);

// The settings the server runs with, and what to tell the operator about them.
struct Prepared {
    Config settings;                      // log_file and bans_file made full paths (empty for none)
    std::filesystem::path settings_path;  // as given: what ctl finds the server by
    std::filesystem::path path_read;
    std::string out;  // the legacy note, if any
    std::string err;  // one line per refused settings line
};

// Loads the settings file, applies the overrides and places the tunnel's URL file beside the
// file that was read. An override the setter refuses ends the program with code 2.
std::variant<Prepared, Exit> prepare(const Options& options);

// The start-up banner, line by line, without line ends.
std::vector<std::string> banner(const Config& settings, const std::filesystem::path& path_read,
                                const Ready& ready, const LocalAddresses& addresses);

// The line after the banner when only one family could bind the port: which one is missing,
// who can still join over UDP, and what to do. None when both are bound.
std::optional<std::string> one_family_notice(const Ready& ready);

// The two lines for a server that could not bind its port.
std::string start_failure(std::uint16_t port, const net::Error& error);

// The whole program after the arguments are known; returns the exit code.
int program(std::span<const std::string> args);

}  // namespace halvard::startup
