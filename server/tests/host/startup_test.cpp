// Start-up without starting anything: the command line, loading with overrides, the banner and
// the failure text, checked as the operator reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "host/startup.hpp"
#include "platform/os.hpp"
#include "usage_lines.hpp"

using namespace halvard;
using namespace halvard::startup;
namespace fs = std::filesystem;

namespace {

using test::usage_lines;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
        path_ = fs::temp_directory_path() /
                ("halvard-startup-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(n++) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

private:
    fs::path path_;
};

Options options_of(std::vector<std::string> args) {
    auto r = parse_options(args, "default/halvard-server.ini");
    EXPECT_TRUE(std::holds_alternative<Options>(r));
    return std::holds_alternative<Options>(r) ? std::get<Options>(r) : Options{};
}

using Overrides = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(Usage, IsTheSevenLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(usage_text, usage_lines);
}

TEST(Options, ValuesAndOverridesInOrder) {
    struct Case {
        std::vector<std::string> args;
        fs::path settings;
        Overrides overrides;
    };
    const Case cases[] = {
        {{}, "default/halvard-server.ini", {}},
        {{"-p", "7789", "--port", "7790"},
         "default/halvard-server.ini",
         {{"port", "7789"}, {"port", "7790"}}},
        {{"--tunnel", "--no-tunnel"},
         "default/halvard-server.ini",
         {{"tunnel", "true"}, {"tunnel", "false"}}},
        {{"--no-tunnel", "--tunnel"},
         "default/halvard-server.ini",
         {{"tunnel", "false"}, {"tunnel", "true"}}},
        {{"-c", "a.ini", "--config", "b.ini"}, "b.ini", {}},
        // The value is always the next argument, whatever it looks like.
        {{"--name", "-x", "-n", "--help"},
         "default/halvard-server.ini",
         {{"name", "-x"}, {"name", "--help"}}},
        {{"--port", " 7789 "}, "default/halvard-server.ini", {{"port", " 7789 "}}},
    };
    for (const auto& c : cases) {
        auto o = options_of(c.args);
        EXPECT_EQ(o.settings_path, c.settings);
        EXPECT_EQ(o.overrides, c.overrides);
    }
}

TEST(Options, HelpAndVersionEndTheProgramWithCodeZero) {
    const std::vector<std::string> helps[] = {
        {"--help"}, {"-h"}, {"/?"}, {"-p", "1", "--help"}, {"--help", "--bogus"}};
    for (const auto& args : helps) {
        auto r = parse_options(args, "x");
        ASSERT_TRUE(std::holds_alternative<Exit>(r)) << args[0];
        const auto& e = std::get<Exit>(r);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.out, usage_lines + "\n");
        EXPECT_EQ(e.err, "");
    }
    auto v = parse_options(std::vector<std::string>{"--version"}, "x");
    ASSERT_TRUE(std::holds_alternative<Exit>(v));
    EXPECT_EQ(std::get<Exit>(v).code, 0);
    EXPECT_EQ(std::get<Exit>(v).out, "halvard-server " HALVARD_VERSION " (co-op v2)\n");
}

TEST(Options, MistakesEndTheProgramWithCodeTwoOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"--port"}, "--port needs a port number"},
        {{"-p"}, "-p needs a port number"},
        {{"--config"}, "--config needs a file"},
        {{"-c"}, "-c needs a file"},
        {{"--tunnel", "-n"}, "-n needs a name"},
        {{"--name"}, "--name needs a name"},
        {{"serve"}, "Unknown option: serve"},
        {{"--Port", "1"}, "Unknown option: --Port"},
        {{"--port=7789"}, "Unknown option: --port=7789"},
        {{"--bogus", "--help"}, "Unknown option: --bogus"},
        {{"-p", "1", ""}, "Unknown option: "},
    };
    for (const auto& c : cases) {
        auto r = parse_options(c.args, "x");
        ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.first_line;
        const auto& e = std::get<Exit>(r);
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, c.first_line + "\n\n" + usage_lines + "\n");
    }
}

TEST(Prepare, MissingSettingsFileIsWrittenAndTheUrlFileGoesBesideIt) {
    TempDir dir;
    Options o;
    o.settings_path = dir.path() / "mine.ini";
    auto r = prepare(o);
    ASSERT_TRUE(std::holds_alternative<Prepared>(r));
    const auto& p = std::get<Prepared>(r);
    EXPECT_EQ(p.path_read, dir.path() / "mine.ini");
    EXPECT_TRUE(fs::exists(dir.path() / "mine.ini"));
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.settings.url_file, dir.path() / "tunnel-url.txt");
    // The log goes beside the settings file; there is no bans file.
    EXPECT_EQ(p.settings.log_file, os::path_to_utf8(dir.path() / "halvard-server.log"));
    EXPECT_EQ(p.settings.bans_file, "");
    Config defaults;
    defaults.url_file = p.settings.url_file;
    defaults.log_file = p.settings.log_file;
    EXPECT_EQ(p.settings, defaults);
}

TEST(Prepare, LegacyFileIsNamedAndHoldsTheUrlFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "old");
    std::ofstream(dir.path() / "old" / "brindle-server.ini") << "port = 7790\n";
    Options o;
    o.settings_path = dir.path() / "old" / "halvard-server.ini";
    auto r = prepare(o);
    ASSERT_TRUE(std::holds_alternative<Prepared>(r));
    const auto& p = std::get<Prepared>(r);
    const fs::path legacy = dir.path() / "old" / "brindle-server.ini";
    EXPECT_EQ(p.path_read, legacy);
    EXPECT_EQ(p.out, "Note: halvard-server.ini not found; reading legacy " +
                         os::path_to_utf8(legacy) + " instead.\n");
    EXPECT_EQ(p.settings.port, 7790);
    EXPECT_EQ(p.settings.url_file, dir.path() / "old" / "tunnel-url.txt");
    EXPECT_FALSE(fs::exists(dir.path() / "old" / "halvard-server.ini"));
}

TEST(Prepare, RefusedLinesAreWarningsWithThePathRead) {
    TempDir dir;
    dir.write("s.ini", "port = x\n[network\nmax_players = 3\ntunnel = false\n");
    Options o;
    o.settings_path = dir.path() / "s.ini";
    auto r = prepare(o);
    ASSERT_TRUE(std::holds_alternative<Prepared>(r));
    const auto& p = std::get<Prepared>(r);
    const std::string shown = os::path_to_utf8(dir.path() / "s.ini");
    EXPECT_EQ(p.err, shown + ": line 1: port: not a number: x (ignored)\n" + shown +
                         ": line 2: expected key = value (ignored)\n");
    EXPECT_EQ(p.settings.max_players, 3);
    EXPECT_EQ(p.settings.port, 7788);
    EXPECT_FALSE(p.settings.url_file.has_value());
}

TEST(Prepare, OverridesApplyInOrderAndARefusedOneEndsWithCodeTwo) {
    TempDir dir;
    dir.write("s.ini", "tunnel = false\n");
    Options o;
    o.settings_path = dir.path() / "s.ini";
    o.overrides = {{"port", "7789"}, {"name", "Den"}, {"port", "7790"}, {"tunnel", "true"}};
    auto r = prepare(o);
    ASSERT_TRUE(std::holds_alternative<Prepared>(r));
    const auto& p = std::get<Prepared>(r);
    EXPECT_EQ(p.settings.port, 7790);
    EXPECT_EQ(p.settings.name, "Den");
    EXPECT_TRUE(p.settings.tunnel);
    EXPECT_EQ(p.settings.url_file, dir.path() / "tunnel-url.txt");

    dir.write("bad.ini", "port = y\n");
    o.settings_path = dir.path() / "bad.ini";
    o.overrides = {{"port", "99999"}, {"name", "never applied"}};
    auto bad = prepare(o);
    ASSERT_TRUE(std::holds_alternative<Exit>(bad));
    const auto& e = std::get<Exit>(bad);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    // The file's warnings come first, as they were printed before the overrides.
    EXPECT_EQ(e.err, os::path_to_utf8(dir.path() / "bad.ini") +
                         ": line 1: port: not a number: y (ignored)\nport: not a number: 99999\n");
}

TEST(Prepare, SettingsPathWithoutFolderKeepsTheUrlFileBare) {
    TempDir dir;
    auto before = fs::current_path();
    fs::current_path(dir.path());
    Options o;
    o.settings_path = "here.ini";
    auto r = prepare(o);
    fs::current_path(before);
    ASSERT_TRUE(std::holds_alternative<Prepared>(r));
    EXPECT_EQ(std::get<Prepared>(r).settings.url_file, fs::path("tunnel-url.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "here.ini"));
}

TEST(Banner, WholeBannerWithTheTunnel) {
    Config c;
    c.name = "Friday \"Night\"";
    c.max_players = 4;
    c.world = WorldMode::Fixed;
    c.stream_radius = 750;
    auto lines = banner(c, "C:/games/halvard-server.ini", Ready{7790, true, true},
                        {IpAddr::parse("192.168.1.20"), IpAddr::parse("2001:db8::20")});
    const std::vector<std::string> want = {
        "Halvard server \"Friday \"Night\"\" is running.",
        "  Settings: C:/games/halvard-server.ini",
        "  Players:  up to 4   World: fixed   Stream radius: 750 m",
        "  Protocol: co-op v2 (players need a Halvard of the same version)",
        "",
        "How friends join (trainer: Testing > Online > Join Server...):",
        "  On this PC:            127.0.0.1:7790",
        "  Same home network:     192.168.1.20:7790",
        "  Over the internet:     starting Cloudflare Tunnel (your public IP stays hidden; URL "
        "follows)...",
        "",
        "Type help for commands, status for the address friends join at, stop to shut down.",
    };
    EXPECT_EQ(lines, want);
}

TEST(Banner, HowFriendsJoinDependsOnTheFamiliesAndSettings) {
    const std::string lan = "  Same home network:     10.0.0.7:7788";
    const std::string tunnel =
        "  Over the internet:     starting Cloudflare Tunnel (your public IP stays hidden; URL "
        "follows)...";
    const std::string upnp =
        "  Over the internet:     asking your router to open UDP port 7788... (the address "
        "follows)";
    const std::string manual1 =
        "  Over the internet:     <your public IP>:7788  (forward UDP port 7788 on your router to "
        "this PC;";
    const std::string manual2 =
        "                         or set upnp = true in the .ini to have the server ask the "
        "router)";
    const std::string v6 =
        "  Over the internet, IPv6: [2001:db8::7]:7788  (no forwarding if your router lets it in)";
    struct Case {
        const char* what;
        bool tunnel, upnp, ipv4, ipv6;
        bool has_lan_addr, has_v6_addr;
        std::vector<std::string> middle;  // between "On this PC" and the empty line
    };
    const Case cases[] = {
        {"tunnel, both families", true, true, true, true, true, true, {lan, tunnel}},
        {"tunnel, no IPv4 socket", true, true, false, true, true, true, {tunnel}},
        {"tunnel, no LAN address", true, false, true, false, false, false, {tunnel}},
        {"router setup", false, true, true, true, true, true, {lan, upnp, v6}},
        {"manual forwarding", false, false, true, false, true, true, {lan, manual1, manual2}},
        {"IPv6 socket only", false, true, false, true, true, true, {v6}},
        {"no global IPv6 address", false, true, true, true, true, false, {lan, upnp}},
        {"nothing but this PC", false, false, false, true, false, false, {}},
    };
    for (const auto& c : cases) {
        Config s;
        s.tunnel = c.tunnel;
        s.upnp = c.upnp;
        LocalAddresses addrs;
        if (c.has_lan_addr) {
            addrs.first = IpAddr::parse("10.0.0.7");
        }
        if (c.has_v6_addr) {
            addrs.second = IpAddr::parse("2001:db8::7");
        }
        auto lines = banner(s, "s.ini", Ready{7788, c.ipv4, c.ipv6}, addrs);
        ASSERT_GE(lines.size(), 9u) << c.what;
        // Without IPv4, a trainer on this PC comes in over IPv6 loopback.
        EXPECT_EQ(lines[6], c.ipv4 ? "  On this PC:            127.0.0.1:7788"
                                   : "  On this PC:            [::1]:7788")
            << c.what;
        std::vector<std::string> middle(lines.begin() + 7, lines.end() - 2);
        EXPECT_EQ(middle, c.middle) << c.what;
        EXPECT_EQ(lines[lines.size() - 2], "") << c.what;
    }
}

TEST(Banner, OneFamilyAloneIsNamedWithWhoCanJoinAndWhatToDo) {
    struct Case {
        bool ipv4, ipv6;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {true, true, std::nullopt},
        {false, true,
         "UDP port 7788 is already used for IPv4 by another program: only IPv6 trainers can join "
         "over UDP. Pick another with --port or in the .ini."},
        {true, false,
         "UDP port 7788 is already used for IPv6 by another program: only IPv4 trainers can join "
         "over UDP. Pick another with --port or in the .ini."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_family_notice(Ready{7788, c.ipv4, c.ipv6}), c.notice) << c.ipv4 << c.ipv6;
    }
}

TEST(StartFailure, NamesThePortAndTheSystemsReason) {
    net::Error e;
    e.code = 98;
    e.message = "Address already in use";
    EXPECT_EQ(start_failure(7788, e),
              "Could not start the server on port 7788: Address already in use\n"
              "Is another server already using it? Pick another with --port or in the .ini.\n");
}
