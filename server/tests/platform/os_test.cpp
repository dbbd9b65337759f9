// The OS helpers: the running program's path, the environment, the Windows command-line
// rules (checked on every platform, since they are plain text handling) and the fine timer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.hpp"
#include "scratch_dir.hpp"

using namespace halvard;

TEST(Os, ExecutablePathIsThisTestProgram) {
    auto p = os::executable_path();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->stem().string(), "os_test");
    EXPECT_TRUE(std::filesystem::exists(*p)) << p->string();
    auto dir = os::executable_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, p->parent_path());
}

TEST(Os, EnvironmentVariables) {
    auto path = os::env_var("PATH");
    ASSERT_TRUE(path.has_value());
    EXPECT_FALSE(path->empty());
    EXPECT_FALSE(os::env_var("HALVARD_SURELY_UNSET_VARIABLE_42").has_value());
#ifdef _WIN32
    EXPECT_EQ(os::path_list_separator(), ';');
#else
    EXPECT_EQ(os::path_list_separator(), ':');
#endif
}

TEST(Os, ThreadNamingDoesNotDisturbTheThread) {
    int ran = 0;
    std::thread t([&] {
        os::set_thread_name("halvard-a-name-longer-than-fifteen");
        ran = 1;
    });
    t.join();
    EXPECT_EQ(ran, 1);
}

TEST(Os, Utf8PathsRoundTrip) {
    const std::string text = "dir/J\xc3\xb6rg \xe2\x82\xac/halvard-server.ini";
    auto p = os::path_from_utf8(text);
    EXPECT_EQ(p.filename().string(), "halvard-server.ini");
    EXPECT_EQ(os::path_to_utf8(p.parent_path().filename()), "J\xc3\xb6rg \xe2\x82\xac");
    EXPECT_EQ(os::path_to_utf8(p), os::path_to_utf8(os::path_from_utf8(os::path_to_utf8(p))));
}

TEST(Os, WindowsCommandLineSplitting) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> parts;
    };
    const Case cases[] = {
        {u"prog", {u"prog"}},
        {u"prog  a\tb ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\h.exe\" --port 7789",
         {u"C:\\Program Files\\h.exe", u"--port", u"7789"}},
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\"b c\"d", {u"p", u"ab cd"}},
        {u"p \"\"", {u"p", u""}},
        {u"p a\\\\b", {u"p", u"a\\\\b"}},          // backslashes without a quote stay
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},  // 2n backslashes, then a closing quote
        {u"p a\\\"b", {u"p", u"a\"b"}},            // 2n+1: a literal quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},  // a doubled quote inside quotes
        {u"p --config \"C:\\Users\\J\u00f6rg\\my.ini\"",
         {u"p", u"--config", u"C:\\Users\\J\u00f6rg\\my.ini"}},
        {u"\"C:\\a b\\p.exe\"x y", {u"C:\\a b\\p.exex", u"y"}},  // the name goes on to a blank
    };
    for (const auto& c : cases) {
        auto got = os::split_command_line(c.line);
        EXPECT_EQ(got, c.parts) << std::string(c.line.begin(), c.line.end());
    }
}

// ---- the timer's granularity ----

// What a FineTimer asked of the system, in order: +N for a request of N ms, -N for giving N back.
struct PeriodLog {
    std::vector<int> calls;
    bool grant = true;

    os::TimerPeriodCalls seam() {
        return os::TimerPeriodCalls{
            [this](unsigned ms) {
                calls.push_back(static_cast<int>(ms));
                return grant;
            },
            [this](unsigned ms) { calls.push_back(-static_cast<int>(ms)); }};
    }
};

TEST(FineTimer, AsksFor1msWhileItLivesAndGivesBackOnlyWhatWasGranted) {
    for (const bool grant : {true, false}) {
        PeriodLog log;
        log.grant = grant;
        {
            const os::FineTimer timer(log.seam());
            EXPECT_EQ(timer.held(), grant);
            EXPECT_EQ(log.calls, std::vector<int>{1});
        }
        EXPECT_EQ(log.calls, grant ? std::vector<int>({1, -1}) : std::vector<int>({1}));
    }
}

TEST(FineTimer, TheSystemGrantsItOnlyWhereTheTimerIsCoarse) {
    const os::FineTimer timer;
#ifdef _WIN32
    EXPECT_TRUE(timer.held());
#else
    EXPECT_FALSE(timer.held());
#endif
}

TEST(Os, AFileWrittenDurablyReplacesAnotherInOneStep) {
    test::ScratchDir scratch("os-replace");
    const auto& dir = scratch.path();
    const auto target = dir / "bans.txt";
    const auto fresh = dir / "bans.txt.new";
    ASSERT_EQ(os::write_durably(target, "old\n"), std::nullopt);
    ASSERT_EQ(os::write_durably(fresh, "new\n"), std::nullopt);
    ASSERT_EQ(os::replace_file(fresh, target), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    std::ifstream in(target, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new\n");
    in.close();
    // Nothing to move: the system says why, and the target stays.
    EXPECT_NE(os::replace_file(fresh, target), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_NE(os::write_durably(dir / "none" / "x", "x"), std::nullopt);
}
