// The real halvard-server for end-to-end tests: started in a folder of its own with its own
// settings file, its standard output and error collected line by line by two reader threads
// (so that it never blocks on a full pipe while the test is busy), and its standard input
// there for console commands. Ending the object ends the program if it still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os.hpp"
#include "platform/process.hpp"

namespace halvard::test {

inline std::filesystem::path server_exe() {
    std::string p = HALVARD_SERVER_EXE;
#ifdef _WIN32
    // The build names it by its Linux path; under Wine that is drive Z:.
    if (!p.empty() && p[0] == '/') {
        for (auto& c : p)
            if (c == '/')
                c = '\\';
        p = "Z:" + p;
    }
#endif
    return os::path_from_utf8(p);
}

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
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (match(lines_[i]))
                    return std::pair{i, lines_[i]};
            from = lines_.size();
            if (ended_ || changed_.wait_until(lock, until) == std::cv_status::timeout) {
                for (std::size_t i = from; i < lines_.size(); ++i)
                    if (match(lines_[i]))
                        return std::pair{i, lines_[i]};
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
                if (stop_)
                    break;
            }
            auto n = pipe_.read_for(chunk, std::chrono::milliseconds(100));
            if (!n && n.error().timed_out)
                continue;
            if (!n || *n == 0)
                break;
            partial.append(reinterpret_cast<const char*>(chunk), *n);
            std::lock_guard lock(mutex_);
            for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, lf);
                partial.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        if (!partial.empty())
            lines_.push_back(partial);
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

class ServerProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Writes halvard-server.ini into `folder` and starts the program there with it.
    ServerProcess(const std::filesystem::path& folder, const std::string& settings,
                  std::vector<std::string> args = {}, Env env = {}) {
        const auto ini = folder / "halvard-server.ini";
        std::ofstream(ini, std::ios::binary) << settings;
        process::Command cmd;
        cmd.program = server_exe();
        cmd.args = {"--config", os::path_to_utf8(ini)};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        cmd.env = std::move(env);
        cmd.in = process::Stdio::pipe;
        cmd.out = process::Stdio::pipe;
        cmd.err = process::Stdio::pipe;
        cmd.cwd = folder;
        auto child = process::Child::start(cmd);
        if (!child) {
            error_ = child.error().message;
            return;
        }
        child_ = std::move(*child);
        in_ = child_.take_stdin();
        if (auto o = child_.take_stdout())
            out_.emplace(std::move(*o));
        if (auto e = child_.take_stderr())
            err_.emplace(std::move(*e));
    }
    ~ServerProcess() {
        if (in_)
            in_->close();
        if (child_.valid()) {
            auto st = child_.wait_for(std::chrono::milliseconds(100));
            if (!st || !st->has_value()) {
                child_.terminate();
                child_.wait_for(std::chrono::seconds(10));
            }
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return child_.valid() && in_ && out_ && err_; }
    const std::string& start_error() const { return error_; }
    LineLog& out() { return *out_; }
    LineLog& err() { return *err_; }

    // The UDP port from the banner's "On this PC" line, once the banner has come.
    std::optional<std::uint16_t> port(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const std::string local = "  On this PC:            127.0.0.1:";
        auto line = out().wait_for_prefix(local, wait);
        if (!line)
            return std::nullopt;
        const int p = std::atoi(line->second.c_str() + local.size());
        if (p <= 0 || p > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(p);
    }

    // One console line.
    bool type(const std::string& line) {
        if (!in_)
            return false;
        const std::string text = line + "\n";
        return in_
            ->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .ok();
    }

    // The exit code within `wait`; none while it still runs.
    std::optional<std::uint32_t> exit_code(std::chrono::milliseconds wait) {
        auto st = child_.wait_for(wait);
        if (!st || !st->has_value() || !(*st)->code)
            return std::nullopt;
        return *(*st)->code;
    }

private:
    process::Child child_;
    std::optional<process::WritePipe> in_;
    std::optional<LineLog> out_;
    std::optional<LineLog> err_;
    std::string error_;
};

}  // namespace halvard::test
