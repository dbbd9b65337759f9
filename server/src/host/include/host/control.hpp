// `halvard-server ctl`: one console command for the server that runs with the same settings
// file on this PC, and the server's side of it. The server's "halvard-ctl" thread takes one
// client at a time from the control endpoint (platform/control.hpp), hands its command to the
// main loop and writes back the lines the command printed. Every wait on a client is bounded,
// so a client that connects and sends nothing holds the endpoint for a few seconds at most.
//
// On the connection: the client sends the command as one line; the server answers
// "halvard-ctl ok N" and the N lines, or "halvard-ctl refused" to a peer it does not trust, or
// "halvard-ctl stopping" when the server is on its way down and runs no more commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/control.hpp"
#include "sync/channel.hpp"

namespace halvard {

// A command sent with ctl, for the main loop, which answers on `reply` with the command's
// lines.
struct ControlRequest {
    std::string line;
    Sender<std::vector<std::string>> reply;
};

namespace ctl {

inline constexpr std::size_t max_request = 4096;
// How long a client has to send its command, the loop to answer, and the client to read it.
inline constexpr std::chrono::milliseconds request_wait{5000};
inline constexpr std::chrono::milliseconds reply_wait{10000};
inline constexpr std::chrono::milliseconds write_wait{5000};
// How long the client waits for the server, all in all.
inline constexpr std::chrono::milliseconds client_wait{15000};

// The reply as it goes over the connection. Line ends inside a line become spaces, so that
// the count holds.
std::string reply_text(std::span<const std::string> lines);
// What the client makes of the reply's first line: the number of lines that follow; none for
// anything but an "ok".
std::optional<std::size_t> reply_count(std::string_view first_line);

// What ctl prints and its exit code.
struct CtlResult {
    int code = 0;
    std::string out;
    std::string err;
};

// The whole of `halvard-server ctl ARGS...` (the arguments after "ctl").
CtlResult run_ctl(std::span<const std::string> args,
                  const std::filesystem::path& default_settings_path);

}  // namespace ctl

// The server's side: owns the endpoint and the thread that serves it. Destroying it stops the
// thread and joins it.
class ControlServer {
public:
    ControlServer(control::Endpoint endpoint, Sender<ControlRequest> requests);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    ~ControlServer();

private:
    void serve();
    void answer(control::Connection& client);

    control::Endpoint endpoint_;
    Sender<ControlRequest> requests_;
    std::optional<std::thread> thread_;
};

}  // namespace halvard
