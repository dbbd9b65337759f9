// One run of the real program with the tunnel on, for the tests of the whole program through
// the bridge: its own folder and settings, a stand-in cloudflared on its PATH, and the bridge
// port that the stand-in was pointed at.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cloudflared_standin.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"

namespace halvard::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the program in a fresh folder: halvard-server.ini with `settings`, and, when a
// script is given, the stand-in cloudflared in bin/ first on PATH. Without a script PATH holds
// only an empty folder, so there is no cloudflared to be found.
class TunnelRun {
public:
    TunnelRun(const std::string& settings, const std::optional<std::vector<std::string>>& script,
              const std::string& tag)
        : scratch_(tag) {
        const fs::path bin = scratch_.path() / "bin";
        fs::create_directories(bin);
        ini_ = scratch_.path() / "halvard-server.ini";
        std::ofstream(ini_, std::ios::binary) << settings;

        std::string path = native_path(bin);
        if (script) {
            standin_ = test::StandIn::create(bin, *script);
            EXPECT_TRUE(standin_.has_value());
            if (auto inherited = os::env_var("PATH")) {
                path += os::path_list_separator() + *inherited;
            }
        }

        process::Command cmd;
        cmd.program = test::server_exe();
        cmd.args = {"--config", native_path(ini_), "--port", "0"};
        cmd.env = {{"PATH", path}};
        cmd.in = process::Stdio::Pipe;
        cmd.cwd = os::path_from_utf8(native_path(scratch_.path()));
        program_.emplace(std::move(cmd));
        EXPECT_TRUE(program_->start_error().empty()) << program_->start_error();
    }

    bool started() const { return program_->started(); }
    std::int64_t pid() const { return program_->id(); }
    test::Lines& out() { return program_->out(); }
    test::Lines& err() { return program_->err(); }
    const std::optional<test::StandIn>& standin() const { return standin_; }
    fs::path url_file() const { return scratch_.path() / "tunnel-url.txt"; }

    bool type(const std::string& line) { return program_->type(line); }

    // The exit code within `wait`; none while it still runs.
    std::optional<std::uint32_t> exit_code(std::chrono::milliseconds wait = 10s) {
        return program_->exit_code(wait);
    }

    // The bridge port: the stand-in's --url argument, "http://127.0.0.1:{port}".
    std::optional<std::uint16_t> bridge_port() const {
        auto args = standin_ ? standin_->args() : std::nullopt;
        const std::string origin = "http://127.0.0.1:";
        if (!args || args->size() != 4 || (*args)[2] != "--url" ||
            (*args)[3].rfind(origin, 0) != 0) {
            return std::nullopt;
        }
        const int port = std::atoi((*args)[3].c_str() + origin.size());
        if (port <= 0 || port > 65535) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(port);
    }

private:
    test::ScratchDir scratch_;  // first in, last out: the program ends before its folder goes
    fs::path ini_;
    std::optional<test::StandIn> standin_;
    std::optional<test::Program<test::Lines>> program_;  // ended first if a test left it running
};

inline constexpr const char* quick_url = "https://solar-lake-mint-park.trycloudflare.com";
inline const std::vector<std::string> quick_run_script = {
    "say 2024-05-01T10:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...",
    "say 2024-05-01T10:00:01Z INF +--------------------------------------------------+",
    "say 2024-05-01T10:00:01Z INF |  Your quick Tunnel has been created! Visit it at: |",
    "say 2024-05-01T10:00:01Z INF |  https://solar-lake-mint-park.trycloudflare.com   |",
    "say 2024-05-01T10:00:01Z INF +--------------------------------------------------+",
    "say 2024-05-01T10:00:02Z INF Registered tunnel connection connIndex=0 location=ams",
    "say 2024-05-01T10:00:02Z INF Registered tunnel connection connIndex=1 location=fra",
    "stay",
};
inline const std::string quick_settings = "name = Over The Hill\ntunnel = true\nupnp = false\n";

// The threads of the process `pid`, where the system shows them (Linux); none elsewhere.
inline std::optional<std::size_t> thread_count(std::int64_t pid) {
#ifdef _WIN32
    (void)pid;
    return std::nullopt;
#else
    std::error_code ec;
    fs::directory_iterator tasks(fs::path("/proc") / std::to_string(pid) / "task", ec);
    if (ec) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (; tasks != fs::directory_iterator(); tasks.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
#endif
}

}  // namespace halvard::test
