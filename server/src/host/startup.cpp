// Start-up and the main thread's life: after starting the server thread and the console
// reader, the main thread only prints what the server side sends it, so that no two threads
// ever write to the console at once.
#include "host/startup.hpp"

#include <halvard/proto/wire.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "host/console.hpp"
#include "host/control.hpp"
#include "host/log_file.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"
#include "text/ascii_text.hpp"

namespace halvard::startup {

namespace {

struct ValueOption {
    std::string_view long_name;
    std::string_view short_name;
    std::string_view key;  // empty for --config
    std::string_view label;
};

constexpr ValueOption value_options[] = {
    {"--config", "-c", "", "a file"},
    {"--port", "-p", "port", "a port number"},
    {"--name", "-n", "name", "a name"},
};

std::string usage_line() {
    return std::string(usage_text) + "\n";
}

}  // namespace

std::variant<Options, Exit> parse_options(std::span<const std::string> args,
                                          std::filesystem::path default_settings_path) {
    Options options;
    options.settings_path = std::move(default_settings_path);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            return Exit{exit_ok, usage_line(), {}};
        }
        if (arg == "--version") {
            return Exit{exit_ok,
                        "halvard-server " HALVARD_VERSION " (co-op v" +
                            std::to_string(protocol_version) + ")\n",
                        {}};
        }
        if (arg == "--tunnel") {
            options.overrides.emplace_back("tunnel", "true");
            continue;
        }
        if (arg == "--no-tunnel") {
            options.overrides.emplace_back("tunnel", "false");
            continue;
        }
        const ValueOption* option = nullptr;
        for (const auto& candidate : value_options) {
            if (arg == candidate.long_name || arg == candidate.short_name) {
                option = &candidate;
            }
        }
        if (!option) {
            return Exit{exit_bad_option, {}, "Unknown option: " + arg + "\n\n" + usage_line()};
        }
        if (i + 1 >= args.size()) {
            return Exit{exit_bad_option,
                        {},
                        arg + " needs " + std::string(option->label) + "\n\n" + usage_line()};
        }
        const std::string& value = args[++i];
        if (option->key.empty()) {
            options.settings_path = os::path_from_utf8(value);
        } else {
            options.overrides.emplace_back(std::string(option->key), value);
        }
    }
    return options;
}

std::variant<Prepared, Exit> prepare(const Options& options) {
    auto loaded = Config::load_or_create_with_legacy(options.settings_path);
    Prepared prepared;
    prepared.settings = std::move(loaded.settings);
    prepared.settings_path = options.settings_path;
    prepared.path_read = std::move(loaded.path_read);
    const std::string shown = os::path_to_utf8(prepared.path_read);
    if (loaded.legacy) {
        prepared.out += "Note: " + std::string(config::settings_file_name) +
                        " not found; reading legacy " + shown + " instead.\n";
    }
    for (const auto& warning : loaded.warnings) {
        prepared.err += shown + ": " + warning + " (ignored)\n";
    }

    for (const auto& [key, value] : options.overrides) {
        if (auto refused = prepared.settings.set(key, value)) {
            return Exit{exit_bad_option, prepared.out, prepared.err + *refused + "\n"};
        }
    }
    for (std::string* file : {&prepared.settings.log_file, &prepared.settings.bans_file}) {
        const auto path = config::beside_settings(prepared.path_read, *file);
        *file = path ? os::path_to_utf8(*path) : std::string();
    }
    if (prepared.settings.tunnel) {
        auto dir = prepared.path_read.parent_path();
        prepared.settings.url_file =
            dir.empty() ? std::filesystem::path("tunnel-url.txt") : dir / "tunnel-url.txt";
    }
    return prepared;
}

std::vector<std::string> banner(const Config& settings, const std::filesystem::path& path_read,
                                const Ready& ready, const LocalAddresses& addresses) {
    const std::string port = std::to_string(ready.port);
    std::vector<std::string> lines;
    lines.push_back("Halvard server \"" + settings.name + "\" is running.");
    lines.push_back("  Settings: " + os::path_to_utf8(path_read));
    lines.push_back("  Players:  up to " + std::to_string(settings.max_players) +
                    "   World: " + std::string(settings.world.keyword()) +
                    "   Stream radius: " + std::to_string(settings.stream_radius) + " m");
    lines.push_back("  Protocol: co-op v" + std::to_string(protocol_version) +
                    " (players need a Halvard of the same version)");
    lines.emplace_back();
    lines.push_back("How friends join (trainer: Testing > Online > Join Server...):");
    // A trainer on this PC reaches the server over loopback of a family that is bound.
    const std::string this_pc = ready.ipv4 ? "127.0.0.1" : "[::1]";
    lines.push_back("  On this PC:            " + this_pc + ":" + port);
    const auto& [lan, global6] = addresses;
    if (ready.ipv4 && lan) {
        lines.push_back("  Same home network:     " + lan->to_string() + ":" + port);
    }
    if (settings.tunnel) {
        lines.push_back(
            "  Over the internet:     starting Cloudflare Tunnel (your public IP stays hidden; URL "
            "follows)...");
    } else {
        if (ready.ipv4) {
            if (settings.upnp) {
                lines.push_back("  Over the internet:     asking your router to open UDP port " +
                                port + "... (the address follows)");
            } else {
                lines.push_back("  Over the internet:     <your public IP>:" + port +
                                "  (forward UDP port " + port + " on your router to this PC;");
                lines.push_back(
                    "                         or set upnp = true in the .ini to have the server "
                    "ask the router)");
            }
        }
        if (ready.ipv6 && global6) {
            lines.push_back("  Over the internet, IPv6: [" + global6->to_string() + "]:" + port +
                            "  (no forwarding if your router lets it in)");
        }
    }
    lines.emplace_back();
    lines.push_back(
        "Type help for commands, status for the address friends join at, stop to shut down.");
    return lines;
}

std::optional<std::string> one_family_notice(const Ready& ready) {
    if (ready.ipv4 == ready.ipv6) {
        return std::nullopt;
    }
    const std::string_view missing = ready.ipv4 ? "IPv6" : "IPv4";
    const std::string_view bound = ready.ipv4 ? "IPv4" : "IPv6";
    return "UDP port " + std::to_string(ready.port) + " is already used for " +
           std::string(missing) + " by another program: only " + std::string(bound) +
           " trainers can join over UDP. Pick another with --port or in the .ini.";
}

std::string start_failure(std::uint16_t port, const net::Error& error) {
    return "Could not start the server on port " + std::to_string(port) + ": " + error.message +
           "\nIs another server already using it? Pick another with --port or in the .ini.\n";
}

namespace {

// What the program has to say before it starts the server, on standard output and error.
void write_both(const std::string& out, const std::string& err) {
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
}

// What the operator is shown: each line on the console, and in the log file after the time.
class Screen {
public:
    explicit Screen(LogFile log) : log_(std::move(log)) {}

    void out(std::string_view line) { show(std::cout, line); }
    void err(std::string_view line) { show(std::cerr, line); }
    // Text of whole lines, each with its line feed.
    void out_text(std::string_view text) { each_line(text, std::cout); }
    void err_text(std::string_view text) { each_line(text, std::cerr); }
    void log_only(std::string_view line) { log(line); }

private:
    void show(std::ostream& stream, std::string_view line) {
        stream << line << '\n' << std::flush;
        log(line);
    }
    void each_line(std::string_view lines, std::ostream& stream) {
        while (!lines.empty()) {
            show(stream, text::take_line(lines));
        }
    }
    void log(std::string_view line) {
        if (auto warning = log_.write(line, os::local_time_now())) {
            std::cerr << *warning << '\n' << std::flush;
        }
    }

    LogFile log_;
};

LogFile log_for(const Config& settings) {
    return LogFile(config::file_setting(settings.log_file),
                   std::uint64_t{settings.log_max_kb} * 1024);
}

// The settings that the command line and the settings file give, or the end of the program.
std::variant<Prepared, Exit> settings_for(std::span<const std::string> args) {
    auto parsed = parse_options(args, config::default_ini_path());
    if (auto* exit = std::get_if<Exit>(&parsed)) {
        return std::move(*exit);
    }
    return prepare(std::get<Options>(parsed));
}

// The server thread, and how it ended: `run`'s result, or none after a fault or when the
// thread could not start (the events channel then disconnects at once).
class ServerThread {
public:
    ServerThread(const Config& settings, Receiver<std::string> console, Sender<Event> events,
                 StopFlag stop, Receiver<ControlRequest> control) {
        try {
            thread_.emplace([this, settings, console = std::move(console),
                             events = std::move(events), stop = std::move(stop),
                             control = std::move(control)]() mutable {
                try {
                    result_.emplace(run(std::move(settings), std::move(console), std::move(events),
                                        stop, std::move(control)));
                } catch (...) {
                    // Left empty: reported as an unexpected stop.
                }
            });
        } catch (const std::system_error&) {
            // The events sender went with the thread's body: the main thread sees no events.
        }
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() { join(); }

    void join() {
        if (thread_ && thread_->joinable()) {
            thread_->join();
        }
    }
    // Only once joined.
    const std::optional<net::Status>& result() const { return result_; }

private:
    std::optional<net::Status> result_;
    std::optional<std::thread> thread_;
};

// The console reader blocks on standard input, which nothing can interrupt, so it is the one
// thread that is never joined; the process ends with it still reading.
std::shared_ptr<ConsoleInput> start_console_reader(Sender<std::string> lines) {
    auto input = std::make_shared<ConsoleInput>();
    try {
        std::thread(read_console, std::move(lines), input).detach();
    } catch (const std::system_error&) {
        // The server runs on without console input.
        std::lock_guard lock(input->mutex);
        input->ended = true;
    }
    return input;
}

// The main thread's whole work while the server runs: the banner once it is ready, then every
// line the server side sends, until it has stopped.
void print_events(Receiver<Event>& events, const Prepared& prepared, Screen& screen) {
    while (true) {
        auto got = events.recv();
        if (got.status != RecvStatus::Item || std::holds_alternative<Stopped>(*got.item)) {
            return;
        }
        if (const auto* ready = std::get_if<Ready>(&*got.item)) {
            for (const auto& line :
                 banner(prepared.settings, prepared.path_read, *ready, local_addresses())) {
                screen.out(line);
            }
            if (auto notice = one_family_notice(*ready)) {
                screen.out(*notice);
            }
        } else if (const auto* print = std::get_if<Print>(&*got.item)) {
            screen.out(print->text);
        } else if (const auto* logged = std::get_if<Logged>(&*got.item)) {
            screen.log_only(logged->text);
        }
    }
}

// A server that did not run to its orderly end says why, and its window stays open for the
// operator to read it.
int exit_code(const std::optional<net::Status>& result, std::uint16_t port, ConsoleInput& input,
              Screen& screen) {
    if (!result) {
        screen.err("The server stopped unexpectedly.");
        hold_window_open(input);
        return exit_failed;
    }
    if (!result->ok()) {
        screen.err_text(start_failure(port, result->error()));
        hold_window_open(input);
        return exit_failed;
    }
    return exit_ok;
}

// The control endpoint for ctl. A second server with the same settings file would share the
// log, the bans file and most likely the port with the first, so it does not start at all;
// it says so on standard error alone, as the log is the first one's.
std::variant<control::Endpoint, Exit, std::string> control_endpoint(const Prepared& prepared) {
    auto endpoint = control::Endpoint::open(prepared.settings_path);
    if (endpoint) {
        return std::move(*endpoint);
    }
    if (endpoint.error().held) {
        return Exit{exit_failed,
                    {},
                    "Another server is already running with " +
                        os::path_to_utf8(prepared.settings_path) + " (it holds " +
                        endpoint.error().message + "): stop it first, or give this one a " +
                        "settings file of its own with --config.\n"};
    }
    return "ctl cannot reach this server: " + endpoint.error().message + ".";
}

}  // namespace

int program(std::span<const std::string> args) {
    // Before anything opens a file or a socket, which could otherwise become standard input.
    if (!os::open_standard_streams()) {
        std::cerr << "The server cannot start: standard input, output or error is closed and the "
                     "null device cannot be opened in its place.\n"
                  << std::flush;
        return exit_failed;
    }
    terminal::Setup console_setup;
    if (!args.empty() && args.front() == "ctl") {
        const auto result = ctl::run_ctl(args.subspan(1), config::default_ini_path());
        write_both(result.out, result.err);
        return result.code;
    }

    auto settings = settings_for(args);
    if (const auto* exit = std::get_if<Exit>(&settings)) {
        write_both(exit->out, exit->err);
        return exit->code;
    }
    const Prepared& prepared = std::get<Prepared>(settings);
    auto endpoint = control_endpoint(prepared);
    if (const auto* exit = std::get_if<Exit>(&endpoint)) {
        write_both(prepared.out + exit->out, prepared.err + exit->err);
        // Like any server that could not start, its window stays open to be read.
        auto [lines, unread] = make_channel<std::string>();
        hold_window_open(*start_console_reader(std::move(lines)));
        return exit->code;
    }
    Screen screen(log_for(prepared.settings));
    screen.out_text(prepared.out);
    screen.err_text(prepared.err);
    if (const auto* warning = std::get_if<std::string>(&endpoint)) {
        screen.err(*warning);
    }

    auto [console_tx, console_rx] = make_channel<std::string>();
    auto [event_tx, event_rx] = make_channel<Event>();
    auto [control_tx, control_rx] = make_channel<ControlRequest>();
    StopFlag stop = make_stop_flag();
    // Ctrl+C, a hang-up, SIGTERM or closing the window stop the server as `stop` does.
    std::optional<terminal::StopRequests> requests;
    requests.emplace(stop);
    std::optional<ControlServer> control;
    if (auto* open = std::get_if<control::Endpoint>(&endpoint)) {
        control.emplace(std::move(*open), std::move(control_tx));
    }

    ServerThread server(prepared.settings, std::move(console_rx), std::move(event_tx), stop,
                        std::move(control_rx));
    const auto input = start_console_reader(std::move(console_tx));
    print_events(event_rx, prepared, screen);
    server.join();
    control.reset();
    requests.reset();
    return exit_code(server.result(), prepared.settings.port, *input, screen);
}

}  // namespace halvard::startup
