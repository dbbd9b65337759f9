// The example trainer (examples/minimal_trainer.c, linked against the shared C library) plays
// against the real server on loopback: it is welcomed, receives whole snapshots for two
// seconds, and leaves, which the server's console confirms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "program_runner.hpp"
#include "scratch_dir.hpp"

namespace halvard::test {
namespace {

using namespace std::chrono_literals;

// Everything the server would reach beyond loopback is off.
constexpr const char* local_settings = "[network]\nport = 0\ntunnel = false\nupnp = false\n";

std::filesystem::path trainer_exe() {
    return os::path_from_utf8(native_path(os::path_from_utf8(HALVARD_TRAINER_EXE)));
}

// The number after "snapshots " in the trainer's output; none without that line.
std::optional<int> snapshots_seen(const std::string& output) {
    const std::string key = "snapshots ";
    const auto at = output.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atoi(output.c_str() + at + key.size());
}

TEST(MinimalTrainer, JoinsPlaysAndLeavesTheRealServer) {
    ScratchDir dir("minimal-trainer");
    Program<LineLog> server(
        server_command(dir.path(), local_settings, {"--port", "0", "--no-tunnel"}));
    ASSERT_TRUE(server.started()) << server.start_error();
    const auto port = server.port(30s);
    ASSERT_TRUE(port) << "no banner with the port";

    process::Command cmd;
    cmd.program = trainer_exe();
    cmd.args = {"127.0.0.1:" + std::to_string(*port), "Tester"};
    Program<Lines> trainer(cmd);
    ASSERT_TRUE(trainer.started()) << trainer.start_error();
    const std::string output = trainer.out().rest(60s);
    const auto code = trainer.exit_code(30s);

    EXPECT_NE(output.find("welcome player 1\n"), std::string::npos) << output;
    const auto snapshots = snapshots_seen(output);
    ASSERT_TRUE(snapshots) << output;
    EXPECT_GE(*snapshots, 20) << output;
    EXPECT_EQ(code, std::optional<std::uint32_t>(0)) << output << trainer.err().rest(1s);

    EXPECT_TRUE(server.out().wait_for_prefix("Tester joined from 127.0.0.1:", 10s));
    EXPECT_TRUE(server.out().wait_for_prefix("Tester left (quit).", 10s));
    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.exit_code(30s), std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace halvard::test
