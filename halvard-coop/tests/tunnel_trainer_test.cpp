// The tunnel example (examples/tunnel_trainer.c, Windows' WinHTTP WebSocket client) joins the
// real server through its bridge, the way cloudflared hands a friend's connection on: the
// server runs with the tunnel on and a stand-in cloudflared that reports a quick tunnel, and
// the example is pointed at ws:// of the bridge port the stand-in was given. It is welcomed,
// plays, and leaves; the console shows the bridge address it came from and its quit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "program_runner.hpp"
#include "quick_tunnel_server.hpp"

namespace halvard::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* quick_url = "https://trainer-comes-in.trycloudflare.com";

class TunnelTrainer : public QuickTunnelTest {
protected:
    TunnelTrainer() : QuickTunnelTest("tunnel-trainer") {}
};

TEST_F(TunnelTrainer, JoinsThroughTheBridgePlaysAndLeaves) {
    ASSERT_NO_FATAL_FAILURE(start("Bridge Server", quick_url));
    ASSERT_TRUE(server_->out().wait_for_prefix(std::string("Friends join at ") + quick_url, 30s));
    const auto args = standin_->args();
    ASSERT_TRUE(args.has_value());
    const auto bridge = bridge_port(*args);
    ASSERT_TRUE(bridge.has_value()) << "cloudflared was not pointed at the bridge";

    process::Command cmd;
    cmd.program = os::path_from_utf8(native_path(os::path_from_utf8(HALVARD_TUNNEL_TRAINER_EXE)));
    cmd.args = {"ws://127.0.0.1:" + std::to_string(*bridge), "Tunneller"};
    Program<Lines> trainer(cmd);
    ASSERT_TRUE(trainer.started()) << trainer.start_error();
    const std::string output = trainer.out().rest(60s);
    const auto code = trainer.exit_code(30s);
    const std::string errors = trainer.err().rest(1s);

    EXPECT_NE(output.find("welcome player 1\n"), std::string::npos) << output << errors;
    const auto at = output.find("snapshots ");
    ASSERT_NE(at, std::string::npos) << output << errors;
    EXPECT_GE(std::atoi(output.c_str() + at + 10), 20) << output;
    EXPECT_EQ(code, std::optional<std::uint32_t>(0)) << output << errors;
    EXPECT_TRUE(server_->out().wait_for_prefix("Tunneller joined from 127.0.2.", 10s));
    EXPECT_TRUE(server_->out().wait_for_prefix("Tunneller left (quit).", 10s));
    ASSERT_TRUE(server_->type("stop"));
    EXPECT_EQ(server_->exit_code(30s), std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace halvard::test

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
