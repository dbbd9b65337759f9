// cloudflared dies under a running server: the real program with a stand-in cloudflared that
// has announced its quick tunnel, UDP players in the middle of a game, and then the stand-in
// is killed. The tunnel's failure is told once, the address file goes, and the UDP players
// never notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudflared_standin.hpp"
#include "e2e_server.hpp"
#include "fault_helpers.hpp"
#include "quick_tunnel_server.hpp"
#include "scratch_dir.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* quick_url = "https://fault-tunnel-check.trycloudflare.com";

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::size_t times_seen(const std::vector<std::uint16_t>& seen, std::uint16_t id) {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), id));
}

class FaultTunnel : public test::QuickTunnelTest {
protected:
    FaultTunnel() : QuickTunnelTest("fault-tunnel") {}
};

TEST_F(FaultTunnel, KilledCloudflaredIsToldOnceAndUdpPlayersPlayOn) {
    ASSERT_NO_FATAL_FAILURE(start("Fault Den", quick_url));
    const auto& standin = standin_;
    test::ServerProcess& server = *server_;
    const auto& port = port_;
    const std::string running = std::string("Friends join at ") + quick_url + " (public IP hidden)";
    ASSERT_TRUE(server.out().wait_for_prefix(running, 10s)) << "the tunnel was not announced";
    const fs::path url_file = dir_.path() / "tunnel-url.txt";
    EXPECT_EQ(file_text(url_file), std::string(quick_url) + "\n");

    const SockAddr udp{IpAddr::v4_loopback(), *port, 0};
    test::PlayingTrainer ann(udp, "Ann", 0xA1), bob(udp, "Bob", 0xB2);
    ASSERT_TRUE(ann.joined() && bob.joined());
    ann.play(300ms, {10, 10, 10});
    bob.play(300ms, {20, 10, 10});

    // The stand-in wrote its process id when it started; the server started it for us.
    std::optional<std::int64_t> pid;
    for (int i = 0; i < 50 && !pid; ++i) {
        pid = standin->pid();
        if (!pid) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(pid.has_value()) << "the stand-in never started";
    ASSERT_EQ(test::end_process(*pid), "");

    const auto said = server.out().wait_for_prefix("Cloudflare Tunnel failed", 10s);
    ASSERT_TRUE(said.has_value()) << "the failure was not told";
    const std::string failed = said->second;
#ifdef _WIN32
    // The code a forced end leaves differs between Windows and Wine.
    EXPECT_EQ(failed.rfind("Cloudflare Tunnel failed (exited with exit code: ", 0), 0u) << failed;
    EXPECT_EQ(failed.substr(failed.size() - 2), ").") << failed;
#else
    EXPECT_EQ(failed, "Cloudflare Tunnel failed (exited with signal: 9).");
#endif

    // Both players go on as before: snapshots keep coming, with each other in them, and nobody
    // is told to leave. A third trainer can still join over UDP.
    ann.snapshots = bob.snapshots = 0;
    ann.seen.clear();
    bob.seen.clear();
    for (int round = 0; round < 15; ++round) {
        ann.play(50ms, {10, 10, 10});
        bob.play(50ms, {20, 10, 10});
    }
    for (const test::PlayingTrainer* t : {&ann, &bob}) {
        EXPECT_GE(t->snapshots, 10u);
        EXPECT_TRUE(t->byes.empty());
    }
    EXPECT_GE(times_seen(ann.seen, bob.welcome().player), 5u);
    EXPECT_GE(times_seen(bob.seen, ann.welcome().player), 5u);
    test::PlayingTrainer cas(udp, "Cas", 0xC3);
    EXPECT_TRUE(cas.joined());

    EXPECT_FALSE(fs::exists(url_file));
    ASSERT_TRUE(server.type("status"));
    const auto status = server.out().wait_for_prefix("Internet: ", 5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->second, "Internet: " + failed);

    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.exit_code(10s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(server.out().wait_for_prefix("Server stopped.", 2s));
    ann.count(500ms);
    EXPECT_EQ(ann.byes, std::vector<ByeReason>{ByeReason::Stopping});
    // Told once, and nothing about the tunnel at the stop.
    EXPECT_EQ(count_lines(server.out().lines(), "Cloudflare Tunnel failed"), 1u);
    EXPECT_EQ(server.err().lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
