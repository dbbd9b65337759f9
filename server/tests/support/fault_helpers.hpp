// Helpers for the fault tests, which put the real program into a bad situation and watch it
// from outside: a started program with its output gathered line by line (the end-to-end tests'
// LineLog), a loopback trainer that keeps playing, and ending a process of the test's own by
// its id with the system's own tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "e2e_server.hpp"
#include "loopback_trainer.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "program_runner.hpp"

namespace halvard::test {

// The program started by hand, for the cases ServerProcess does not cover: standard input at
// its end from the start, another command in front of it (a mount namespace), no settings file
// written by the test.
using Started = Program<LineLog>;

// A program from the usual system places, or none.
inline std::optional<std::filesystem::path> system_tool(const std::string& name) {
    for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "C:\\windows\\system32"}) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::path(d) / name;
        if (std::filesystem::is_regular_file(p, ec)) {
            return p;
        }
    }
    return std::nullopt;
}

// Ends the process `id` (one this test started, directly or through the server): at once, the
// way a crash or the task manager would, or on Linux with `politely` the way a service manager
// stops a daemon (SIGTERM). Returns what went wrong, or empty.
inline std::string end_process(std::int64_t id, bool politely = false) {
    process::Command c;
#ifdef _WIN32
    const auto tool = system_tool("taskkill.exe");
    if (!tool) {
        return "no taskkill.exe";
    }
    c.program = *tool;
    c.args = {"/F", "/PID", std::to_string(id)};
#else
    const auto tool = system_tool("kill");
    if (!tool) {
        return "no kill";
    }
    c.program = *tool;
    c.args = {politely ? "-TERM" : "-KILL", std::to_string(id)};
#endif
    (void)politely;
    c.err = process::Stdio::Null;
    auto child = process::Child::start(c);
    if (!child) {
        return child.error().message;
    }
    auto st = child->wait_for(std::chrono::seconds(10));
    if (!st || !st->has_value() || !(*st)->success()) {
        return "the kill tool failed";
    }
    return {};
}

// A joined trainer that plays: it sends a State whenever asked to and counts the snapshots and
// byes it gets, so a test can tell that the server goes on serving it.
class PlayingTrainer {
public:
    PlayingTrainer(const SockAddr& server, const std::string& name, std::uint32_t token)
        : trainer_(server) {
        if (auto w = trainer_.join(name, token)) {
            welcome_ = *w;
        }
    }
    bool joined() const { return welcome_.has_value(); }
    const Welcome& welcome() const { return *welcome_; }
    const SockAddr& address() const { return trainer_.address(); }

    bool send_state(Vec3 pos) {
        State s;
        s.session = welcome_->session;
        s.seq = ++seq_;
        s.hour = 12;
        s.weather = 0x80000000u;
        s.state.pos = pos;
        s.state.ident = 0x1234;
        return trainer_.send(Packet(s));
    }

    // One datagram from this trainer's address, as anyone who forges that address could send.
    bool send(const Packet& packet) { return trainer_.send(packet); }

    // The trainer restarted at the same address: a new join with a new token, answered by the
    // States it sends from then on, which carry the new session.
    bool rejoin(const std::string& name, std::uint32_t token) {
        auto welcome = trainer_.say_hello(name, token);
        if (!welcome) {
            return false;
        }
        welcome_ = *welcome;
        seq_ = 0;
        return true;
    }

    // Plays for `total`: a State every 50 ms or so, and counts what comes back.
    void play(std::chrono::milliseconds total, Vec3 pos) {
        const auto until = std::chrono::steady_clock::now() + total;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
            send_state(pos);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            count(std::min(left, std::chrono::milliseconds(50)));
        }
    }

    // Takes in what arrives during `total`.
    void count(std::chrono::milliseconds total) {
        const auto until = std::chrono::steady_clock::now() + total;
        for (int i = 0; i < 1000; ++i) {
            auto d = trainer_.next_packet(until);
            if (!d) {
                break;
            }
            if (const auto* snap = d->get<Snapshot>()) {
                ++snapshots;
                for (const PlayerEntry& e : snap->players) {
                    seen.push_back(e.id);
                }
            }
            if (const auto* bye = d->get<Bye>()) {
                byes.push_back(bye->reason);
            }
        }
    }

    std::uint64_t snapshots = 0;
    std::vector<std::uint16_t> seen;  // player ids in the snapshots, one per entry
    std::vector<ByeReason> byes;

private:
    testing::LoopbackTrainer trainer_;
    std::optional<Welcome> welcome_;
    std::uint16_t seq_ = 0;
};

}  // namespace halvard::test
