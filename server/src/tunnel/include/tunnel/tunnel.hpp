// The Cloudflare tunnel runner: finds cloudflared, runs it hidden and pointed at the local
// WebSocket bridge, reads its diagnostic output until the tunnel is connected, announces the
// address friends join at (on the console and in tunnel-url.txt), and reports when cloudflared
// ends. Destroying the runner ends cloudflared and removes tunnel-url.txt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "platform/process.hpp"
#include "sync/stop_flag.hpp"
#include "tunnel/status.hpp"

namespace halvard {

// cloudflared next to the running executable, else in the first PATH directory that has it.
std::optional<std::filesystem::path> find_cloudflared();

// The quick-tunnel address ("https://" and the host) in one line of cloudflared's output.
std::optional<std::string> extract_quick_tunnel_url(std::string_view line);

namespace tunnel {

inline constexpr std::string_view quick_tunnel_domain = "trycloudflare.com";
inline constexpr std::string_view named_tunnel_text =
    "Named Cloudflare Tunnel (configured in Cloudflare dashboard)";
inline constexpr std::string_view token_variable = "TUNNEL_TOKEN";
inline constexpr std::size_t error_chars = 160;

// The search of find_cloudflared over given places: `exe_dir`, then each directory of
// `path_list` (separated by `separator`). Only regular files count, not links or directories.
std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::optional<std::filesystem::path>& exe_dir,
    std::string_view path_list, char separator);

// "exit code: 1", "exit code: 0xc0000005" (high bit set), "signal: 9".
std::string describe_exit(const process::ExitStatus& status);

// What cloudflared is started with; the token, when there is one, goes in the environment.
process::Command command_for(const std::filesystem::path& program, std::uint16_t bridge_port,
                             std::string_view tunnel_token);

// Follows cloudflared's output, one trimmed line at a time, up to the announcement; pure, so
// that the watcher's decisions can be checked line by line.
class OutputWatch {
public:
    OutputWatch(bool named, std::string tunnel_url)
        : named_(named), tunnel_url_(std::move(tunnel_url)) {}
    // The address to announce, once, at the first registration that has one.
    std::optional<std::string> on_line(std::string_view line);
    // The last error line seen (its first 160 characters), if any.
    const std::optional<std::string>& last_error() const { return last_error_; }
    bool announced() const { return announced_; }

private:
    bool named_;
    std::string tunnel_url_;
    std::optional<std::string> quick_url_;
    std::optional<std::string> last_error_;
    bool announced_ = false;
};

struct ChildCell;  // the running cloudflared, shared by the watcher and the stop

}  // namespace tunnel

class TunnelRunner {
public:
    using Report = std::function<void(std::string)>;

    // Finds cloudflared and starts it for the bridge on 127.0.0.1:`bridge_port`, with the
    // settings' tunnel_token, tunnel_url and URL-file path. None when it could not start; the
    // status and one report line say why.
    static std::optional<TunnelRunner> start(std::uint16_t bridge_port, const Config& settings,
                                             TunnelState state, Report report);
    // The same with the program already looked for (none: not found).
    static std::optional<TunnelRunner> start_program(
        const std::optional<std::filesystem::path>& program, std::uint16_t bridge_port,
        const Config& settings, TunnelState state, Report report);

    TunnelRunner(TunnelRunner&&) noexcept = default;
    TunnelRunner& operator=(TunnelRunner&& other) noexcept;
    TunnelRunner(const TunnelRunner&) = delete;
    TunnelRunner& operator=(const TunnelRunner&) = delete;
    // Stops: ends cloudflared, waits for it, deletes the URL file, joins the watcher. No status
    // change and no report.
    ~TunnelRunner();

    // cloudflared's process id while it runs (none once it has ended or been stopped).
    std::optional<std::int64_t> child_id() const;

private:
    TunnelRunner() = default;
    void stop();

    std::optional<std::filesystem::path> url_file_;
    StopFlag stopping_;
    std::shared_ptr<process::Wakeup> wake_;  // ends the watcher's waits at the stop
    std::shared_ptr<tunnel::ChildCell> child_;
    std::optional<std::thread> watcher_;
};

}  // namespace halvard
