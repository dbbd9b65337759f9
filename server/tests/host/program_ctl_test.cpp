// The real program left running as a service: commands sent to it with `halvard-server ctl`,
// its log file, and bans kept in a bans file across a restart. A trainer plays over UDP on
// 127.0.0.1; ctl reaches the server through its control endpoint on this PC alone.
#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ctl_runner.hpp"
#include "e2e_server.hpp"
#include "fault_helpers.hpp"
#include "host/ban_file.hpp"
#include "loopback_trainer.hpp"
#include "platform/net.hpp"
#include "scratch_dir.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace halvard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The text ends inside [network] and with a newline, so the `extra` that start appends begins on a
// line of its own and opens its own section, as "[files]\n..." does.
const std::string base_settings = "name = Ctl Test\n[network]\ntunnel = false\nupnp = false\n";

// Reads the bytes as they are on disk, with no line-end translation. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Drops one trailing carriage return from a line, so that a file with Windows line ends compares
// equal to the same literals. The newline that ends the file adds no empty last line, and a
// missing file gives no lines.
Lines file_lines(const fs::path& path) {
    Lines lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// A trainer that asks to join from 127.0.0.1 and is told it is banned.
bool turned_away_as_banned(std::uint16_t port) {
    // The Hello is sent by hand because the answer wanted here is a Bye. Its name and token differ
    // from those that `join` uses, so a Banned answer rests on the address. False also covers a
    // failed send, silence for 5 s and a Bye for another reason.
    testing::LoopbackTrainer t(SockAddr{IpAddr::v4_loopback(), port, 0});
    Hello h;
    h.token = 0xBA11;
    h.name = "Again";
    if (!t.send(Packet{h})) {
        return false;
    }
    const auto bye = t.wait_for<Bye>(5s);
    return bye && bye->reason == ByeReason::Banned;
}

// Each test gets a scratch folder that holds the settings, the log, the bans file and the control
// socket, so a second start in the same test finds what the first run left there. The order of the
// members matters: they are destroyed in reverse, so the server's process object goes before the
// folder it works in, and the network setup goes last.
class ProgramCtl : public ::testing::Test {
protected:
    ProgramCtl() : dir_("program-ctl") {}

    // The program in the test's folder with `extra` settings after the usual ones.
    void start(const std::string& extra = "") {
        // A repeated start replaces the earlier process object, so tests call `stop` or reset it
        // first. Port 0 lets the system choose, and the real port is then read back from the
        // server. The assertions below only leave this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        server_.emplace(dir_.path(), base_settings + extra,
                        std::vector<std::string>{"--port", "0"});
        ASSERT_TRUE(server_->started()) << server_->start_error();
        port_ = server_->port();
        ASSERT_TRUE(port_.has_value()) << "no banner";
    }

    // Joins and plays a moment, as a real trainer does after its Welcome.
    std::optional<test::PlayingTrainer> join(const std::string& name) {
        std::optional<test::PlayingTrainer> t;
        t.emplace(SockAddr{IpAddr::v4_loopback(), *port_, 0}, name, 0x7E57);
        if (!t->joined() || !t->send_state({1, 2, 3})) {
            return std::nullopt;
        }
        // Waiting for the server's own line means that a command sent after this returns finds the
        // player counted in. Without it, `players` or `ban` could run before the join has been
        // handled.
        const std::string joined = name + " joined from ";
        if (!server_->out().wait_for_prefix(joined, 5s)) {
            return std::nullopt;
        }
        return t;
    }

    // The path of the settings file is what tells ctl which server to talk to; no port is passed.
    test::CtlRun ctl(const Lines& words) { return test::run_ctl(ini(), words); }

    // `ctl stop`, and the server ends with code 0.
    void stop() {
        // The answer has to reach ctl although the command ends the server, so the output is
        // checked before the process's exit code. Once this returns with its checks met, the
        // process has ended and its files can be read in their final state.
        const auto run = ctl({"stop"});
        EXPECT_EQ(run.code, std::optional<std::uint32_t>(0));
        EXPECT_EQ(run.out, Lines{"Server stopped."});
        EXPECT_EQ(server_->exit_code(15s), std::optional<std::uint32_t>(0));
    }

    // The control socket's name is made from this path too: the same path with ".ctl" added.
    fs::path ini() const { return dir_.path() / "halvard-server.ini"; }
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    net::Init init_;
    test::ScratchDir dir_;
    std::optional<test::ServerProcess> server_;
    std::optional<std::uint16_t> port_;
};

TEST_F(ProgramCtl, StatusPlayersAndBanAnswerAsTheConsoleAndStopEndsTheServer) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto ann = join("Ann");
    ASSERT_TRUE(ann.has_value());

    const auto status = ctl({"status"});
    EXPECT_EQ(status.code, std::optional<std::uint32_t>(0));
    // Only the first and the last of the four lines are compared; the first is matched whole, so a
    // change to the status wording has to be made here as well.
    ASSERT_EQ(status.out.size(), 4u);
    EXPECT_EQ(status.out[0], "Ctl Test: 1/8 players, 0 cars, up 0 min, port " +
                                 std::to_string(*port_) + ", co-op v2, stream radius 500 m");
    EXPECT_EQ(status.out[3].rfind("Internet: ", 0), 0u);
    EXPECT_EQ(status.err, Lines{});

    const auto players = ctl({"players"});
    EXPECT_EQ(players.code, std::optional<std::uint32_t>(0));
    ASSERT_EQ(players.out.size(), 1u);
    EXPECT_EQ(players.out[0].rfind(" 1. Ann          " + ann->address().to_string(), 0), 0u)
        << players.out[0];

    // ctl's exit code says whether a server took the command, not whether the command made sense:
    // an unknown word still gives 0. The answer shows the word in lower case and leaves out its
    // argument.
    const auto unknown = ctl({"Frobnicate", "now"});
    EXPECT_EQ(unknown.code, std::optional<std::uint32_t>(0));
    EXPECT_EQ(unknown.out, Lines{"Unknown command: frobnicate (type help)"});

    // The number is the one that `players` has just listed for Ann.
    const auto ban = ctl({"ban", "1"});
    EXPECT_EQ(ban.code, std::optional<std::uint32_t>(0));
    EXPECT_EQ(ban.out, Lines{"Banned Ann."});
    // Ann listens for a full second so that the comparison covers more than the first farewell: a
    // second Bye, or one with another reason, would make the lists differ.
    ann->count(1s);
    EXPECT_EQ(ann->byes, std::vector<ByeReason>{ByeReason::Banned});
    // The console showed the same lines, and still takes commands of its own.
    EXPECT_TRUE(server_->out().wait_for_prefix("Banned Ann.", 5s));
    ASSERT_TRUE(server_->type("players"));
    EXPECT_TRUE(server_->out().wait_for_prefix("Nobody is playing.", 5s));
    EXPECT_TRUE(turned_away_as_banned(*port_));

    stop();
    EXPECT_EQ(server_->err().lines(), Lines{});
}

TEST_F(ProgramCtl, WithNoServerRunningCtlSaysSoAndFails) {
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // ctl looks for them.
    std::ofstream(ini()) << base_settings;
    const auto run = ctl({"status"});
    EXPECT_EQ(run.code, std::optional<std::uint32_t>(1));
    EXPECT_EQ(run.out, Lines{});
    EXPECT_EQ(run.err, Lines{"No server is running with " + test::native_path(ini()) + "."});

    // And the same once a server has come and gone.
    ASSERT_NO_FATAL_FAILURE(start());
    stop();
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(1));
}

TEST_F(ProgramCtl, ASecondServerWithTheSameSettingsIsToldInOneLineAndEnds) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<test::ServerProcess> second;
    // Both servers ask for port 0, so they cannot collide on a UDP port. What the second one is
    // refused for is the settings file they share.
    second.emplace(dir_.path(), base_settings, std::vector<std::string>{"--port", "0"});
    ASSERT_TRUE(second->started());
    // It says so, and keeps its window open until Enter, as any server that cannot start.
    const auto said = second->err().wait_for_prefix("Another server is already running with ", 15s);
    ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(second->err().wait_for_prefix("Press Enter to close.", 5s));
    // No exit code after 200 ms shows that the process is still waiting at its prompt; the empty
    // line typed next is the Enter that lets it end.
    EXPECT_EQ(second->exit_code(200ms), std::nullopt);
    ASSERT_TRUE(second->type(""));
    EXPECT_EQ(second->exit_code(15s), std::optional<std::uint32_t>(1));
    // Compared whole: the message, an empty line and the prompt, with nothing else on either
    // stream.
    EXPECT_EQ(second->err().lines(), (Lines{said->second, "", "Press Enter to close."}));
    EXPECT_EQ(second->out().lines(), Lines{});
    // The first one serves on, and its log has nothing of the second.
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(0));
    EXPECT_EQ(read_file(at("halvard-server.log")).find("Another server"), std::string::npos);
    stop();
}

#ifndef _WIN32
TEST_F(ProgramCtl, AnotherUserIsRefused) {
    const auto setpriv = test::system_tool("setpriv");
    // Running ctl as another user takes root, and setpriv does the switch, so the test is skipped
    // where either is missing.
    if (::geteuid() != 0 || !setpriv) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    // nobody may walk to the socket, but the socket itself is the server's user's alone.
    fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const auto socket = fs::status(test::native_path(ini()) + ".ctl");
    EXPECT_EQ(socket.type(), fs::file_type::socket);
    // The match is exact: read and write for the owner, and no bit for the group or others.
    EXPECT_EQ(socket.permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const auto run = test::run_ctl(ini(), {"stop"}, setpriv, 65534);
    EXPECT_EQ(run.code, std::optional<std::uint32_t>(1));
    EXPECT_EQ(run.out, Lines{});
    ASSERT_EQ(run.err.size(), 1u);
    EXPECT_NE(run.err[0].find(" refused: ctl is for the user it runs as"), std::string::npos)
        << run.err[0];
    // With the socket opened to everybody, the server itself still turns the user away.
    fs::permissions(test::native_path(ini()) + ".ctl", fs::perms::all, fs::perm_options::add);
    const auto again = test::run_ctl(ini(), {"stop"}, setpriv, 65534);
    EXPECT_EQ(again.code, std::optional<std::uint32_t>(1));
    // The same text comes back whether the socket's permissions or the server's own check refuses
    // the user.
    EXPECT_EQ(again.err, run.err);
    // Still running: root may.
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(0));
    stop();
}

TEST_F(ProgramCtl, AStaleSocketLeftByACrashIsReplaced) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(test::end_process(server_->id(), false), "");
    (void)server_->exit_code(10s);
    // Only the process object goes here. The socket file has to outlive it, since that leftover is
    // what the rest of the test is about.
    server_.reset();
    ASSERT_TRUE(fs::exists(test::native_path(ini()) + ".ctl"));
    // A socket file with nobody behind it counts as no server running, so ctl fails with 1 as it
    // does when there is no file.
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(1));

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(0));
    stop();
    // After an orderly stop the socket file is gone, unlike after the killed process above.
    EXPECT_FALSE(fs::exists(test::native_path(ini()) + ".ctl"));
}
#endif

TEST_F(ProgramCtl, TheLogHoldsTheBannerTheJoinsAndTheCommandsWithTheirTimes) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto ann = join("Ann");
    ASSERT_TRUE(ann.has_value());
    ASSERT_TRUE(server_->type("players"));
    ASSERT_TRUE(server_->out().wait_for_prefix(" 1. Ann", 5s));
    EXPECT_EQ(ctl({"status"}).code, std::optional<std::uint32_t>(0));
    stop();

    const Lines log = file_lines(at("halvard-server.log"));
    // The stamp is 19 characters and one space; the group keeps the text after it. For "2027-01-02
    // 21:00:00 Server stopped." that is "Server stopped.". Leading spaces of the text survive,
    // which the prefixes below rely on.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    Lines texts;
    for (const auto& line : log) {
        std::smatch m;
        // Lines that belong to a longer output, such as the banner's, must carry a stamp of their
        // own too.
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
        texts.push_back(m[1]);
    }
    const auto has = [&](const std::string& prefix) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Halvard server \"Ctl Test\" is running.");
    EXPECT_TRUE(has("  On this PC:            127.0.0.1:" + std::to_string(*port_)));
    EXPECT_TRUE(has("Ann joined from " + ann->address().to_string()));
    // The log marks where a command came from: "console> " for one typed at the server, "ctl> "
    // for one sent through ctl.
    EXPECT_TRUE(has("console> players"));
    EXPECT_TRUE(has(" 1. Ann"));
    EXPECT_TRUE(has("ctl> status"));
    EXPECT_TRUE(has("ctl> stop"));
    EXPECT_EQ(texts.back(), "Server stopped.");
}

TEST_F(ProgramCtl, TheLogTurnsOverAtItsSizeKeepingThreeOlderOnes) {
    ASSERT_NO_FATAL_FAILURE(start("[files]\nlog_max_kb = 1\n"));
    // Each help is some 1.5 KB of log.
    for (int i = 0; i < 6; ++i) {
        // Six of them make about 9 KB, more than the 4 KB that the current log and three older
        // ones can hold. So all four files exist at the end and the oldest text has been dropped.
        // One help is larger than a whole file, so the log also has to turn over in the middle of
        // an answer.
        ASSERT_EQ(ctl({"help"}).code, std::optional<std::uint32_t>(0));
    }
    stop();
    for (const char* name : {"halvard-server.log", "halvard-server.log.1", "halvard-server.log.2",
                             "halvard-server.log.3"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(at(name)));
        EXPECT_LE(fs::file_size(at(name)), 1024u);
        EXPECT_GT(fs::file_size(at(name)), 0u);
    }
    EXPECT_FALSE(fs::exists(at("halvard-server.log.4")));
    // Skips the stamp: 19 characters of date and time and the space after them.
    EXPECT_EQ(file_lines(at("halvard-server.log")).back().substr(20), "Server stopped.");
}

TEST_F(ProgramCtl, ALogThatCannotBeWrittenCostsOneWarningOnly) {
    // The log's folder is the settings file itself: nothing can be made there.
    const std::string log = test::native_path(ini() / "halvard-server.log");
    // The path leads through a regular file as if it were a folder, so opening it fails on any
    // system and for root as well, which taking away permissions would not ensure.
    ASSERT_NO_FATAL_FAILURE(start("[files]\nlog_file = " + log + "\n"));
    // Several commands from both sides give the server repeated reasons to write to the log. It
    // must go on answering, and the error stream must still hold a single line at the end.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(server_->type("status"));
        EXPECT_EQ(ctl({"players"}).out, Lines{"Nobody is playing."});
    }
    stop();
    const auto err = server_->err().lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("Could not open the log file " + log + " (", 0), 0u) << err[0];
}

TEST_F(ProgramCtl, BansKeptInTheBansFileHoldAfterARestartUntilUnbanned) {
    const std::string settings = "[files]\nbans_file = bans.txt\n";
    ASSERT_NO_FATAL_FAILURE(start(settings));
    auto ann = join("Ann");
    ASSERT_TRUE(ann.has_value());
    EXPECT_EQ(ctl({"bans"}).out, Lines{"No bans."});
    // The name is given in lower case and still finds Ann; the answer uses the name as she joined
    // with it.
    EXPECT_EQ(ctl({"ban", "ann"}).out, Lines{"Banned Ann."});
    stop();
    // Read only after the stop, with the program's own parser, so the check is on what was kept
    // and not on the exact layout of the file.
    const auto kept = bans_file::parse(read_file(at("bans.txt")));
    EXPECT_EQ(kept.warnings, Lines{});
    ASSERT_EQ(kept.bans.size(), 1u);
    EXPECT_EQ(kept.bans[0].address, IpAddr::v4_loopback());
    EXPECT_FALSE(kept.bans[0].tunnel);
    EXPECT_EQ(kept.bans[0].name, "Ann");
    // The new list is written to a temporary file that is then renamed over the old one, so none
    // may be left after an orderly stop.
    EXPECT_FALSE(fs::exists(bans_file::temporary_of(at("bans.txt"))));

    ASSERT_NO_FATAL_FAILURE(start(settings));
    // This is a new process that has seen no ban command, so the refusal can only come from the
    // file.
    EXPECT_TRUE(turned_away_as_banned(*port_));
    const auto listed = ctl({"bans"});
    ASSERT_EQ(listed.out.size(), 1u);
    // The time is the one stored before the restart: loading the list must not stamp the ban anew.
    EXPECT_EQ(listed.out[0],
              " 1. 127.0.0.1                    Ann          since " + kept.bans[0].when + " UTC");
    // With one ban listed, 2 is out of range: the answer is the usage line and the list stays as
    // it was, as the next command shows.
    EXPECT_EQ(ctl({"unban", "2"}).out, Lines{"unban <n> with a number from `bans`, or unban all"});
    EXPECT_EQ(ctl({"unban", "1"}).out, Lines{"Unbanned Ann."});
    EXPECT_TRUE(join("Ann").has_value());
    stop();
    EXPECT_EQ(bans_file::parse(read_file(at("bans.txt"))).bans, std::vector<Ban>{});
}

TEST_F(ProgramCtl, ABadLineOfTheBansFileIsNamedOnceAndTheOthersStillHold) {
    const std::string header = "# kept by hand\n";
    std::ofstream(at("bans.txt"), std::ios::binary)
        << header << "127.0.0.1 udp 2027-01-02 21:00:00 Ann\n"
        << "not a ban at all\n"
        << "2001:db8::7 udp 2027-01-02 21:05:00 Bob the Builder\n"
        << "198.51.100.7 tunnel 2027-01-02 21:06:00\n";
    ASSERT_NO_FATAL_FAILURE(start("[files]\nbans_file = bans.txt\n"));
    // Named after the file, in the folder beside the settings file, once.
    const std::string warning = "bans.txt: line 3: not a ban: not a ban at all (skipped)";
    const std::string folder = dir_.path().filename().string();
    const auto named = server_->out().wait_for(
        [&](const std::string& line) { return line.ends_with(warning); }, 5s);
    ASSERT_TRUE(named.has_value());
    EXPECT_NE(named->second.find(folder), std::string::npos) << named->second;
    // Starts one past the line found above and waits 0 s, so it looks only through what has been
    // printed so far for a second mention.
    EXPECT_FALSE(server_->out().wait_for(
        [&](const std::string& line) { return line.find("not a ban") != std::string::npos; }, 0s,
        named->first + 1));
    const auto listed = ctl({"bans"});
    // Five lines in the file give three bans. They are numbered without a gap for the skipped
    // line, so the numbers are places in the list, not lines of the file.
    ASSERT_EQ(listed.out.size(), 3u);
    EXPECT_EQ(listed.out[0].rfind(" 1. 127.0.0.1 ", 0), 0u) << listed.out[0];
    EXPECT_EQ(listed.out[1].rfind(" 2. 2001:db8::7 ", 0), 0u) << listed.out[1];
    EXPECT_NE(listed.out[1].find(" Bob the Builder since 2027-01-02 21:05:00 UTC"),
              std::string::npos)
        << listed.out[1];
    // A tunnel friend's own address is not shown; with the tunnel off it has no stand-in.
    EXPECT_EQ(listed.out[2].rfind(" 3. tunnel friend ", 0), 0u) << listed.out[2];
    EXPECT_TRUE(turned_away_as_banned(*port_));
    stop();
}

TEST_F(ProgramCtl, ACrashBetweenWritingAndRenamingLeavesTheOldListWhole) {
    // What a server killed after writing the new list but before the rename leaves: the old
    // file whole, and a cut temporary file beside it.
    const fs::path bans = at("bans.txt");
    std::ofstream(bans, std::ios::binary) << "127.0.0.1 udp 2027-01-02 21:00:00 Ann\n";
    // The second entry stops in the middle of its address, as a write that was cut short would
    // leave it.
    std::ofstream(bans_file::temporary_of(bans), std::ios::binary)
        << "127.0.0.1 udp 2027-01-02 21:00:00 Ann\n203.0.1";
    ASSERT_NO_FATAL_FAILURE(start("[files]\nbans_file = bans.txt\n"));
    const auto listed = ctl({"bans"});
    // Exactly the one ban of the old file: the temporary file beside it adds nothing to the list.
    ASSERT_EQ(listed.out.size(), 1u);
    EXPECT_EQ(listed.out[0].rfind(" 1. 127.0.0.1 ", 0), 0u) << listed.out[0];
    // The next change writes the file whole again.
    EXPECT_EQ(ctl({"unban", "all"}).out, Lines{"Cleared 1 ban(s)."});
    // Clearing the list goes through the same write and rename, which also does away with the
    // leftover temporary file.
    EXPECT_FALSE(fs::exists(bans_file::temporary_of(bans)));
    EXPECT_EQ(bans_file::parse(read_file(bans)).bans, std::vector<Ban>{});
    EXPECT_TRUE(join("Ann").has_value());
    stop();
}

}  // namespace
}  // namespace halvard
