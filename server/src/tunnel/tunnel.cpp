// The tunnel runner: the search for cloudflared, its command line, the watcher that reads its
// output, and the stop.
#include "tunnel/tunnel.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/os.hpp"
#include "platform/program_names.hpp"
#include "sync/helper_thread.hpp"
#include "text/utf8_text.hpp"

namespace halvard {

namespace tunnel {

struct ChildCell {
    std::mutex mutex;
    std::optional<process::Child> child;
    // The child's id until it has been waited for or taken by the stop (0 then), readable
    // without the mutex, which the watcher holds while it waits for cloudflared's end.
    std::atomic<std::int64_t> running_id{0};
};

namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st);
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_quick_tunnel_host(std::string_view host) {
    const std::size_t suffix = quick_tunnel_domain.size() + 1;
    if (host.size() <= suffix) {
        return false;
    }
    if (!host.ends_with(quick_tunnel_domain) || host[host.size() - suffix] != '.') {
        return false;
    }
    const std::string_view label = host.substr(0, host.size() - suffix);
    if (label.empty() || label.size() > 63) {
        return false;
    }
    if (label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        if (!is_label_char(c)) {
            return false;
        }
    }
    return true;
}

bool ends_host(char32_t c) {
    if (utf8::is_space(c)) {
        return true;
    }
    switch (c) {
        case U'"':
        case U'\'':
        case U')':
        case U'/':
        case U'>':
        case U']':
        case U'|':
            return true;
        default:
            return false;
    }
}

// The token is a secret: whatever cloudflared says, it is never shown on the console.
std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 1)) {
        text.replace(at, secret.size(), "[token]");
    }
    return text;
}

void write_url_file(const std::optional<fs::path>& path, const std::string& url) {
    if (!path) {
        return;
    }
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    f << url << '\n';
}

void remove_url_file(const std::optional<fs::path>& path) {
    if (!path) {
        return;
    }
    std::error_code ec;
    fs::remove(*path, ec);
}

struct WatchInputs {
    process::ReadPipe pipe;
    TunnelRunner::Report report;
    std::string tunnel_url;  // trimmed
    std::string token;       // trimmed; only to keep it out of what is shown
    std::optional<fs::path> url_file;
    StopFlag stopping;
    // Raised by the stop with `stopping`: it ends the watcher's waits on the output and on
    // cloudflared's end, whoever else holds the pipe open.
    std::shared_ptr<process::Wakeup> wake;
    TunnelState state;
    std::shared_ptr<ChildCell> child;
    bool named = false;

    bool stopped() const { return stopping->load(); }
};

constexpr std::size_t output_chunk = 8192;

// The new status goes into the cell, and its sentence to the operator.
void tell(const TunnelState& state, const TunnelRunner::Report& report,
          const TunnelStatus& status) {
    state.set(status);
    if (report) {
        report(status.describe());
    }
}

// One line of cloudflared's output; false when the reading ends with it.
bool take_line(std::string line, OutputWatch& output, const WatchInputs& inputs) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A line that is not UTF-8 ends the reading like a read error.
    if (!utf8::valid(line) || inputs.stopped()) {
        return false;
    }
    if (auto url = output.on_line(utf8::trim(line))) {
        write_url_file(inputs.url_file, *url);
        tell(inputs.state, inputs.report, TunnelStatus::running(*url));
    }
    return true;
}

// Takes every whole line off the front of `pending`; false when the reading ends with one.
bool take_whole_lines(std::string& pending, OutputWatch& output, const WatchInputs& inputs) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!take_line(std::move(line), output, inputs)) {
            return false;
        }
    }
    return true;
}

// Reads cloudflared's output until it ends, a read fails, a line ends the reading or the
// runner stops. The reads wait on the output and the stop's wake-up together: nothing wakes this
// thread while cloudflared is quiet, and a stop is seen at once even while something else
// (a process cloudflared started) keeps the pipe open.
void follow_output(WatchInputs& inputs, OutputWatch& output) {
    std::string pending;
    std::uint8_t chunk[output_chunk];
    for (;;) {
        auto got = inputs.pipe.read_or_wake(chunk, *inputs.wake);
        if (!got || !*got) {
            return;  // a read error, or the stop
        }
        if (**got == 0) {
            if (!pending.empty()) {
                take_line(std::move(pending), output, inputs);
            }
            return;
        }
        pending.append(reinterpret_cast<const char*>(chunk), **got);
        if (!take_whole_lines(pending, output, inputs)) {
            return;
        }
    }
}

// cloudflared ended on its own (or stopped talking): how it exited, once it has; none when the
// runner stopped first or the child cannot be waited for. The stop raises the wake-up before
// it takes the cell, so this wait never keeps the stop from ending cloudflared.
std::optional<std::string> wait_for_exit(const WatchInputs& inputs) {
    std::lock_guard lock(inputs.child->mutex);
    if (!inputs.child->child) {
        return std::nullopt;
    }
    auto waited = inputs.child->child->wait_or_wake(*inputs.wake);
    if (!waited || !*waited) {
        return std::nullopt;
    }
    inputs.child->running_id.store(0);
    return "exited with " + describe_exit(**waited);
}

void watch(WatchInputs inputs) {
    os::set_thread_name("halvard-tunnel");
    OutputWatch output(inputs.named, inputs.tunnel_url);
    follow_output(inputs, output);
    inputs.pipe.close();
    if (inputs.stopped()) {
        return;
    }
    const auto exit_text = wait_for_exit(inputs);
    // A stop that came while we waited is a shutdown, not a failure.
    if (inputs.stopped()) {
        return;
    }
    remove_url_file(inputs.url_file);
    std::string reason = output.last_error() ? *output.last_error()
                         : exit_text         ? *exit_text
                                             : std::string("cloudflared stopped unexpectedly");
    tell(inputs.state, inputs.report,
         TunnelStatus::failed(without_secret(std::move(reason), inputs.token)));
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, const std::optional<fs::path>& exe_dir,
                                     std::string_view path_list, char separator) {
    const fs::path file = os::path_from_utf8(name);
    if (exe_dir && is_plain_file(*exe_dir / file)) {
        return *exe_dir / file;
    }
    while (!path_list.empty()) {
        const std::size_t cut = path_list.find(separator);
        std::string_view dir = path_list.substr(0, cut);
        path_list = cut == std::string_view::npos ? std::string_view() : path_list.substr(cut + 1);
        // Windows PATH entries may be quoted.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
            dir = dir.substr(1, dir.size() - 2);
        }
        // An empty entry would mean the current directory; a program from wherever the
        // server happens to be started is not taken.
        if (dir.empty()) {
            continue;
        }
        const fs::path candidate = os::path_from_utf8(dir) / file;
        if (is_plain_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string describe_exit(const process::ExitStatus& status) {
    if (status.code) {
        const std::uint32_t code = *status.code;
        if (code & 0x80000000u) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
            return std::string("exit code: ") + hex;
        }
        return "exit code: " + std::to_string(code);
    }
    if (status.signal) {
        return "signal: " + std::to_string(*status.signal);
    }
    return "exit code: unknown";
}

process::Command command_for(const fs::path& program, std::uint16_t bridge_port,
                             std::string_view tunnel_token) {
    process::Command cmd;
    cmd.program = program;
    const std::string_view token = utf8::trim(tunnel_token);
    if (token.empty()) {
        cmd.args = {"tunnel", "--no-autoupdate", "--url",
                    "http://127.0.0.1:" + std::to_string(bridge_port)};
    } else {
        // `tunnel run` reads the token from TUNNEL_TOKEN. On the command line, every local
        // user could read it in the process list.
        cmd.args = {"tunnel", "--no-autoupdate", "run"};
        cmd.env.emplace_back(token_variable, token);
    }
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Pipe;
    return cmd;
}

std::optional<std::string> OutputWatch::on_line(std::string_view line) {
    if (line.find("ERR ") != std::string_view::npos ||
        line.find("FTL ") != std::string_view::npos ||
        line.find("failed") != std::string_view::npos) {
        last_error_ = std::string(utf8::prefix_chars(line, error_chars));
    }
    if (announced_) {
        return std::nullopt;
    }
    if (!named_ && !quick_url_) {
        quick_url_ = extract_quick_tunnel_url(line);
    }
    if (line.find("Registered tunnel connection") == std::string_view::npos) {
        return std::nullopt;
    }
    if (named_) {
        announced_ = true;
        return tunnel_url_.empty() ? std::string(named_tunnel_text) : tunnel_url_;
    }
    if (!quick_url_) {
        return std::nullopt;  // the next registration may come after the address
    }
    announced_ = true;
    return quick_url_;
}

}  // namespace tunnel

std::optional<std::filesystem::path> find_cloudflared() {
    return tunnel::find_program(cloudflared_program_name, os::executable_dir(),
                                os::env_var("PATH").value_or(std::string()),
                                os::path_list_separator());
}

std::optional<std::string> extract_quick_tunnel_url(std::string_view line) {
    constexpr std::string_view scheme = "https://";
    for (std::size_t at = line.find(scheme); at != std::string_view::npos;
         at = line.find(scheme, at + scheme.size())) {
        const std::size_t start = at + scheme.size();
        std::size_t end = start;
        while (end < line.size()) {
            std::size_t len;
            if (tunnel::ends_host(utf8::at(line, end, len))) {
                break;
            }
            end += len;
        }
        const std::string_view host = line.substr(start, end - start);
        if (tunnel::is_quick_tunnel_host(host)) {
            return std::string(scheme) + std::string(host);
        }
    }
    return std::nullopt;
}

std::optional<TunnelRunner> TunnelRunner::start(std::uint16_t bridge_port, const Config& settings,
                                                TunnelState state, Report report) {
    return start_program(find_cloudflared(), bridge_port, settings, std::move(state),
                         std::move(report));
}

std::optional<TunnelRunner> TunnelRunner::start_program(
    const std::optional<std::filesystem::path>& program, std::uint16_t bridge_port,
    const Config& settings, TunnelState state, Report report) {
    if (!program) {
        tunnel::tell(state, report, TunnelStatus::not_found());
        return std::nullopt;
    }
    state.set(TunnelStatus::starting());

    const std::string token(utf8::trim(settings.tunnel_token));
    auto child = process::Child::start(tunnel::command_for(*program, bridge_port, token));
    if (!child) {
        tunnel::tell(state, report,
                     TunnelStatus::failed("could not run " + os::path_to_utf8(*program) + ": " +
                                          child.error().message));
        return std::nullopt;
    }

    TunnelRunner runner;
    runner.url_file_ = settings.url_file;
    runner.stopping_ = make_stop_flag();
    runner.child_ = std::make_shared<tunnel::ChildCell>();
    auto diagnostics = child->take_stderr();
    runner.child_->running_id.store(child->id());
    runner.child_->child.emplace(std::move(*child));
    // Without a wake-up the watcher could not be stopped: then there is none, as when its
    // thread cannot start.
    if (auto wake = process::Wakeup::open()) {
        runner.wake_ = std::make_shared<process::Wakeup>(std::move(*wake));
    }

    if (diagnostics && runner.wake_) {
        tunnel::WatchInputs inputs{std::move(*diagnostics),
                                   std::move(report),
                                   std::string(utf8::trim(settings.tunnel_url)),
                                   token,
                                   settings.url_file,
                                   runner.stopping_,
                                   runner.wake_,
                                   state,
                                   runner.child_,
                                   !token.empty()};
        try {
            runner.watcher_.emplace(tunnel::watch, std::move(inputs));
        } catch (const std::system_error&) {
            // The tunnel may still come up; it just will not be announced.
        }
    }
    return runner;
}

TunnelRunner& TunnelRunner::operator=(TunnelRunner&& other) noexcept {
    if (this != &other) {
        stop();
        url_file_ = std::move(other.url_file_);
        stopping_ = std::move(other.stopping_);
        wake_ = std::move(other.wake_);
        child_ = std::move(other.child_);
        take_helper(watcher_, other.watcher_);
    }
    return *this;
}

TunnelRunner::~TunnelRunner() {
    stop();
}

void TunnelRunner::stop() {
    if (!stopping_ || !child_) {
        return;
    }
    stopping_->store(true);
    if (wake_) {
        wake_->raise();  // before the cell: a watcher waiting for cloudflared's end lets go of it
    }
    {
        std::lock_guard lock(child_->mutex);
        if (auto running = std::move(child_->child)) {
            child_->child.reset();
            child_->running_id.store(0);
            (void)running->terminate();  // it may have ended already
            (void)running->wait();
        }  // its handles (and on Windows its job) are released here
    }
    tunnel::remove_url_file(url_file_);
    join_helper(watcher_);
    stopping_.reset();
    wake_.reset();
    child_.reset();
}

std::optional<std::int64_t> TunnelRunner::child_id() const {
    if (!child_) {
        return std::nullopt;
    }
    const std::int64_t id = child_->running_id.load();
    return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
}

}  // namespace halvard
