// The real program started in a hostile place: half of its UDP port already taken, standard
// input at its end or closed from the start, and a settings file that can't be read or a folder
// where none can be written. In each the server comes up and serves; a start-up error is only for
// when nothing at all could be bound, which the program tests cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_helpers.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/program_names.hpp"
#include "scratch_dir.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No cloudflared anywhere: with the default settings the tunnel reports itself missing, and
// nothing but loopback is ever touched.
const std::string missing_tunnel =
    "Cloudflare Tunnel could not start: " + std::string(cloudflared_program_name) +
    " not found next to " + std::string(server_program_name) +
    " or on PATH. Re-install Halvard or set tunnel = false to use direct UDP.";

class FaultStart : public ::testing::Test {
protected:
    net::Init init_;
    test::ScratchDir dir_{"fault-start"};

    fs::path empty_bin() {
        const fs::path p = dir_.path() / "empty-bin";
        fs::create_directories(p);
        return p;
    }
    process::Command server(std::vector<std::string> args) {
        process::Command c;
        c.program = test::server_exe();
        c.args = std::move(args);
        c.in = process::Stdio::Pipe;
        c.cwd = dir_.path();
        c.env = {{"PATH", os::path_to_utf8(empty_bin())}};
        return c;
    }
};

// What must hold for a server that could not read its settings: the defaults, said without a
// word on standard error but `err`, and a trainer is served.
void expect_defaults_and_service(test::Started& run, const std::string& settings_shown,
                                 const std::vector<std::string>& err = {}) {
    const auto port = run.port();
    ASSERT_TRUE(port.has_value()) << "no banner";
    const auto lines = run.out().lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Halvard server \"Halvard Server\" is running.");
    EXPECT_EQ(lines[1], "  Settings: " + settings_shown);
    EXPECT_EQ(lines[2], "  Players:  up to 8   World: lead   Stream radius: 500 m");
    EXPECT_TRUE(run.out().wait_for_prefix(missing_tunnel, 10s));

    test::PlayingTrainer ann(SockAddr{IpAddr::v4_loopback(), *port, 0}, "Ann", 7);
    ASSERT_TRUE(ann.joined());
    EXPECT_EQ(ann.welcome().server_name, "Halvard Server");
    EXPECT_EQ(ann.welcome().max_players, 8);
    EXPECT_EQ(ann.welcome().stream_radius, 500);
    ann.play(300ms, {0, 0, 0});
    EXPECT_GE(ann.snapshots, 2u);

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(run.exit_code(10s), std::optional<std::uint32_t>(0));
    EXPECT_EQ(run.err().lines(), err);
}

TEST_F(FaultStart, HalfTheUdpPortTakenServesOnTheOtherFamily) {
    struct Case {
        const char* what;
        bool take_v4;  // else IPv6 is taken
    };
    for (const Case c : {Case{"IPv4 taken", true}, Case{"IPv6 taken", false}}) {
        SCOPED_TRACE(c.what);
        auto taken = net::udp_bind(SockAddr{c.take_v4 ? IpAddr::v4_any() : IpAddr::v6_any(), 0, 0});
        if (!taken && !c.take_v4) {
            GTEST_SKIP() << "no IPv6 here";
        }
        ASSERT_TRUE(taken.ok());
        const auto port = net::local_addr(*taken)->port;
        (void)net::set_recv_timeout(*taken, 50ms);
        const fs::path ini = dir_.path() / "direct.ini";
        std::ofstream(ini, std::ios::binary) << "tunnel = false\nupnp = false\n";

        test::Started run(
            server({"--config", os::path_to_utf8(ini), "--port", std::to_string(port)}));
        ASSERT_TRUE(run.started()) << run.start_error();
        ASSERT_EQ(run.port(), port) << "no banner";

        // The free family serves; what goes to the taken one lands at its owner, not the server.
        const SockAddr free_side{c.take_v4 ? IpAddr::v6_loopback() : IpAddr::v4_loopback(), port,
                                 0};
        const SockAddr taken_side{c.take_v4 ? IpAddr::v4_loopback() : IpAddr::v6_loopback(), port,
                                  0};
        test::PlayingTrainer ann(free_side, "Ann", 1);
        EXPECT_TRUE(ann.joined());
        testing::LoopbackTrainer bob(taken_side);
        Hello hello{2, "Bob", 0};
        ASSERT_TRUE(bob.send(Packet(hello)));
        std::vector<std::uint8_t> buf(2048);
        std::optional<net::Received> got;
        for (int i = 0; i < 20 && !got; ++i) {
            auto r = net::udp_recv(*taken, buf);
            if (r) {
                got = *r;
            }
        }
        ASSERT_TRUE(got.has_value()) << "the Hello did not reach the socket that holds the port";
        EXPECT_FALSE(bob.wait_for<Welcome>(300ms).has_value());

        ASSERT_TRUE(run.type("stop"));
        EXPECT_EQ(run.exit_code(10s), std::optional<std::uint32_t>(0));
        EXPECT_EQ(run.err().lines(), std::vector<std::string>{});
    }
}

TEST_F(FaultStart, StandardInputAtItsEndFromTheStartTheServerPlaysOn) {
    const fs::path ini = dir_.path() / "direct.ini";
    std::ofstream(ini, std::ios::binary) << "tunnel = false\nupnp = false\n";
    process::Command cmd = server({"--config", os::path_to_utf8(ini), "--port", "0"});
    cmd.in = process::Stdio::Null;
    test::Started run(cmd);
    ASSERT_TRUE(run.started()) << run.start_error();
    const auto port = run.port();
    ASSERT_TRUE(port.has_value()) << "no banner";
    const SockAddr udp{IpAddr::v4_loopback(), *port, 0};
    test::PlayingTrainer ann(udp, "Ann", 1), bob(udp, "Bob", 2);
    ASSERT_TRUE(ann.joined() && bob.joined());
    for (int round = 0; round < 20; ++round) {
        ann.play(50ms, {0, 0, 0});
        bob.play(50ms, {5, 0, 0});
    }
    // A second of play: each saw the other in the snapshots, and the server is still there,
    // without the close prompt of a failed start.
    EXPECT_GE(ann.snapshots, 10u);
    EXPECT_GE(bob.snapshots, 10u);
    EXPECT_NE(std::find(ann.seen.begin(), ann.seen.end(), bob.welcome().player), ann.seen.end());
    EXPECT_NE(std::find(bob.seen.begin(), bob.seen.end(), ann.welcome().player), bob.seen.end());
    EXPECT_FALSE(run.exit_code(100ms).has_value());
    EXPECT_EQ(run.err().lines(), std::vector<std::string>{});
#ifndef _WIN32
    // Without a console, the service manager's stop is the way out: a clean one.
    ASSERT_EQ(test::end_process(run.id(), true), "");
    EXPECT_EQ(run.exit_code(10s), std::optional<std::uint32_t>(0));
    ann.count(500ms);
    EXPECT_EQ(ann.byes, std::vector<ByeReason>{ByeReason::Stopping});
#endif
}

#ifndef _WIN32
// Started with no standard input at all, as some launchers and service wrappers do: no socket
// may take its place, or the console reader would take datagrams for typed commands.
TEST_F(FaultStart, StandardInputClosedFromTheStartNeverReadsDatagramsAsCommands) {
    const auto sh = test::system_tool("sh");
    if (!sh) {
        GTEST_SKIP() << "needs sh";
    }
    const fs::path ini = dir_.path() / "direct.ini";
    std::ofstream(ini, std::ios::binary) << "tunnel = false\nupnp = false\n";
    process::Command cmd = server({});
    cmd.program = *sh;
    cmd.args = {"-c", "exec \"$0\" --config \"$1\" --port 0 <&-", test::server_exe().string(),
                os::path_to_utf8(ini)};
    cmd.in = process::Stdio::Null;
    test::Started run(cmd);
    ASSERT_TRUE(run.started()) << run.start_error();
    const auto port = run.port();
    ASSERT_TRUE(port.has_value()) << "no banner";

    const SockAddr udp4{IpAddr::v4_loopback(), *port, 0};
    const SockAddr udp6{IpAddr::v6_loopback(), *port, 0};
    testing::LoopbackTrainer typist4(udp4), typist6(udp6);
    for (int round = 0; round < 5; ++round) {
        for (const char* line : {"status\n", "players\n", "stop\n"}) {
            const std::string text(line);
            const Bytes bytes(text.begin(), text.end());
            EXPECT_TRUE(typist4.send(bytes));
            (void)typist6.send(bytes);  // where the system has IPv6 loopback
        }
        std::this_thread::sleep_for(50ms);
    }

    test::PlayingTrainer ann(udp4, "Ann", 1);
    ASSERT_TRUE(ann.joined());
    for (int round = 0; round < 20; ++round) {
        ann.play(50ms, {0, 0, 0});
    }
    EXPECT_GE(ann.snapshots, 10u);
    EXPECT_FALSE(run.exit_code(100ms).has_value());
    for (const std::string& line : run.out().lines()) {
        EXPECT_NE(line.rfind("Server stopped.", 0), 0u) << line;
        EXPECT_NE(line.rfind("Halvard Server: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("Nobody is playing.", 0), 0u) << line;
    }
    EXPECT_EQ(run.err().lines(), std::vector<std::string>{});
    ASSERT_EQ(test::end_process(run.id(), true), "");
    EXPECT_EQ(run.exit_code(10s), std::optional<std::uint32_t>(0));
}
#endif

TEST_F(FaultStart, SettingsThatCannotBeReadGiveTheDefaultsSilently) {
    // A folder where the settings file should be: it exists, can't be read as a file, and must
    // be left alone.
    const fs::path ini = dir_.path() / "halvard-server.ini";
    fs::create_directories(ini);
    test::Started run(server({"--config", os::path_to_utf8(ini), "--port", "0"}));
    ASSERT_TRUE(run.started()) << run.start_error();
    expect_defaults_and_service(run, os::path_to_utf8(ini));
    EXPECT_TRUE(fs::is_directory(ini));
    EXPECT_TRUE(fs::is_empty(ini));
}

#ifndef _WIN32
TEST_F(FaultStart, AReadOnlyDiskGivesTheDefaultsWritesNothingAndWarnsOnceOfTheLog) {
    // A read-only file system, mounted in a mount namespace of this test's own so that nobody
    // else sees it. Root can write through permissions, not through a read-only mount.
    const auto unshare = test::system_tool("unshare");
    const auto mount = test::system_tool("mount");
    const auto sh = test::system_tool("sh");
    if (!unshare || !mount || !sh) {
        GTEST_SKIP() << "needs unshare, mount and sh";
    }
    const fs::path disk = dir_.path() / "ro-disk";
    fs::create_directories(disk);
    process::Command probe;
    probe.program = *unshare;
    probe.args = {"--mount", "--propagation", "private",    mount->string(), "-t", "tmpfs", "-o",
                  "ro",      "tmpfs",         disk.string()};
    probe.err = process::Stdio::Null;
    bool mounts = false;
    if (auto tried = process::Child::start(probe)) {
        auto st = tried->wait_for(10s);
        mounts = st && st->has_value() && (*st)->success();
    }
    if (!mounts) {
        GTEST_SKIP() << "can't mount in a namespace of our own (not root?)";
    }

    const fs::path ini = disk / "halvard-server.ini";
    process::Command cmd = server({});
    cmd.program = *unshare;
    cmd.args = {"--mount",
                "--propagation",
                "private",
                sh->string(),
                "-c",
                "\"$0\" -t tmpfs -o ro tmpfs \"$1\" && exec \"$2\" --config "
                "\"$1/halvard-server.ini\" --port 0",
                mount->string(),
                disk.string(),
                test::server_exe().string()};
    test::Started run(cmd);
    ASSERT_TRUE(run.started()) << run.start_error();
    // While it runs, its own view of the disk: still empty, nothing was written.
    ASSERT_TRUE(run.port().has_value()) << "no banner";
    const fs::path seen =
        fs::path("/proc") / std::to_string(run.id()) / "root" / disk.relative_path();
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(seen, ec)) << ec.message();
    EXPECT_FALSE(ec) << ec.message();
    // The log costs one warning; ctl still reaches the server, through a private folder of
    // its own outside the read-only disk.
    const std::string log = os::path_to_utf8(disk / "halvard-server.log");
    expect_defaults_and_service(run, os::path_to_utf8(ini),
                                {"Could not open the log file " + log +
                                 " (Read-only file system); the server goes on without it."});
}
#endif

}  // namespace
}  // namespace halvard
