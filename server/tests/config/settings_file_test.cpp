// The settings file: its lines, the template written on the first run, and which file is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace halvard {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines split_lines(std::string_view text) {
    Lines lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    }
    return lines;
}

TEST(SettingsTemplate, IsEightyAsciiLinesEachEndedByALineFeed) {
    const std::string_view t = config::ini_template();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 80);
    for (char c : t) {
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
    }
    const Lines lines = split_lines(t);
    ASSERT_EQ(lines.size(), 80u);
    const std::pair<std::size_t, const char*> known[] = {
        {1, "; Halvard dedicated server settings. Read each time the server starts."},
        {2, ""},
        {4, "name = Halvard Server"},
        {9, "port = 7788"},
        {12, "max_players = 8"},
        {15, ";   lead  = the first player to join (change it with the `lead` command)"},
        {18, "world = lead"},
        {22, "time = 12:00"},
        {23, "minute_secs = 2"},
        {24, "weather = off"},
        {28, "stream_radius = 500"},
        {30, "[network]"},
        {31,
         "; Host through a bundled Cloudflare Tunnel (cloudflared) so friends join a "
         "trycloudflare.com link"},
        {34, "tunnel = true"},
        {37, "; tunnel_token ="},
        {41, "upnp = true"},
        {43, "[traffic]"},
        {47, "traffic_cars = 48"},
        {48, "traffic_peds = 24"},
        {50, "traffic_hz = 10"},
        {51, "traffic_update_hz = 20"},
        {53, "traffic_kbps = 80"},
        {56, "traffic_grace_ms = 4000"},
        {58, "[players]"},
        {63, "player_rate = 30"},
        {65, "player_updates = true"},
        {68, "; shared between them. false = not passed on."},
        {69, "life_events = true"},
        {71, "[files]"},
        {75, "log_file = halvard-server.log"},
        {76, "log_max_kb = 10240"},
        {80, "bans_file ="},
    };
    for (const auto& [number, text] : known) {
        EXPECT_EQ(lines[number - 1], text) << "line " << number;
    }
    EXPECT_EQ(lines[37].rfind("; tunnel_url = https://", 0), 0u) << lines[37];
}

TEST(SettingsTemplate, ApplyingItGivesTheDefaultsWithoutWarnings) {
    Config c;
    c.port = 1;
    c.world = WorldMode::Off;
    c.weather = 5;
    c.tunnel = false;
    c.minute_secs = 9;
    c.url_file.reset();
    EXPECT_EQ(c.apply_ini(config::ini_template()), Lines{});
    EXPECT_TRUE(c == Config{});
}

TEST(SettingsTemplate, UncommentedTokenLineGivesAnEmptyToken) {
    Config c;
    c.tunnel_token = "old";
    EXPECT_EQ(c.apply_ini("tunnel_token =\n"), Lines{});
    EXPECT_EQ(c.tunnel_token, "");
}

struct IniCase {
    const char* what;
    std::string text;
    Lines warnings;
    std::function<void(Config&)> expect;
};

TEST(SettingsIni, LinesKeysCommentsAndSections) {
    const IniCase cases[] = {
        {"keys ignore case", "PORT = 7789\n", {}, [](Config& c) { c.port = 7789; }},
        {"comment after a value", "port = 7789 ; my port\n", {}, [](Config& c) { c.port = 7789; }},
        {"comment inside a value",
         "name = A;B\n",
         {},
         [](Config& c) { c.name = std::string("A"); }},
        {"sections do not matter",
         "[players]\nport = 7790\n",
         {},
         [](Config& c) { c.port = 7790; }},
        {"later line wins", "port = 1\nport = 2\n", {}, [](Config& c) { c.port = 2; }},
        {"carriage returns",
         "port = 7791\r\nname = X\r\n",
         {},
         [](Config& c) {
             c.port = 7791;
             c.name = std::string("X");
         }},
        {"no final line feed", "max_players=3", {}, [](Config& c) { c.max_players = 3; }},
        {"value with an equals sign",
         "tunnel_url = https://x/?a=b\n",
         {},
         [](Config& c) { c.tunnel_url = "https://x/?a=b"; }},
        {"unclosed section", "; c\n\n[network\n", {"line 3: expected key = value"}, [](Config&) {}},
        {"byte-order mark before a key",
         "\xEF\xBB\xBFport = 7792\nname = Y\n",
         {"line 1: unknown setting: \xEF\xBB\xBFport"},
         [](Config& c) { c.name = std::string("Y"); }},
        {"byte-order mark before a comment",
         "\xEF\xBB\xBF; settings\n",
         {"line 1: expected key = value"},
         [](Config&) {}},
        {"refused lines keep the earlier value, numbered with blanks and comments",
         "port = 7000\n\n; c\nport = 70000\n  \nworld = sideways\n[x]\nfoo = 1\n= 3\n",
         {"line 4: port: not a number: 70000", "line 6: world: lead, fixed or off, not sideways",
          "line 8: unknown setting: foo", "line 9: unknown setting: "},
         [](Config& c) { c.port = 7000; }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Config got;
        Config want;
        t.expect(want);
        EXPECT_EQ(got.apply_ini(t.text), t.warnings);
        EXPECT_TRUE(got == want);
    }
}

// A fresh directory per test, removed afterwards.
class SettingsLoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        const auto tag =
            std::to_string(rd()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        dir = fs::temp_directory_path() / ("halvard-settings-" + tag);
        ASSERT_TRUE(fs::create_directory(dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void write(const fs::path& p, std::string_view text) {
        std::ofstream out(p, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        ASSERT_TRUE(out.good()) << p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path settings() const { return dir / "halvard-server.ini"; }
    fs::path legacy() const { return dir / "brindle-server.ini"; }

    fs::path dir;
};

TEST_F(SettingsLoad, MissingFileIsCreatedFromTheTemplateAgainAfterDeletion) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto loaded = Config::load_or_create_with_legacy(settings());
        EXPECT_TRUE(loaded.settings == Config{});
        EXPECT_EQ(loaded.path_read, settings());
        EXPECT_FALSE(loaded.legacy);
        EXPECT_EQ(loaded.warnings, Lines{});
        EXPECT_EQ(read(settings()), config::ini_template());
        ASSERT_TRUE(fs::remove(settings()));
    }
}

TEST_F(SettingsLoad, ExistingFileIsAppliedWithWarningsAndLeftAlone) {
    const std::string text = "port = 7795\nname = Garage\nplayer_rate = 5\n";
    write(settings(), text);
    write(legacy(), "port = 1\n");
    const auto loaded = Config::load_or_create_with_legacy(settings());
    EXPECT_EQ(loaded.settings.port, 7795);
    EXPECT_EQ(loaded.settings.name, "Garage");
    EXPECT_EQ(loaded.settings.player_rate, 30);
    EXPECT_EQ(loaded.warnings, Lines{"line 3: player_rate: 10 to 60"});
    EXPECT_EQ(loaded.path_read, settings());
    EXPECT_FALSE(loaded.legacy);
    EXPECT_EQ(read(settings()), text);
}

TEST_F(SettingsLoad, LegacyFileIsReadWhenTheSettingsFileIsMissing) {
    write(legacy(), "port = 7796\nmax_players = x\n");
    const auto loaded = Config::load_or_create_with_legacy(settings());
    EXPECT_EQ(loaded.settings.port, 7796);
    EXPECT_EQ(loaded.warnings, Lines{"line 2: max_players: not a number: x"});
    EXPECT_EQ(loaded.path_read, legacy());
    EXPECT_TRUE(loaded.legacy);
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(SettingsLoad, LegacyFileOnlyStandsInForTheExactDefaultName) {
    write(legacy(), "port = 7797\n");
    for (const char* name : {"custom.ini", "Halvard-Server.ini"}) {
        SCOPED_TRACE(name);
        const fs::path p = dir / name;
        const auto loaded = Config::load_or_create_with_legacy(p);
        EXPECT_TRUE(loaded.settings == Config{});
        EXPECT_FALSE(loaded.legacy);
        EXPECT_EQ(loaded.path_read, p);
        EXPECT_EQ(read(p), config::ini_template());
        fs::remove(p);
    }
}

TEST_F(SettingsLoad, UnreadableSettingsFileIsNeverOverwritten) {
    const std::string not_utf8 = "port = 7798\nname = caf\xE9\n";
    write(settings(), not_utf8);
    auto loaded = Config::load_or_create_with_legacy(settings());
    EXPECT_TRUE(loaded.settings == Config{});
    EXPECT_EQ(loaded.warnings, Lines{});
    EXPECT_EQ(loaded.path_read, settings());
    EXPECT_EQ(read(settings()), not_utf8);

    // With the legacy file beside it, its settings are used instead.
    write(legacy(), "port = 7799\n");
    loaded = Config::load_or_create_with_legacy(settings());
    EXPECT_EQ(loaded.settings.port, 7799);
    EXPECT_TRUE(loaded.legacy);
    EXPECT_EQ(read(settings()), not_utf8);
}

TEST_F(SettingsLoad, DirectoryInPlaceOfTheFileIsNotReplaced) {
    ASSERT_TRUE(fs::create_directory(settings()));
    const auto loaded = Config::load_or_create_with_legacy(settings());
    EXPECT_TRUE(loaded.settings == Config{});
    EXPECT_EQ(loaded.warnings, Lines{});
    EXPECT_TRUE(fs::is_directory(settings()));
}

TEST_F(SettingsLoad, FailureToWriteTheTemplateIsSilent) {
    const fs::path p = dir / "no-such-dir" / "halvard-server.ini";
    const auto loaded = Config::load_or_create_with_legacy(p);
    EXPECT_TRUE(loaded.settings == Config{});
    EXPECT_EQ(loaded.warnings, Lines{});
    EXPECT_EQ(loaded.path_read, p);
    EXPECT_FALSE(fs::exists(p));
}

TEST(SettingsPath, DefaultSitsBesideTheProgram) {
    const fs::path p = config::default_ini_path();
    EXPECT_EQ(p.filename(), fs::path("halvard-server.ini"));
    // The test programs are built into the server folder of the build tree.
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(p.parent_path(), fs::path(HALVARD_BINARY_DIR) / "server", ec))
        << p << " " << ec.message();
}

TEST(SettingsFiles, TheLogAndTheBansFileAreFoundFromTheSettingsFilesFolder) {
    const std::filesystem::path settings = std::filesystem::path("srv") / "halvard-server.ini";
    EXPECT_EQ(config::beside_settings(settings, "halvard-server.log"),
              std::filesystem::path("srv") / "halvard-server.log");
    EXPECT_EQ(config::beside_settings(settings, "logs/x.log"),
              std::filesystem::path("srv") / "logs/x.log");
    const auto rooted = std::filesystem::current_path().root_path() / "var" / "x.log";
    EXPECT_EQ(config::beside_settings(settings, rooted.string()), rooted);
    EXPECT_EQ(config::beside_settings("halvard-server.ini", "x.log"),
              std::filesystem::path("x.log"));
    EXPECT_EQ(config::beside_settings(settings, ""), std::nullopt);
    EXPECT_EQ(config::file_setting(""), std::nullopt);
    EXPECT_EQ(config::file_setting(rooted.string()), rooted);

    Config c;
    EXPECT_EQ(c.set("log_file", "  my.log "), std::nullopt);
    EXPECT_EQ(c.log_file, "my.log");
    EXPECT_EQ(c.set("BANS_FILE", "bans.txt"), std::nullopt);
    EXPECT_EQ(c.bans_file, "bans.txt");
    EXPECT_EQ(c.set("log_max_kb", "0"), "log_max_kb: 1 to 1048576");
    EXPECT_EQ(c.set("log_max_kb", "ten"), "log_max_kb: not a number: ten");
    EXPECT_EQ(c.set("log_max_kb", "1"), std::nullopt);
    EXPECT_EQ(c.log_max_kb, 1u);
}

}  // namespace
}  // namespace halvard
