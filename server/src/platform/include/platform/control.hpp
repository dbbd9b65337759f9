// The control endpoint: where `halvard-server ctl` reaches the server that runs with the same
// settings file on this PC. On Linux a Unix socket beside the settings file, mode 0600, whose
// peers must be the server's own user or root; on Windows a named pipe named after the settings
// file's full path, open only to the server's user and the Administrators and never to another
// computer. There is no network listener. Implemented in control_posix.cpp and
// control_win32.cpp; the naming rules, in control.cpp, are portable so that they can be checked
// anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"

namespace halvard::control {

using Millis = std::chrono::milliseconds;

// One connection, from either end. Every wait is bounded by the caller's time-out. Closing it
// on the server's side lets the client read what was written first.
class Connection {
public:
    struct Native;
    explicit Connection(std::unique_ptr<Native> native);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The bytes up to and including the first line feed, or all that came before the other end
    // closed; none after `wait` in all, past `limit` bytes, or on an error.
    std::optional<std::string> read_line(std::size_t limit, Millis wait);
    // True once every byte is written within `wait`.
    bool write_all(std::string_view bytes, Millis wait);
    // The server's end of a reply: waits at most `wait` for the client to have read it and
    // closed, where closing first would lose what the client has not read yet (Windows).
    void finish(Millis wait);
    // The peer is the server's own user, root or an Administrator.
    bool trusted() const;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // What came within the deadline: a count of bytes, 0 once the other end has closed; none
    // on an error or when the time ran out.
    std::optional<std::size_t> read_some(std::span<char> buf, Deadline deadline);

    std::unique_ptr<Native> native_;
    std::string pending_;  // read past the last line handed out
};

// Why the endpoint could not be opened.
struct OpenError {
    bool held = false;  // another running server holds it
    std::string message;
};

// The server's end. `accept` blocks without timer wake-ups until a client comes or `stop` is
// called, from any thread.
class Endpoint {
public:
    struct Native;
    // Takes the endpoint for the settings file at `settings_path`; a stale one that a crashed
    // server left behind is replaced.
    static Outcome<Endpoint, OpenError> open(const std::filesystem::path& settings_path);

    explicit Endpoint(std::unique_ptr<Native> native);
    Endpoint(Endpoint&&) noexcept;
    Endpoint& operator=(Endpoint&&) noexcept;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint();

    // The next client, or none once stopped (or when the system fails us; a short pause then
    // keeps a failing endpoint from spinning).
    std::optional<Connection> accept();
    void stop() const;
    bool stopped() const;

private:
    std::unique_ptr<Native> native_;
};

// Why a client could not reach a server.
enum class ConnectFailure {
    NoServer,  // nothing listens for that settings file
    Refused,   // something listens, but this user may not use it
    Failed,    // the system said something else (message)
};
struct ConnectError {
    ConnectFailure failure = ConnectFailure::Failed;
    std::string message;
};

// The client's end, for the server that runs with the settings file at `settings_path`.
Outcome<Connection, ConnectError> connect(const std::filesystem::path& settings_path, Millis wait);

// ---- naming, portable ----

// The settings file as both ends name it: absolute, with links and dots resolved as far as
// the path exists.
std::filesystem::path settings_identity(const std::filesystem::path& settings_path);

// Where the Unix socket goes, in the order tried: the settings file's path with ".ctl" after
// it; then "ctl" in a folder of the server's own under `temp`, named after a hash of the
// settings file's path, which the server makes 0700 and checks, so that nobody else can put a
// socket there or reach through it. The second place serves where the first does not fit a
// socket address (`max_path` bytes) or its folder cannot be written (a read-only disk).
struct SocketPlace {
    std::string path;
    std::string folder;  // empty when the socket is beside the settings file
};
std::vector<SocketPlace> socket_places(const std::string& settings_utf8, std::size_t max_path,
                                       const std::string& temp);

// The named pipe's name: "\\.\pipe\halvard-server-" and the settings file's full path in
// ASCII lower case with every backslash made a slash (a pipe's name may hold anything but a
// backslash), or a hash of it where that would pass the 256 characters a pipe's name may have.
std::string pipe_name(const std::string& settings_utf8);

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits: short and stable names.
std::string name_hash(std::string_view bytes);

}  // namespace halvard::control
