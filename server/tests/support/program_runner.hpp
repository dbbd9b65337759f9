// The real halvard-server (or any other child of a test) seen from outside: where the program
// is, its output pipes cut into lines, console lines written to its standard input, bounded
// waits for its exit, and ending it when the test is done with it.
//
// Two ways to read a pipe: `Lines` reads on the test's own thread as the test asks for lines
// (for a test that walks through the output in order), `LineLog` gathers every line on a thread
// of its own (so the program never blocks on a full pipe while the test is busy elsewhere, and a
// test can look back at any line).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace halvard::test {

// A path as a program started by the test sees it. Under Wine the build's Linux paths are on
// drive Z:, and a path without a drive would be taken on the program's current drive instead.
inline std::string native_path(const std::filesystem::path& path) {
    std::string p = os::path_to_utf8(path);
#ifdef _WIN32
    if (!p.empty() && p[0] == '/') {
        for (auto& c : p) {
            if (c == '/') {
                c = '\\';
            }
        }
        p = "Z:" + p;
    }
#endif
    return p;
}

#ifdef HALVARD_SERVER_EXE
// Only the tests that may start the real program know where it is.
inline std::filesystem::path server_exe() {
    return os::path_from_utf8(native_path(os::path_from_utf8(HALVARD_SERVER_EXE)));
}
#endif

// Text from one of a child's pipes, cut into lines as the test asks for them (a carriage return
// before the line feed, as Windows writes it, is dropped). Every line handed out is kept, so
// that a test can also look at what it skipped.
class Lines {
public:
    explicit Lines(std::optional<process::ReadPipe> pipe) : pipe_(std::move(pipe)) {}

    // The next line within `limit`; none at the end of the stream or when the time is up.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int reads = 0; reads < 100000; ++reads) {
            if (auto line = take_line()) {
                return line;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!pipe_ || ended_ || now >= end) {
                return std::nullopt;
            }
            fill(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        }
        return std::nullopt;
    }

    // The next line that starts with `prefix`, within `wait`; lines before it are skipped.
    std::optional<std::string> next_starting(
        const std::string& prefix, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (int reads = 0; reads < 100000; ++reads) {
            if (auto line = take_line()) {
                if (line->rfind(prefix, 0) == 0) {
                    return line;
                }
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!pipe_ || ended_ || now >= end) {
                return std::nullopt;
            }
            fill(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        }
        return std::nullopt;
    }

    // Everything up to the end of the stream (the child has exited), within `limit`, as one
    // text with the carriage returns dropped.
    std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        read_to_end(limit);
        std::string all;
        for (char c : buf_) {
            if (c != '\r') {
                all += c;
            }
        }
        buf_.clear();
        return all;
    }

    // The lines still to come, up to the end of the stream, within `limit`.
    std::vector<std::string> rest_lines(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        read_to_end(limit);
        std::vector<std::string> out;
        while (auto line = take_line()) {
            out.push_back(*line);
        }
        if (!buf_.empty()) {
            out.push_back(std::exchange(buf_, {}));
        }
        return out;
    }

    const std::vector<std::string>& seen() const { return seen_; }

private:
    std::optional<std::string> take_line() {
        const auto lf = buf_.find('\n');
        if (lf == std::string::npos) {
            return std::nullopt;
        }
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        seen_.push_back(line);
        return line;
    }
    void read_to_end(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 100000 && pipe_ && !ended_; ++i) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                break;
            }
            fill(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        }
    }
    // One read of at most 100 ms (and at most `left`).
    void fill(std::chrono::milliseconds left) {
        std::array<std::uint8_t, 4096> chunk{};
        const auto wait =
            std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
        auto n = pipe_->read_for(chunk, wait);
        if (!n) {
            if (!n.error().timed_out) {
                ended_ = true;
            }
            return;
        }
        if (*n == 0) {
            ended_ = true;
            return;
        }
        buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }

    std::optional<process::ReadPipe> pipe_;
    std::string buf_;
    std::vector<std::string> seen_;
    bool ended_ = false;
};

// Lines from one pipe, gathered by a thread of their own.
class LineLog {
public:
    explicit LineLog(process::ReadPipe pipe) : pipe_(std::move(pipe)) {
        thread_ = std::thread([this] { read(); });
    }
    ~LineLog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        thread_.join();
    }
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // The first line at or after index `from` that `match` accepts, waiting at most `wait`;
    // with its index.
    std::optional<std::pair<std::size_t, std::string>> wait_for(
        const std::function<bool(const std::string&)>& match, std::chrono::milliseconds wait,
        std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    return std::pair{i, lines_[i]};
                }
            }
            from = lines_.size();
            if (ended_ || changed_.wait_until(lock, until) == std::cv_status::timeout) {
                for (std::size_t i = from; i < lines_.size(); ++i) {
                    if (match(lines_[i])) {
                        return std::pair{i, lines_[i]};
                    }
                }
                return std::nullopt;
            }
        }
    }
    std::optional<std::pair<std::size_t, std::string>> wait_for_prefix(
        const std::string& prefix, std::chrono::milliseconds wait, std::size_t from = 0) {
        return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, wait, from);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    void read() {
        std::string partial;
        std::uint8_t chunk[4096];
        // Bounded: each read waits at most 100 ms, and the stream ends when the program does.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) {
                    break;
                }
            }
            auto n = pipe_.read_for(chunk, std::chrono::milliseconds(100));
            if (!n && n.error().timed_out) {
                continue;
            }
            if (!n || *n == 0) {
                break;
            }
            partial.append(reinterpret_cast<const char*>(chunk), *n);
            std::lock_guard lock(mutex_);
            for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, lf);
                partial.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        if (!partial.empty()) {
            lines_.push_back(partial);
        }
        ended_ = true;
        changed_.notify_all();
    }

    process::ReadPipe pipe_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool stop_ = false;
    bool ended_ = false;
    std::thread thread_;
};

// The banner line that names the UDP port on this PC: 127.0.0.1, or [::1] when only IPv6 is
// bound, and the port.
inline constexpr const char* banner_local_prefix = "  On this PC:            ";

// The port at the end of a banner "On this PC" line; none when it is no port.
inline std::optional<std::uint16_t> banner_port(const std::string& line) {
    const std::string local = banner_local_prefix;
    if (line.rfind(local, 0) != 0) {
        return std::nullopt;
    }
    const auto address = SockAddr::parse(std::string_view(line).substr(local.size()));
    if (!address || !address->ip.is_loopback() || address->port == 0) {
        return std::nullopt;
    }
    return address->port;
}

// One started child with its standard output and error read through `Log` (Lines or LineLog)
// and its standard input, when piped, there for console lines. Ending the object closes that
// input, gives the child a moment to end by itself and then ends it.
template <class Log>
class Program {
public:
    // Starts `cmd` with its output and error piped.
    explicit Program(process::Command cmd) {
        cmd.out = process::Stdio::Pipe;
        cmd.err = process::Stdio::Pipe;
        wants_input_ = cmd.in == process::Stdio::Pipe;
        auto child = process::Child::start(cmd);
        if (!child) {
            error_ = child.error().message;
            return;
        }
        adopt(std::move(*child));
    }
    // Takes over a child started elsewhere (none: it could not be started) with its pipes.
    explicit Program(std::optional<process::Child> child, bool wants_input = true)
        : wants_input_(wants_input) {
        if (!child) {
            error_ = "not started";
            return;
        }
        adopt(std::move(*child));
    }
    ~Program() {
        if (in_) {
            in_->close();
        }
        if (child_.valid()) {
            auto st = child_.wait_for(std::chrono::milliseconds(100));
            if (!st || !st->has_value()) {
                child_.terminate();
                child_.wait_for(std::chrono::seconds(10));
            }
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return child_.valid() && out_ && err_ && (in_ || !wants_input_); }
    const std::string& start_error() const { return error_; }
    Log& out() { return *out_; }
    Log& err() { return *err_; }
    std::int64_t id() const { return child_.id(); }

    // One console line.
    bool type(const std::string& line) {
        if (!in_) {
            return false;
        }
        const std::string text = line + "\n";
        return in_
            ->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .ok();
    }
    void close_input() {
        if (in_) {
            in_->close();
        }
    }

    // The exit code within `wait`; none while it still runs.
    std::optional<std::uint32_t> exit_code(
        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto st = child_.wait_for(wait);
        if (!st || !st->has_value() || !(*st)->code) {
            return std::nullopt;
        }
        return *(*st)->code;
    }

    // The UDP port from the banner's "On this PC" line, once the banner has come.
    std::optional<std::uint16_t> port(std::chrono::milliseconds wait = std::chrono::seconds(10))
        requires std::is_same_v<Log, LineLog>
    {
        auto line = out().wait_for_prefix(banner_local_prefix, wait);
        if (!line) {
            return std::nullopt;
        }
        return banner_port(line->second);
    }

private:
    void adopt(process::Child child) {
        child_ = std::move(child);
        in_ = child_.take_stdin();
        if (auto o = child_.take_stdout()) {
            out_.emplace(std::move(*o));
        }
        if (auto e = child_.take_stderr()) {
            err_.emplace(std::move(*e));
        }
    }

    process::Child child_;
    std::optional<process::WritePipe> in_;
    std::optional<Log> out_;
    std::optional<Log> err_;
    std::string error_;
    bool wants_input_ = true;
};

#ifdef HALVARD_SERVER_EXE
// The program started in `folder` with halvard-server.ini there holding `settings`, then
// `args`; `env` replaces the named variables.
inline process::Command server_command(const std::filesystem::path& folder,
                                       const std::string& settings,
                                       std::vector<std::string> args = {},
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto ini = folder / "halvard-server.ini";
    std::ofstream(ini, std::ios::binary) << settings;
    process::Command cmd;
    cmd.program = server_exe();
    cmd.args = {"--config", os::path_to_utf8(ini)};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = std::move(env);
    cmd.in = process::Stdio::Pipe;
    cmd.cwd = folder;
    return cmd;
}
#endif

}  // namespace halvard::test
