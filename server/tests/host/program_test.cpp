// The real halvard-server as an operator and a trainer meet it: started in a folder of its
// own with its own settings file, spoken to over UDP on 127.0.0.1 and on its standard input,
// and judged by what it writes on which stream and how it exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_trainer.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "program_runner.hpp"
#include "usage_lines.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

using namespace halvard;
using namespace std::chrono_literals;
using halvard::testing::LoopbackTrainer;
namespace fs = std::filesystem;

namespace {

const std::string usage = test::usage_lines + "\n";

using test::Lines;

// A folder of the test's own under the system's temporary folder.
class Folder {
public:
    Folder() {
        static std::atomic<int> n{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("halvard-program-" + std::string(info->name()) + "-" + std::to_string(n++));
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    fs::path path_;
};

// One run of the program in `folder` with all three streams piped.
class ServerRun : public test::Program<Lines> {
public:
    ServerRun(const fs::path& folder, std::vector<std::string> args)
        : Program(command(folder, std::move(args))) {
        EXPECT_TRUE(start_error().empty()) << start_error();
    }

private:
    static process::Command command(const fs::path& folder, std::vector<std::string> args) {
        process::Command cmd;
        cmd.program = test::server_exe();
        cmd.args = std::move(args);
        cmd.in = process::Stdio::Pipe;
        cmd.cwd = folder;
        return cmd;
    }
};

// Reads the banner up to its last line; the port comes from the "On this PC" line.
struct Banner {
    std::vector<std::string> lines;
    std::uint16_t port = 0;
};

std::optional<Banner> read_banner(Lines& out) {
    Banner b;
    const std::string local = "  On this PC:            127.0.0.1:";
    for (int i = 0; i < 40; ++i) {
        auto line = out.next();
        if (!line) {
            return std::nullopt;
        }
        b.lines.push_back(*line);
        if (line->rfind(local, 0) == 0) {
            b.port = static_cast<std::uint16_t>(std::stoi(line->substr(local.size())));
        }
        if (line->rfind("Type help for commands", 0) == 0) {
            return b;
        }
    }
    return std::nullopt;
}

// The next stdout line that starts with `prefix`, skipping others.
std::optional<std::string> line_starting(Lines& out, const std::string& prefix) {
    for (int i = 0; i < 100; ++i) {
        auto line = out.next();
        if (!line) {
            return std::nullopt;
        }
        if (line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

const std::string direct_settings = "tunnel = false\nupnp = false\n";

// A datagram with our magic and a protocol version from the future, padded to `size`: the
// server answers one of 6 to 1200 bytes with a farewell naming the version.
std::vector<std::uint8_t> future_version(std::size_t size) {
    const std::uint8_t header[] = {'M', 'Y', 'C', 'P', 3, 1};
    std::vector<std::uint8_t> d(size, 0);
    for (std::size_t i = 0; i < size && i < sizeof header; ++i) {
        d[i] = header[i];
    }
    return d;
}

class Program : public ::testing::Test {
protected:
    net::Init init_;
    Folder folder_;
};

}  // namespace

TEST_F(Program, HelpAndVersionGoToStandardOutputWithCodeZero) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"/?"}, usage},
        {{"--version"}, "halvard-server " HALVARD_VERSION " (co-op v2)\n"},
    };
    for (const auto& c : cases) {
        ServerRun run(folder_.path(), c.args);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.exit_code(), 0u) << c.args[0];
        EXPECT_EQ(run.out().rest(), c.out) << c.args[0];
        EXPECT_EQ(run.err().rest(), "") << c.args[0];
    }
    // Neither wrote a settings file.
    EXPECT_FALSE(fs::exists(folder_.path() / "halvard-server.ini"));
}

TEST_F(Program, CommandLineMistakesGoToStandardErrorWithCodeTwo) {
    const auto ini = folder_.write("s.ini", direct_settings + "bogus line\n");
    const std::string shown = os::path_to_utf8(ini);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--port"}, "--port needs a port number\n\n" + usage},
        {{"serve"}, "Unknown option: serve\n\n" + usage},
        {{"--config", shown, "--name", "Den", "--port", "99999"},
         shown + ": line 3: expected key = value (ignored)\nport: not a number: 99999\n"},
    };
    for (const auto& c : cases) {
        ServerRun run(folder_.path(), c.args);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.exit_code(), 2u) << c.args[0];
        EXPECT_EQ(run.out().rest(), "") << c.args[0];
        EXPECT_EQ(run.err().rest(), c.err) << c.args[0];
    }
}

TEST_F(Program, ServesATrainerAndTheOperatorThenStopsWithGoodbyes) {
    const auto ini = folder_.write(
        "halvard-server.ini", "name = Black Box\n" + direct_settings + "max_players = 3\nbad\n");
    ServerRun run(folder_.path(), {"--config", os::path_to_utf8(ini), "--port", "0"});
    ASSERT_TRUE(run.started());
    auto banner = read_banner(run.out());
    ASSERT_TRUE(banner.has_value());
    ASSERT_NE(banner->port, 0);
    ASSERT_GE(banner->lines.size(), 4u);
    EXPECT_EQ(banner->lines[0], "Halvard server \"Black Box\" is running.");
    EXPECT_EQ(banner->lines[1], "  Settings: " + os::path_to_utf8(ini));
    EXPECT_EQ(banner->lines[2], "  Players:  up to 3   World: lead   Stream radius: 500 m");
    const SockAddr server{IpAddr::v4_loopback(), banner->port};

    // Too short and too long go unanswered; the server reads them in order, so once the
    // later 6-byte datagram is answered the two before it have been dealt with.
    LoopbackTrainer five(server), long_one(server), six(server), full(server);
    ASSERT_TRUE(five.send(future_version(5)));
    ASSERT_TRUE(long_one.send(future_version(1201)));
    ASSERT_TRUE(six.send(future_version(6)));
    ASSERT_TRUE(full.send(future_version(1200)));
    for (auto* t : {&six, &full}) {
        auto bye = t->wait_for<Bye>(5000ms);
        ASSERT_TRUE(bye.has_value());
        EXPECT_EQ(bye->reason, ByeReason::Version);
    }
    EXPECT_FALSE(five.receive(100ms).has_value());
    EXPECT_FALSE(long_one.receive(100ms).has_value());

    LoopbackTrainer ann(server);
    auto welcome = ann.join("Ann", 0xA11CE);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->server_name, "Black Box");
    EXPECT_EQ(welcome->max_players, 3);
    EXPECT_EQ(line_starting(run.out(), "Ann joined"),
              "Ann joined from " + ann.address().to_string() + ". 1 playing.");

    ASSERT_TRUE(run.type("status"));
    auto status = line_starting(run.out(), "Black Box: ");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("Black Box: 1/3 players, 0 cars, up 0 min, port " +
                                std::to_string(banner->port) + ", co-op v2",
                            0),
              0u)
        << *status;
    ASSERT_TRUE(run.type("no-such-command"));
    EXPECT_EQ(line_starting(run.out(), "Unknown command"),
              "Unknown command: no-such-command (type help)");

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(line_starting(run.out(), "Server stopped."), "Server stopped.");
    auto bye = ann.wait_for<Bye>(5000ms);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Stopping);
    EXPECT_EQ(run.exit_code(), 0u);
    EXPECT_EQ(run.err().rest(),
              os::path_to_utf8(ini) + ": line 5: expected key = value (ignored)\n");
}

TEST_F(Program, APortInUseIsReportedAndOneEnterCloses) {
    auto taken6 = net::udp_bind(SockAddr{IpAddr::v6_any(), 0});
    ASSERT_TRUE(taken6.ok());
    const auto port = net::local_addr(*taken6)->port;
    auto taken4 = net::udp_bind(SockAddr{IpAddr::v4_any(), port});
    ASSERT_TRUE(taken4.ok());
    const auto ini = folder_.write("halvard-server.ini", direct_settings);

    ServerRun run(folder_.path(), {"-c", os::path_to_utf8(ini), "-p", std::to_string(port)});
    ASSERT_TRUE(run.started());
    auto first = run.err().next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("Could not start the server on port " + std::to_string(port) + ": ", 0),
              0u)
        << *first;
    EXPECT_GT(first->size(),
              ("Could not start the server on port " + std::to_string(port) + ": ").size());
    EXPECT_EQ(run.err().next(),
              "Is another server already using it? Pick another with --port or in the .ini.");
    EXPECT_EQ(run.err().next(), "");
    EXPECT_EQ(run.err().next(), "Press Enter to close.");
    // It waits for the operator...
    EXPECT_FALSE(run.exit_code(300ms).has_value());
    ASSERT_TRUE(run.type(""));
    EXPECT_EQ(run.exit_code(), 1u);
    // ...and no banner was printed.
    EXPECT_EQ(run.out().rest(), "");
}

TEST_F(Program, APortTakenForIpv4ServesIpv6AndSaysSo) {
    // Held on the wildcard address, as another server holds its port: Windows, too, refuses a
    // second socket on the same wildcard address and port unless both ask to share it, which
    // ours never do.
    auto taken4 = net::udp_bind(SockAddr{IpAddr::v4_any(), 0});
    ASSERT_TRUE(taken4.ok());
    const auto port = net::local_addr(*taken4)->port;
    const std::string shown_port = std::to_string(port);
    const auto ini = folder_.write("halvard-server.ini", direct_settings);

    ServerRun run(folder_.path(), {"--config", os::path_to_utf8(ini), "--port", shown_port});
    ASSERT_TRUE(run.started());
    auto banner = read_banner(run.out());
    ASSERT_TRUE(banner.has_value()) << run.err().rest(1000ms);
    const auto& lines = banner->lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  On this PC:            [::1]:" + shown_port),
              lines.end());
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("127.0.0.1") != l.npos; }),
              lines.end());
    EXPECT_EQ(run.out().next(), "UDP port " + shown_port +
                                    " is already used for IPv4 by another program: only IPv6 "
                                    "trainers can join over UDP. Pick another with --port or in "
                                    "the .ini.");

    LoopbackTrainer ann(SockAddr{IpAddr::v6_loopback(), port});
    auto welcome = ann.join("Ann", 0xA11CE);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(line_starting(run.out(), "Ann joined"),
              "Ann joined from " + ann.address().to_string() + ". 1 playing.");
    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(line_starting(run.out(), "Server stopped."), "Server stopped.");
    EXPECT_EQ(run.exit_code(), 0u);
    EXPECT_EQ(run.err().rest(), "");
}

TEST_F(Program, WithoutConsoleInputItKeepsServing) {
    const auto ini = folder_.write("halvard-server.ini", direct_settings);
    ServerRun run(folder_.path(), {"--config", os::path_to_utf8(ini), "--port", "0"});
    ASSERT_TRUE(run.started());
    run.close_input();
    auto banner = read_banner(run.out());
    ASSERT_TRUE(banner.has_value());
    LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), banner->port});
    EXPECT_TRUE(ann.join("Ann", 42).has_value());
    EXPECT_FALSE(run.exit_code(200ms).has_value());
}

#ifndef _WIN32
TEST_F(Program, InterruptHangUpAndTerminateStopInOrder) {
    const auto ini = folder_.write("halvard-server.ini", direct_settings);
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        ServerRun run(folder_.path(), {"--config", os::path_to_utf8(ini), "--port", "0"});
        ASSERT_TRUE(run.started());
        auto banner = read_banner(run.out());
        ASSERT_TRUE(banner.has_value()) << sig;
        LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), banner->port});
        ASSERT_TRUE(ann.join("Ann", 42).has_value()) << sig;
        ASSERT_EQ(::kill(static_cast<pid_t>(run.id()), sig), 0);
        auto bye = ann.wait_for<Bye>(5000ms);
        ASSERT_TRUE(bye.has_value()) << sig;
        EXPECT_EQ(bye->reason, ByeReason::Stopping) << sig;
        EXPECT_EQ(run.exit_code(), 0u) << sig;
        EXPECT_EQ(run.err().rest(), "") << sig;
    }
}

// With nobody joined the loop sleeps without a deadline; a stop request must still wake it.
TEST_F(Program, InterruptAndTerminateStopAServerThatNobodyHasJoined) {
    const auto ini = folder_.write("halvard-server.ini", direct_settings);
    for (int sig : {SIGINT, SIGTERM}) {
        ServerRun run(folder_.path(), {"--config", os::path_to_utf8(ini), "--port", "0"});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(read_banner(run.out()).has_value()) << sig;
        // Long enough for the first ticks to run and the loop to fall asleep.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::kill(static_cast<pid_t>(run.id()), sig), 0);
        EXPECT_EQ(run.exit_code(), 0u) << sig;
        EXPECT_EQ(run.err().rest(), "") << sig;
    }
}
#endif
