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
#include "platform/os.hpp"
#include "platform/terminal.hpp"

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

void write_line(std::ostream& s, std::string_view text) {
    s << text << '\n' << std::flush;
}

}  // namespace

std::variant<Options, Exit> parse_options(std::span<const std::string> args,
                                          std::filesystem::path default_settings_path) {
    Options o;
    o.settings_path = std::move(default_settings_path);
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
            o.overrides.emplace_back("tunnel", "true");
            continue;
        }
        if (arg == "--no-tunnel") {
            o.overrides.emplace_back("tunnel", "false");
            continue;
        }
        const ValueOption* opt = nullptr;
        for (const auto& v : value_options) {
            if (arg == v.long_name || arg == v.short_name) {
                opt = &v;
            }
        }
        if (!opt) {
            return Exit{exit_bad_option, {}, "Unknown option: " + arg + "\n\n" + usage_line()};
        }
        if (i + 1 >= args.size()) {
            return Exit{exit_bad_option,
                        {},
                        arg + " needs " + std::string(opt->label) + "\n\n" + usage_line()};
        }
        const std::string& value = args[++i];
        if (opt->key.empty()) {
            o.settings_path = os::path_from_utf8(value);
        } else {
            o.overrides.emplace_back(std::string(opt->key), value);
        }
    }
    return o;
}

std::variant<Prepared, Exit> prepare(const Options& options) {
    auto loaded = Config::load_or_create_with_legacy(options.settings_path);
    Prepared p;
    p.settings = std::move(loaded.settings);
    p.path_read = std::move(loaded.path_read);
    const std::string shown = os::path_to_utf8(p.path_read);
    if (loaded.legacy) {
        p.out += "Note: " + std::string(config::settings_file_name) +
                 " not found; reading legacy " + shown + " instead.\n";
    }
    for (const auto& w : loaded.warnings) {
        p.err += shown + ": " + w + " (ignored)\n";
    }

    for (const auto& [key, value] : options.overrides) {
        if (auto refused = p.settings.set(key, value)) {
            Exit e{exit_bad_option, p.out, p.err + *refused + "\n"};
            return e;
        }
    }
    if (p.settings.tunnel) {
        auto dir = p.path_read.parent_path();
        p.settings.url_file =
            dir.empty() ? std::filesystem::path("tunnel-url.txt") : dir / "tunnel-url.txt";
    }
    return p;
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
    lines.push_back("  On this PC:            127.0.0.1:" + port);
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

std::string start_failure(std::uint16_t port, const net::Error& error) {
    return "Could not start the server on port " + std::to_string(port) + ": " + error.message +
           "\nIs another server already using it? Pick another with --port or in the .ini.\n";
}

int program(std::span<const std::string> args) {
    terminal::Setup console_setup;

    auto parsed = parse_options(args, config::default_ini_path());
    if (auto* e = std::get_if<Exit>(&parsed)) {
        std::cout << e->out << std::flush;
        std::cerr << e->err << std::flush;
        return e->code;
    }
    auto prepared = prepare(std::get<Options>(parsed));
    if (auto* e = std::get_if<Exit>(&prepared)) {
        std::cout << e->out << std::flush;
        std::cerr << e->err << std::flush;
        return e->code;
    }
    Prepared& p = std::get<Prepared>(prepared);
    std::cout << p.out << std::flush;
    std::cerr << p.err << std::flush;

    auto [console_tx, console_rx] = make_channel<std::string>();
    auto [event_tx, event_rx] = make_channel<Event>();
    StopFlag stop = make_stop_flag();
    // Ctrl+C, a hang-up, SIGTERM or closing the window stop the server as `stop` does.
    std::optional<terminal::StopRequests> requests;
    requests.emplace(stop);

    // How the server thread ended: `run`'s result, or none after a fault.
    std::optional<net::Status> result;
    std::optional<std::thread> server;
    try {
        server.emplace([&result, settings = p.settings, console = std::move(console_rx),
                        events = std::move(event_tx), stop]() mutable {
            try {
                result.emplace(
                    run(std::move(settings), std::move(console), std::move(events), stop));
            } catch (...) {
                // Left empty: reported as an unexpected stop.
            }
        });
    } catch (const std::system_error&) {
        event_tx.reset();
    }

    auto input = std::make_shared<ConsoleInput>();
    try {
        std::thread(read_console, std::move(console_tx), input).detach();
    } catch (const std::system_error&) {
        // The server runs on without console input.
        std::lock_guard lock(input->mutex);
        input->ended = true;
    }

    while (true) {
        auto got = event_rx.recv();
        if (got.status != RecvStatus::Item) {
            break;
        }
        if (std::holds_alternative<Stopped>(*got.item)) {
            break;
        }
        if (const auto* ready = std::get_if<Ready>(&*got.item)) {
            for (const auto& line : banner(p.settings, p.path_read, *ready, local_addresses())) {
                write_line(std::cout, line);
            }
        } else if (const auto* print = std::get_if<Print>(&*got.item)) {
            write_line(std::cout, print->text);
        }
    }
    if (server) {
        server->join();
    }
    requests.reset();

    if (!result) {
        std::cerr << "The server stopped unexpectedly.\n" << std::flush;
        hold_window_open(*input);
        return exit_failed;
    }
    if (!result->ok()) {
        std::cerr << start_failure(p.settings.port, result->error()) << std::flush;
        hold_window_open(*input);
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace halvard::startup
