// Pieces of the live benchmarks, which measure the real release program from outside: a
// scratch folder, the server as a child process with its own settings file, the figures the
// kernel keeps about it under /proc, and the two ways a simulated trainer reaches it (a UDP
// socket, or a WebSocket connection to the tunnel bridge).
//
// Everything talks to loopback only; every wait is bounded in time and every loop in count.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <halvard/proto/wire.hpp>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace halvard::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- command line ----

// `--key value` pairs after the program name; a key without a value maps to "".
struct Args {
    std::vector<std::pair<std::string, std::string>> items;

    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0) {
                continue;
            }
            std::string value;
            if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
                value = argv[++i];
            }
            items.emplace_back(key.substr(2), value);
        }
    }
    std::optional<std::string> get(std::string_view key) const {
        for (const auto& [k, v] : items) {
            if (k == key) {
                return v;
            }
        }
        return std::nullopt;
    }
    std::string get_or(std::string_view key, std::string fallback) const {
        return get(key).value_or(std::move(fallback));
    }
    long number(std::string_view key, long fallback) const {
        const auto v = get(key);
        if (!v || v->empty()) {
            return fallback;
        }
        try {
            return std::stol(*v);
        } catch (...) {
            return fallback;
        }
    }
    bool has(std::string_view key) const { return get(key).has_value(); }
};

inline bool write_file(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(f);
}

inline std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- a folder of our own ----

// A fresh folder under the system's temporary directory, removed with everything in it.
class Scratch {
public:
    explicit Scratch(std::string_view what) {
        std::random_device rd;
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
            const fs::path p = base / ("halvard-bench-" + std::string(what) + "-" +
                                       std::to_string(rd() % 1000000000u));
            std::error_code ec;
            if (fs::create_directory(p, ec) && !ec) {
                path_ = p;
            }
        }
    }
    ~Scratch() {
        if (path_.empty()) {
            return;
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- the server as a child process ----

// The settings every live benchmark starts from: a port of the system's choosing and nothing
// that reaches past this machine (no router setup; the tunnel only where a benchmark asks).
inline std::string bench_ini(bool tunnel, std::string_view extra = {}) {
    std::string ini = "name = Bench\nport = 0\nupnp = false\n";
    ini += tunnel ? "tunnel = true\n" : "tunnel = false\n";
    ini += extra;
    return ini;
}

// The release program, started in a scratch folder with a settings file of the benchmark's.
// Its standard output is read all the time (so that it never blocks on a full pipe) and kept;
// its port comes from the start-up banner. Stopped with the console's "stop", or ended.
class ServerProcess {
public:
    ServerProcess(const fs::path& exe, const fs::path& dir, std::string_view ini,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        const fs::path settings = dir / "halvard-server.ini";
        if (!write_file(settings, ini)) {
            error_ = "could not write " + settings.string();
            return;
        }
        process::Command cmd;
        // The child starts in `dir`, so a relative path would no longer name the program.
        cmd.program = fs::absolute(exe);
        cmd.args = {"--config", settings.string()};
        cmd.env = std::move(env);
        cmd.in = process::Stdio::Pipe;
        cmd.out = process::Stdio::Pipe;
        cmd.err = process::Stdio::Inherit;
        cmd.cwd = dir;
        auto child = process::Child::start(cmd);
        if (!child) {
            error_ = "could not start " + exe.string() + ": " + child.error().message;
            return;
        }
        child_ = std::move(*child);
        if (auto in = child_.take_stdin()) {
            stdin_ = std::move(*in);
        }
        auto out = child_.take_stdout();
        if (!out) {
            error_ = "no output pipe";
            return;
        }
        reader_ = std::thread([this, pipe = std::move(*out)]() mutable { read_output(pipe); });
        // The banner comes within a second; ten are plenty on a loaded machine.
        for (int i = 0; i < 1000 && port_.load() == 0; ++i) {
            if (ended_.load()) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (port_.load() == 0) {
            error_ = "the server printed no port (output: " + output() + ")";
        }
    }

    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_.load(); }
    std::int64_t pid() const { return child_.id(); }
    SockAddr address() const { return SockAddr{IpAddr::v4_loopback(), port(), 0}; }

    // Everything the server printed so far, lines joined by " | ".
    std::string output() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& l : lines_) {
            all += (all.empty() ? "" : " | ") + l;
        }
        return all;
    }

    // Asks the server to stop and waits up to five seconds; ends it when it does not. Returns
    // whether it stopped by itself with exit code 0.
    bool stop() {
        if (!child_.valid() || child_.ended()) {
            join_reader();
            return clean_;
        }
        static constexpr std::uint8_t stop_line[] = {'s', 't', 'o', 'p', '\n'};
        if (stdin_.valid()) {
            (void)stdin_.write_all(stop_line);
        }
        auto waited = child_.wait_for(5000ms);
        if (waited && *waited) {
            clean_ = (*waited)->success();
        } else {
            (void)child_.terminate();
            (void)child_.wait();
            clean_ = false;
        }
        stdin_.close();
        join_reader();
        return clean_;
    }

private:
    void read_output(process::ReadPipe& pipe) {
        std::string pending;
        std::uint8_t buf[4096];
        // Each read waits at most 200 ms; the count bounds the thread to about a day.
        for (long i = 0; i < 500000 && !stopping_.load(); ++i) {
            auto got = pipe.read_for(buf, 200ms);
            if (!got) {
                if (got.error().timed_out || got.error().interrupted) {
                    continue;
                }
                break;
            }
            if (*got == 0) {
                break;
            }
            pending.append(reinterpret_cast<const char*>(buf), *got);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                take_line(std::move(line));
            }
        }
        ended_.store(true);
    }

    void take_line(std::string line) {
        constexpr std::string_view here = "On this PC:";
        if (const auto at = line.find(here); at != std::string::npos && port_.load() == 0) {
            const auto colon = line.rfind(':');
            if (colon != std::string::npos && colon > at + here.size()) {
                try {
                    port_.store(static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1))));
                } catch (...) {
                }
            }
        }
        std::lock_guard lock(mutex_);
        // A flood of console lines is not what we keep them for.
        if (lines_.size() < 2000) {
            lines_.push_back(std::move(line));
        }
    }

    void join_reader() {
        stopping_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    process::Child child_;
    process::WritePipe stdin_;
    std::thread reader_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string error_;
    bool clean_ = false;
};

// ---- what the kernel says about a process ----

// The first field of a schedstat file: the nanoseconds its thread has been on a CPU, by the
// scheduler's own account (finer than the clock ticks of /proc/PID/stat).
inline std::optional<std::int64_t> schedstat_ns(const fs::path& schedstat) {
    std::ifstream f(schedstat);
    std::int64_t on_cpu = 0;
    if (!(f >> on_cpu)) {
        return std::nullopt;
    }
    return on_cpu;
}

// CPU time of every thread of the process in nanoseconds, from the scheduler's own account.
inline std::optional<std::int64_t> cpu_ns(std::int64_t pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    std::int64_t total = 0;
    bool any = false;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        if (const auto on_cpu = schedstat_ns(entry.path() / "schedstat")) {
            total += *on_cpu;
            any = true;
        }
    }
    if (ec || !any) {
        return std::nullopt;
    }
    return total;
}

// The schedstat file of the calling thread, for measuring one thread of this process on its
// own; empty where the system has no /proc/thread-self.
inline fs::path this_thread_schedstat() {
    std::error_code ec;
    const fs::path task = fs::read_symlink("/proc/thread-self", ec);  // "PID/task/TID"
    if (ec || task.empty()) {
        return {};
    }
    return fs::path("/proc") / task / "schedstat";
}

// utime + stime of the whole process in clock ticks, from /proc/PID/stat.
inline std::optional<std::int64_t> cpu_ticks(std::int64_t pid) {
    const auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!text) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    std::int64_t utime = 0;
    std::int64_t stime = 0;
    // Field 3 (state) comes first; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && (fields >> field); ++n) {
        try {
            if (n == 14) {
                utime = std::stoll(field);
            }
            if (n == 15) {
                stime = std::stoll(field);
            }
        } catch (...) {
            return std::nullopt;
        }
    }
    return utime + stime;
}

// The number behind "KEY:" in a /proc status file (a process's or one of its threads').
inline std::optional<std::int64_t> status_number(const fs::path& status, std::string_view key) {
    std::ifstream f(status);
    std::string line;
    for (int i = 0; i < 200 && std::getline(f, line); ++i) {
        if (line.rfind(std::string(key) + ":", 0) != 0) {
            continue;
        }
        std::istringstream rest(line.substr(key.size() + 1));
        std::int64_t value = 0;
        if (rest >> value) {
            return value;
        }
    }
    return std::nullopt;
}

// A "Vm..." line of /proc/PID/status in KiB (VmRSS, VmHWM).
inline std::optional<std::int64_t> vm_kib(std::int64_t pid, std::string_view key) {
    return status_number(fs::path("/proc") / std::to_string(pid) / "status", key);
}

// Datagrams the kernel dropped because the socket bound to `port` had a full receive buffer,
// summed over the IPv4 and IPv6 sockets (the last column of /proc/PID/net/udp and udp6).
inline std::optional<std::int64_t> udp_drops(std::int64_t pid, std::uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::int64_t total = 0;
    bool any = false;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream f(fs::path("/proc") / std::to_string(pid) / "net" / table);
        std::string line;
        for (int i = 0; i < 100000 && std::getline(f, line); ++i) {
            std::istringstream cols(line);
            std::string slot, local;
            if (!(cols >> slot >> local)) {
                continue;
            }
            if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) {
                continue;
            }
            std::string col, last;
            while (cols >> col) {
                last = col;
            }
            try {
                total += std::stoll(last);
                any = true;
            } catch (...) {
            }
        }
    }
    if (!any) {
        return std::nullopt;
    }
    return total;
}

inline std::string load_average() {
    auto text = read_file("/proc/loadavg").value_or("");
    std::istringstream s(text);
    std::string one, five, fifteen;
    s >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- how a simulated trainer reaches the server ----

// A UDP socket on a loopback address of its own, talking to one destination.
class UdpLink {
public:
    UdpLink(IpAddr local, SockAddr to) : to_(to) {
        auto s = net::udp_bind(SockAddr{local, 0, 0});
        if (!s) {
            return;
        }
        socket_ = std::move(*s);
        (void)net::set_recv_timeout(socket_, 100ms);
        if (auto a = net::local_addr(socket_)) {
            address_ = *a;
        }
    }
    bool ok() const { return socket_.valid(); }
    const SockAddr& address() const { return address_; }
    void retarget(SockAddr to) { to_ = to; }

    bool send(ByteView bytes) { return net::udp_send(socket_, to_, bytes).ok(); }
    // The next datagram within the socket's 100 ms time-out; none when nothing came.
    std::optional<ByteView> recv() {
        auto got = net::udp_recv(socket_, buf_);
        if (!got) {
            return std::nullopt;
        }
        return ByteView(buf_.data(), got->size);
    }

private:
    SockAddr to_;
    SockAddr address_;
    net::Socket socket_;
    std::array<std::uint8_t, 2048> buf_{};
};

// A trainer's WebSocket connection to the bridge: the upgrade, masked binary frames out,
// the bridge's frames in (answering its pings). Sends may come from two threads.
class WsLink {
public:
    explicit WsLink(SockAddr bridge) {
        auto s = net::tcp_connect(bridge, 2000ms);
        if (!s) {
            error_ = "connect: " + s.error().message;
            return;
        }
        socket_ = std::move(*s);
        (void)net::set_nodelay(socket_, true);
        (void)net::set_recv_timeout(socket_, 100ms);
        // The bridge takes the key as it comes; any Base64 of 16 bytes will do.
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: aGFsdmFyZC1iZW5jaC1rZXk=\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
        if (!net::tcp_send_all(
                socket_, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) {
            error_ = "could not send the upgrade";
            return;
        }
        std::string head;
        // 100 ms per read: about two seconds for the answer head.
        for (int i = 0; i < 20 && head.find("\r\n\r\n") == std::string::npos; ++i) {
            std::uint8_t b[512];
            auto got = net::tcp_recv(socket_, b);
            if (!got) {
                continue;
            }
            if (*got == 0) {
                break;
            }
            head.append(reinterpret_cast<const char*>(b), *got);
            if (head.size() > 8192) {
                break;
            }
        }
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos || head.rfind("HTTP/1.1 101", 0) != 0) {
            error_ = "no upgrade: " + head.substr(0, 80);
            return;
        }
        // Bytes after the head are already frames.
        in_.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
    }
    ~WsLink() {
        if (socket_.valid()) {
            net::shutdown_both(socket_);
        }
    }
    WsLink(const WsLink&) = delete;
    WsLink& operator=(const WsLink&) = delete;

    bool ok() const { return socket_.valid() && error_.empty(); }
    const std::string& error() const { return error_; }

    bool send(ByteView bytes) { return send_frame(0x2, bytes); }

    // The next binary message within about 100 ms; none when nothing whole came.
    std::optional<ByteView> recv() {
        for (int i = 0; i < 4; ++i) {
            if (auto msg = take_frame()) {
                return msg;
            }
            if (closed_) {
                return std::nullopt;
            }
            std::uint8_t b[4096];
            auto got = net::tcp_recv(socket_, b);
            if (!got) {
                return std::nullopt;
            }
            if (*got == 0) {
                closed_ = true;
                return std::nullopt;
            }
            in_.insert(in_.end(), b, b + *got);
        }
        return take_frame();
    }

private:
    bool send_frame(std::uint8_t opcode, ByteView payload) {
        if (payload.size() > 0xFFFF) {
            return false;
        }
        std::lock_guard lock(send_mutex_);
        Bytes frame;
        frame.reserve(payload.size() + 8);
        frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
            frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
        }
        const std::uint32_t mask = next_mask();
        const std::uint8_t key[4] = {
            static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
            static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24)};
        frame.insert(frame.end(), key, key + 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
        }
        return net::tcp_send_all(socket_, frame).ok();
    }

    // A pseudo-random mask per frame (xorshift); a benchmark needs no better.
    std::uint32_t next_mask() {
        mask_state_ ^= mask_state_ << 13;
        mask_state_ ^= mask_state_ >> 17;
        mask_state_ ^= mask_state_ << 5;
        return mask_state_;
    }

    // One whole frame from the front of the buffer: a binary message is returned, a ping is
    // answered, a close ends the link, anything else is skipped.
    std::optional<ByteView> take_frame() {
        for (int guard = 0; guard < 64; ++guard) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed_));
            consumed_ = 0;
            if (in_.size() < 2) {
                return std::nullopt;
            }
            const std::uint8_t op = in_[0] & 0x0F;
            std::size_t len = in_[1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (in_.size() < 4) {
                    return std::nullopt;
                }
                len = (std::size_t{in_[2]} << 8) | in_[3];
                head = 4;
            } else if (len == 127) {
                closed_ = true;  // the bridge never sends that much
                return std::nullopt;
            }
            if (in_.size() < head + len) {
                return std::nullopt;
            }
            consumed_ = head + len;
            const ByteView payload(in_.data() + head, len);
            if (op == 0x2) {
                return payload;
            }
            if (op == 0x9) {
                (void)send_frame(0xA, payload);
            }
            if (op == 0x8) {
                closed_ = true;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    net::Socket socket_;
    std::string error_;
    Bytes in_;
    std::size_t consumed_ = 0;  // bytes of `in_` the last returned frame took
    bool closed_ = false;
    std::mutex send_mutex_;
    std::uint32_t mask_state_ = 0x9E3779B9u;
};

}  // namespace halvard::bench
