// `halvard-server ctl` and the server's "halvard-ctl" thread.
#include "host/control.hpp"

#include <charconv>
#include <system_error>

#include <halvard/proto/utf8.hpp>

#include "platform/os.hpp"
#include "sync/helper_thread.hpp"
#include "text/ascii_text.hpp"

namespace halvard {

namespace ctl {

namespace {

constexpr std::string_view ok_header = "halvard-ctl ok ";
constexpr std::string_view refused_reply = "halvard-ctl refused\n";
constexpr std::string_view stopping_reply = "halvard-ctl stopping\n";
// A reply line can be long (a player list with long addresses), never this long.
constexpr std::size_t max_reply_line = 64 * 1024;
constexpr std::size_t max_reply_lines = 10000;

constexpr std::string_view ctl_usage =
    "usage: halvard-server ctl [--config FILE] COMMAND [ARGUMENT...]\n"
    "Sends one console command (help lists them) to the server running with that settings\n"
    "file on this PC, and prints its answer.\n";

// A line as `read_line` hands it out, without its line end.
std::string without_line_end(std::string_view line) {
    return std::string(text::take_line(line));
}

CtlResult failed(std::string line) {
    return CtlResult{1, {}, std::move(line) + "\n"};
}

// The system's refusal to connect and the server's own "refused" both mean this.
CtlResult refused(const std::string& shown) {
    return failed("The server with " + shown +
                  " refused: ctl is for the user it runs as (and root or the Administrators).");
}

// Sends the command and reads the answer.
CtlResult exchange(control::Connection& server, const std::string& command,
                   const std::string& shown) {
    if (!server.write_all(command + "\n", write_wait)) {
        return failed("The server with " + shown + " did not take the command.");
    }
    const auto first = server.read_line(max_reply_line, reply_wait + request_wait);
    if (!first) {
        return failed("The server with " + shown + " did not answer.");
    }
    const std::string header = without_line_end(*first);
    if (header + "\n" == refused_reply) {
        return refused(shown);
    }
    if (header + "\n" == stopping_reply) {
        return failed("The server with " + shown + " is stopping and runs no more commands.");
    }
    const auto count = reply_count(header);
    if (!count) {
        return failed("The server with " + shown + " did not answer.");
    }
    CtlResult result;
    for (std::size_t i = 0; i < *count; ++i) {
        const auto line = server.read_line(max_reply_line, write_wait);
        if (!line) {
            return failed("The server with " + shown + " broke off its answer.");
        }
        result.out += without_line_end(*line) + "\n";
    }
    return result;
}

}  // namespace

std::string reply_text(std::span<const std::string> lines) {
    std::string text(ok_header);
    text += std::to_string(lines.size()) + "\n";
    for (const auto& line : lines) {
        for (const char c : line) {
            text += c == '\n' || c == '\r' ? ' ' : c;
        }
        text += '\n';
    }
    return text;
}

std::optional<std::size_t> reply_count(std::string_view first_line) {
    if (!first_line.starts_with(ok_header)) {
        return std::nullopt;
    }
    const std::string_view digits = first_line.substr(ok_header.size());
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
        count > max_reply_lines) {
        return std::nullopt;
    }
    return count;
}

CtlResult run_ctl(std::span<const std::string> args,
                  const std::filesystem::path& default_settings_path) {
    std::filesystem::path settings = default_settings_path;
    std::size_t at = 0;
    if (at < args.size() && (args[at] == "--config" || args[at] == "-c")) {
        if (at + 1 >= args.size()) {
            return CtlResult{2, {}, args[at] + " needs a file\n\n" + std::string(ctl_usage)};
        }
        settings = os::path_from_utf8(args[at + 1]);
        at += 2;
    }
    std::string command;
    for (; at < args.size(); ++at) {
        command += (command.empty() ? "" : " ") + args[at];
    }
    if (utf8::trim(command).empty() || command.size() >= max_request ||
        command.find_first_of("\r\n") != std::string::npos) {
        return CtlResult{2, {}, std::string(ctl_usage)};
    }

    const std::string shown = os::path_to_utf8(settings);
    auto server = control::connect(settings, client_wait);
    if (!server) {
        switch (server.error().failure) {
            case control::ConnectFailure::NoServer:
                return failed("No server is running with " + shown + ".");
            case control::ConnectFailure::Refused:
                return refused(shown);
            case control::ConnectFailure::Failed:
                break;
        }
        return failed("Could not reach the server with " + shown + ": " + server.error().message +
                      ".");
    }
    return exchange(*server, command, shown);
}

}  // namespace ctl

ControlServer::ControlServer(control::Endpoint endpoint, Sender<ControlRequest> requests)
    : endpoint_(std::move(endpoint)), requests_(std::move(requests)) {
    try {
        thread_.emplace([this] { serve(); });
    } catch (const std::system_error&) {
        // The server runs on without ctl.
    }
}

ControlServer::~ControlServer() {
    endpoint_.stop();
    join_helper(thread_);
}

void ControlServer::serve() {
    os::set_thread_name("halvard-ctl");
    while (auto client = endpoint_.accept()) {
        answer(*client);
    }
}

void ControlServer::answer(control::Connection& client) {
    if (!client.trusted()) {
        (void)client.write_all(ctl::refused_reply, ctl::write_wait);
        client.finish(ctl::write_wait);
        return;
    }
    auto line = client.read_line(ctl::max_request, ctl::request_wait);
    if (!line) {
        return;
    }
    std::string command = ctl::without_line_end(*line);
    auto [reply_tx, reply_rx] = make_channel<std::vector<std::string>>(1);
    std::optional<std::vector<std::string>> lines;
    if (!utf8::valid(command)) {
        lines.emplace(1, "A command must be UTF-8 text.");
    } else if (requests_.send(ControlRequest{std::move(command), reply_tx})) {
        reply_tx.reset();
        // The loop answers each command at its next pass; a loop that ends first drops the
        // request, and with it the reply's sender.
        if (auto got = reply_rx.recv_for(ctl::reply_wait); got.status == RecvStatus::Item) {
            lines = std::move(got.item);
        }
    }
    const std::string text = lines ? ctl::reply_text(*lines) : std::string(ctl::stopping_reply);
    if (client.write_all(text, ctl::write_wait)) {
        client.finish(ctl::write_wait);
    }
}

}  // namespace halvard
