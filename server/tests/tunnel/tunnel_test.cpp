// The tunnel runner: the address search in cloudflared's output, the watcher's decisions line by
// line, the program search, the command lines, and the runner itself against a stand-in
// cloudflared (this test program under that name, see cloudflared_standin.hpp).
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudflared_standin.hpp"
#include "scratch_dir.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the address in a line ----

TEST(QuickTunnelUrl, FoundOnlyForASingleLabelOnTheServiceDomain) {
    // DNS allows at most 63 characters in a label, so these two sit on either side of that limit:
    // the address with the 63-letter label has to be found whole, the one with 64 letters has to
    // give nothing.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const struct {
        std::string line;
        std::optional<std::string> url;
    } cases[] = {
        {"INF |  https://solar-lake-mint-park.trycloudflare.com                      |",
         "https://solar-lake-mint-park.trycloudflare.com"},
        {"https://abc123.trycloudflare.com", "https://abc123.trycloudflare.com"},
        {"see https://abc.trycloudflare.com/some/path?x=1 now", "https://abc.trycloudflare.com"},
        {"\"https://q.trycloudflare.com\"", "https://q.trycloudflare.com"},
        {"'https://q.trycloudflare.com'", "https://q.trycloudflare.com"},
        {"(https://q.trycloudflare.com)", "https://q.trycloudflare.com"},
        {"<https://q.trycloudflare.com>", "https://q.trycloudflare.com"},
        {"[https://q.trycloudflare.com]", "https://q.trycloudflare.com"},
        {"|https://q.trycloudflare.com|", "https://q.trycloudflare.com"},
        {"https://q.trycloudflare.com\tnext", "https://q.trycloudflare.com"},
        {"https://q.trycloudflare.com\xC2\xA0(no-break space)", "https://q.trycloudflare.com"},
        {"https://" + label63 + ".trycloudflare.com", "https://" + label63 + ".trycloudflare.com"},
        {"https://" + label64 + ".trycloudflare.com", std::nullopt},
        {"https://Abc.trycloudflare.com", std::nullopt},
        {"https://a.b.trycloudflare.com", std::nullopt},
        {"https://a_b.trycloudflare.com", std::nullopt},
        {"https://-ab.trycloudflare.com", std::nullopt},
        {"https://ab-.trycloudflare.com", std::nullopt},
        {"https://.trycloudflare.com", std::nullopt},
        {"https://trycloudflare.com", std::nullopt},
        {"https://abctrycloudflare.com", std::nullopt},
        {"https://abc.trycloudflare.com.evil.example", std::nullopt},
        {"https://abc.trycloudflare.community", std::nullopt},
        {"https://abc.example.com", std::nullopt},
        {"http://abc.trycloudflare.com", std::nullopt},
        {"Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
        {"", std::nullopt},
        // The search goes on after a rejected candidate.
        {"https://Bad.trycloudflare.com or https://ok-1.trycloudflare.com",
         "https://ok-1.trycloudflare.com"},
        {"https://api.trycloudflare.com_x https://https://good.trycloudflare.com/",
         "https://good.trycloudflare.com"},
        {"https://first.trycloudflare.com https://second.trycloudflare.com",
         "https://first.trycloudflare.com"},
    };
    // The rows carry no names, so the searched line itself is printed when one fails.
    for (const auto& c : cases) {
        EXPECT_EQ(extract_quick_tunnel_url(c.line), c.url) << c.line;
    }
}

// ---- what the watcher makes of the lines ----

constexpr const char* box_url = "https://solar-lake-mint-park.trycloudflare.com";
// Tests pick single lines out of this by position: quick_box[3] is the one with the address, so a
// line added or moved above it breaks them. The first line names the service domain without a
// label or scheme and must not be taken for an address.
const std::vector<std::string> quick_box = {
    "2024-05-01T10:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...",
    "2024-05-01T10:00:01Z INF +----------------------------------------------------------+",
    "2024-05-01T10:00:01Z INF |  Your quick Tunnel has been created! Visit it at:        |",
    "2024-05-01T10:00:01Z INF |  https://solar-lake-mint-park.trycloudflare.com          |",
    "2024-05-01T10:00:01Z INF +----------------------------------------------------------+",
};
// Carries no address of its own, so a watcher for a quick tunnel that has seen nothing but this
// line has nothing to announce. One test appends an address to it to get both facts in a single
// line.
const std::string registered =
    "2024-05-01T10:00:02Z INF Registered tunnel connection connIndex=0 location=ams protocol=quic";

// The first list is taken by value and extended in place, so the caller's copy stays as it was.
// That matters for quick_box, which several tests share, and it lets calls be nested.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A quick tunnel is announced at a registration line, and then just if an address was seen earlier
// or on that same line. With registration, address, registration, the first line yields nothing,
// the second merely stores the address and the third announces it. A named tunnel takes its text
// from the setting or a fixed sentence, so the address in the output is passed over.
TEST(OutputWatch, AnnouncesOnceAtTheFirstRegistrationWithAnAddress) {
    const struct {
        const char* what;
        bool named;
        std::string tunnel_url;
        std::vector<std::string> lines;
        std::vector<std::string> announced;  // per line, "" for nothing
    } cases[] = {
        {"the box, then registrations",
         false,
         "",
         concat(quick_box, {registered, registered}),
         {"", "", "", "", "", box_url, ""}},
        {"a registration before the address waits for the next one",
         false,
         "",
         {registered, quick_box[3], registered},
         {"", "", box_url}},
        {"address and registration on one line",
         false,
         "",
         {registered + " url=https://one-line.trycloudflare.com", registered},
         {"https://one-line.trycloudflare.com", ""}},
        {"the first address stays",
         false,
         "",
         {"https://first.trycloudflare.com", "https://second.trycloudflare.com", registered},
         {"", "", "https://first.trycloudflare.com"}},
        {"no address at all", false, "", {registered, registered}, {"", ""}},
        {"named, with its address",
         true,
         "https://play.example.net",
         {quick_box[3], registered, registered},
         {"", "https://play.example.net", ""}},
        {"named, without an address",
         true,
         "",
         {registered},
         {"Named Cloudflare Tunnel (configured in Cloudflare dashboard)"}},
    };
    for (const auto& c : cases) {
        // The watcher remembers the address and whether it has announced, so each row needs a new
        // one; a shared one would stay silent after the first announcement.
        tunnel::OutputWatch w(c.named, c.tunnel_url);
        std::vector<std::string> got;
        for (const auto& line : c.lines) {
            // Silent lines become empty strings, which keeps one entry per input line. The single
            // comparison below then checks both the text and the line at which it came.
            got.push_back(w.on_line(line).value_or(""));
        }
        EXPECT_EQ(got, c.announced) << c.what;
    }
}

// The last matching line wins, and later harmless lines do not clear it. ERR and FTL count as
// whole words with something after them, so "ERRORS only" and a bare "ERR" are passed over. A
// lower-case "failed" counts even in an INF line, while the bare upper-case "FAILED" does not.
TEST(OutputWatch, RemembersTheLastErrorLineInCharacters) {
    // 4 ASCII characters and 296 two-byte ones make 300 characters in 596 bytes, so a limit
    // counted in bytes gives a different result from one counted in characters.
    const std::string long_line = "FTL " + [] {
        std::string s;
        for (int i = 0; i < 296; ++i) {
            s += "\xC3\xA9";  // two bytes, one character
        }
        return s;
    }();
    // The expected cut: 4 + 156 = 160 characters, which take 4 + 312 = 316 bytes. A cut at 160
    // bytes would keep 78 of the accented letters instead of 156.
    const std::string first_160 = "FTL " + [] {
        std::string s;
        for (int i = 0; i < 156; ++i) {
            s += "\xC3\xA9";
        }
        return s;
    }();
    const struct {
        std::vector<std::string> lines;
        std::optional<std::string> last_error;
    } cases[] = {
        {{"INF all good", registered}, std::nullopt},
        {{"2024 ERR  error=\"Unauthorized\"", "INF fine again"},
         "2024 ERR  error=\"Unauthorized\""},
        {{"ERR first", "ERR second"}, "ERR second"},
        {{"INF Connection failed to register"}, "INF Connection failed to register"},
        {{"ERRORS only", "ERR", "FTL", "FAILED"}, std::nullopt},
        {{quick_box[3], registered, "ERR after the announcement"}, "ERR after the announcement"},
        {{long_line}, first_160},
    };
    for (const auto& c : cases) {
        tunnel::OutputWatch w(false, "");
        for (const auto& line : c.lines) {
            // The returned announcement is dropped on purpose, as this test is about the error
            // memory alone. The row that registers after an address shows that errors are still
            // recorded once the announcement is out.
            w.on_line(line);
        }
        EXPECT_EQ(w.last_error(), c.last_error) << c.lines.front();
    }
}

// A status holds either an exit code or a signal, and the other part stays empty. Codes up to
// 0x7FFFFFFF are written in decimal; from 0x80000000 on, where the top bit is set, they are
// written in hexadecimal, so 0x7FFFFFFF gives 2147483647 but 0x80000000 keeps its hex form.
TEST(TunnelExit, ExitStatusTexts) {
    const struct {
        process::ExitStatus status;
        const char* text;
    } cases[] = {
        {{1, {}}, "exit code: 1"},
        {{0, {}}, "exit code: 0"},
        {{0x7FFFFFFF, {}}, "exit code: 2147483647"},
        {{0xC0000005, {}}, "exit code: 0xc0000005"},
        {{0x80000000, {}}, "exit code: 0x80000000"},
        {{{}, 9}, "signal: 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnel::describe_exit(c.status), c.text);
    }
}

TEST(TunnelCommand, QuickAndNamedCommandLines) {
    // A token of nothing but blanks counts as no token, so this has to give the quick form with
    // the local port in the address.
    const auto quick = tunnel::command_for("/opt/cf/cloudflared", 43210, "  ");
    EXPECT_EQ(quick.program, fs::path("/opt/cf/cloudflared"));
    EXPECT_EQ(quick.args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url",
                                                    "http://127.0.0.1:43210"}));
    EXPECT_TRUE(quick.env.empty());

    // With a token the port is not used at all: the arguments carry neither an address nor the
    // token. The token travels in the environment because a command line can commonly be read by
    // other processes, and the blanks around it are trimmed first.
    const auto named = tunnel::command_for("/opt/cf/cloudflared", 43210, " eyJhIjoi-secret \t");
    EXPECT_EQ(named.args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
    // Must be fatal, since the next two lines index the list.
    ASSERT_EQ(named.env.size(), 1u);
    EXPECT_EQ(named.env[0].first, "TUNNEL_TOKEN");
    EXPECT_EQ(named.env[0].second, "eyJhIjoi-secret");

    // Both kinds need the same streams. The error stream is the piped one because cloudflared
    // writes its log there, and those are the lines the watcher works on; the other two are not
    // connected to the server.
    for (const auto& c : {quick, named}) {
        EXPECT_EQ(c.in, process::Stdio::Null);
        EXPECT_EQ(c.out, process::Stdio::Null);
        EXPECT_EQ(c.err, process::Stdio::Pipe);
    }
}

// ---- the program search ----

void touch(const fs::path& p) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // when the function returns.
    std::ofstream(p, std::ios::binary) << "x";
}

// The directories are set up so that each step has one right answer: exe starts out empty, a holds
// a mere directory of the wanted name, and b and c both hold a file. The lookups depend on this
// state and on the file added to exe halfway, so their order matters.
TEST(TunnelFind, NextToTheProgramThenPathInOrder) {
    test::ScratchDir scratch("find");
    const fs::path exe = scratch.path() / "exe", a = scratch.path() / "a", b = scratch.path() / "b",
                   c = scratch.path() / "c";
    for (const auto& d : {exe, a, b, c}) {
        fs::create_directories(d);
    }
    const std::string name = "cloudflared-test";
    touch(b / name);
    touch(c / name);
    fs::create_directories(a / name);  // a directory of that name does not count
    const char sep = os::path_list_separator();
    // The list begins with a separator and so has an empty first entry, which must be stepped
    // over. After it come a, b and c in that order, which makes b the first entry with a usable
    // file.
    const std::string path_list = std::string(1, sep) + os::path_to_utf8(a) + sep +
                                  os::path_to_utf8(b) + sep + os::path_to_utf8(c);

    EXPECT_EQ(tunnel::find_program(name, exe, path_list, sep), b / name);
    EXPECT_EQ(tunnel::find_program(name, std::nullopt, path_list, sep), b / name);
    touch(exe / name);
    // The same lookup gave b before the file was put into exe; now the program's own directory
    // wins over the whole list.
    EXPECT_EQ(tunnel::find_program(name, exe, path_list, sep), exe / name);
    // Here a serves as the program's directory. It holds just a directory of that name and the
    // list is empty, so nothing is left to find.
    EXPECT_EQ(tunnel::find_program(name, a, "", sep), std::nullopt);
    EXPECT_EQ(tunnel::find_program("other", exe, path_list, sep), std::nullopt);
    // An entry in double quotes, as can occur in a Windows PATH, has to be found with the quotes
    // taken off. The separator is given as ';' here instead of the platform's own.
    std::string quoted(1, '"');
    quoted += os::path_to_utf8(c);
    quoted += '"';
    EXPECT_EQ(tunnel::find_program(name, std::nullopt, quoted, ';'), c / name);

    // Creating a link can need a privilege on Windows. The error-code form keeps a refusal from
    // throwing, and the check is then skipped rather than failed.
    std::error_code ec;
    fs::create_symlink(c / name, a / "linked", ec);
    if (!ec) {
        // Links are not taken.
        EXPECT_EQ(tunnel::find_program("linked", std::nullopt, os::path_to_utf8(a), sep),
                  std::nullopt);
    }
}

// ---- the runner against a stand-in ----

class Runner : public ::testing::Test {
protected:
    // The defaults give a quick tunnel. The address file always lies in the scratch directory, so
    // a test never touches one elsewhere.
    Config settings(std::string token = "", std::string url = "") {
        Config c;
        c.tunnel_token = std::move(token);
        c.tunnel_url = std::move(url);
        c.url_file = url_file();
        return c;
    }
    fs::path url_file() const { return scratch_.path() / "tunnel-url.txt"; }
    // A missing file gives no value while an empty one gives an empty string, so tests can tell
    // "not written" from "written empty". Binary mode keeps the line ending as stored, which the
    // comparisons with "\n" rely on.
    std::optional<std::string> url_file_text() const {
        std::ifstream f(url_file(), std::ios::binary);
        if (!f) {
            return std::nullopt;
        }
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Each call uses a new directory, bin1, then bin2 and so on, so a test that loops over cases
    // does not meet the files of the case before.
    test::StandIn standin(const std::vector<std::string>& script) {
        const fs::path bin = scratch_.path() / ("bin" + std::to_string(++bins_));
        fs::create_directories(bin);
        auto s = test::StandIn::create(bin, script);
        EXPECT_TRUE(s.has_value());
        return *s;
    }

    // The callback may run on the runner's thread while the test waits in reports(), hence the
    // lock and the wake-up. It captures the fixture, so a runner must not outlive it; the tests
    // keep theirs in local variables, which are gone before the fixture is.
    std::optional<TunnelRunner> start(const std::optional<fs::path>& program, const Config& c) {
        return TunnelRunner::start_program(program, bridge_port, c, state_, [this](std::string t) {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(t));
            changed_.notify_all();
        });
    }

    // The reports, once there are at least `n` of them (or after a bounded wait).
    std::vector<std::string> reports(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The count is checked before waiting, so reports that came in before this call are not
        // missed. When the time runs out, whatever is there is returned, and the caller's
        // comparison fails instead of the test hanging.
        changed_.wait_for(lock, 20s, [&] { return reports_.size() >= n; });
        return reports_;
    }
    // The reports after giving the watcher a moment to add any it should not.
    std::vector<std::string> settled_reports(std::size_t n) {
        // Waits for the expected number first, so the pause starts after the last expected report.
        // The second call then returns at once and includes any surplus one.
        reports(n);
        std::this_thread::sleep_for(300ms);
        return reports(n);
    }

    static constexpr std::uint16_t bridge_port = 43210;
    test::ScratchDir scratch_{"tunnel"};
    // Handed to the runner at the start and read back by the tests, which see the runner's status
    // changes through it.
    TunnelState state_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> reports_;
    int bins_ = 0;
};

TEST_F(Runner, QuickTunnelIsAnnouncedAndStopLeavesNothingBehind) {
    auto s = standin(
        concat(concat({"say 2024-05-01T10:00:00Z INF Thank you for trying Cloudflare Tunnel."},
                      [] {
                          std::vector<std::string> v;
                          for (const auto& l : quick_box) {
                              v.push_back("say " + l);
                          }
                          return v;
                      }()),
               {"say " + registered, "say " + registered, "stay"}));
    auto runner = start(s.program(), settings());
    ASSERT_TRUE(runner.has_value());
    const std::string announcement =
        std::string("Friends join at ") + box_url + " (public IP hidden)";
    EXPECT_EQ(settled_reports(1), std::vector<std::string>{announcement});
    EXPECT_EQ(state_.get(), TunnelStatus::running(box_url));
    EXPECT_EQ(url_file_text(), std::string(box_url) + "\n");
    EXPECT_EQ(s.args(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url",
                                                  "http://127.0.0.1:43210"}));
    EXPECT_EQ(s.token(), std::nullopt);

    const auto id = runner->child_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(process::alive(*id));
    runner.reset();
    EXPECT_FALSE(process::alive(*id));
    EXPECT_FALSE(fs::exists(url_file()));
    // A shutdown is no failure: nothing more is said and the status stays.
    EXPECT_EQ(reports(1), std::vector<std::string>{announcement});
    EXPECT_EQ(state_.get(), TunnelStatus::running(box_url));
}

#ifndef _WIN32
// The watcher does not wait for the end of the output to notice the stop: here a process that
// the stand-in left behind keeps the pipe open for 8 s, and the stop still ends it at once.
// (On Windows the job object ends every process cloudflared started before the watcher is
// joined; the read that the stop cancels is shown in the process tests.)
TEST_F(Runner, TheStopEndsTheWatcherWhileAnotherProcessHoldsTheOutputOpen) {
    auto s = standin({"say " + quick_box[3], "say " + registered, "hold 8", "stay"});
    auto runner = start(s.program(), settings());
    ASSERT_TRUE(runner.has_value());
    const std::string announcement =
        std::string("Friends join at ") + box_url + " (public IP hidden)";
    EXPECT_EQ(reports(1), std::vector<std::string>{announcement});
    std::optional<std::int64_t> holder;
    for (int i = 0; i < 500 && !holder; ++i) {
        holder = s.holder_pid();
        if (!holder) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(holder.has_value());

    const auto began = std::chrono::steady_clock::now();
    runner.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    // The pipe was still held when the stop ended, so it was not its end that ended the watcher.
    EXPECT_TRUE(process::alive(*holder));
    EXPECT_LT(took, 3s);
    EXPECT_EQ(reports(1), std::vector<std::string>{announcement});
    EXPECT_FALSE(fs::exists(url_file()));
}
#endif

#ifdef __linux__
// The context switches so far of this process's thread named `name`; none without one.
std::optional<long long> switches_of_thread(const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string thread;
        if (!std::getline(comm, thread) || thread != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        long long total = 0;
        int found = 0;
        for (std::string line; std::getline(status, line);) {
            for (const std::string key :
                 {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) {
                    total += std::atoll(line.c_str() + key.size());
                    ++found;
                }
            }
        }
        return found == 2 ? std::optional<long long>(total) : std::nullopt;
    }
    return std::nullopt;
}

// While cloudflared says nothing, nothing wakes the watcher: no timed reads.
TEST_F(Runner, TheWatcherSleepsWhileCloudflaredIsQuiet) {
    auto s = standin({"say " + quick_box[3], "say " + registered, "stay"});
    auto runner = start(s.program(), settings());
    ASSERT_TRUE(runner.has_value());
    ASSERT_EQ(reports(1).size(), 1u);
    std::this_thread::sleep_for(200ms);
    const auto before = switches_of_thread("halvard-tunnel");
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(1500ms);
    const auto after = switches_of_thread("halvard-tunnel");
    ASSERT_TRUE(after.has_value());
    // Timed reads of 200 ms would have made seven or eight.
    EXPECT_LE(*after - *before, 1);
}
#endif

// A line that is not UTF-8 ends the reading while cloudflared runs on: the watcher then waits
// for its end, holding the child, and the stop still ends it at once, without a report.
TEST_F(Runner, TheStopEndsTheWaitForACloudflaredThatRunsOnAfterItsOutputEnded) {
    auto s = standin({"say " + quick_box[3], "say " + registered, "say \xC3(", "stay"});
    auto runner = start(s.program(), settings());
    ASSERT_TRUE(runner.has_value());
    EXPECT_EQ(reports(1).size(), 1u);
    std::this_thread::sleep_for(300ms);  // the watcher reads the bad line and waits
    const auto id = runner->child_id();
    ASSERT_TRUE(id.has_value());
    const auto began = std::chrono::steady_clock::now();
    runner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_FALSE(process::alive(*id));
    EXPECT_EQ(reports(1).size(), 1u);
    EXPECT_TRUE(state_.get().is<TunnelStatus::Running>());
}

TEST_F(Runner, NamedTunnelGetsItsTokenOnlyThroughTheEnvironment) {
    const struct {
        std::string url_setting;
        std::string announced;
    } cases[] = {
        {"  https://play.example.net  ", "https://play.example.net"},
        {"", "Named Cloudflare Tunnel (configured in Cloudflare dashboard)"},
    };
    for (const auto& c : cases) {
        // Without this, reports(1) would be satisfied at once by the report left over from the
        // previous case.
        reports_.clear();
        // The output names a quick address as well, which a named tunnel must not announce in
        // place of its own setting.
        auto s = standin({"say " + quick_box[3], "say " + registered, "stay"});
        auto runner = start(s.program(), settings("  eyJ-secret-token-123 ", c.url_setting));
        ASSERT_TRUE(runner.has_value());
        EXPECT_EQ(reports(1), std::vector<std::string>{"Friends join at " + c.announced +
                                                       " (public IP hidden)"});
        EXPECT_EQ(url_file_text(), c.announced + "\n");
        EXPECT_EQ(s.args(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
        // The configured token has blanks around it; the child must receive it without them.
        EXPECT_EQ(s.token(), "eyJ-secret-token-123");
    }
}

TEST_F(Runner, CloudflaredEndingOnItsOwnIsReportedOnce) {
    std::vector<std::string> box;
    for (const auto& l : quick_box) {
        box.push_back("say " + l);
    }
    // 4 + 296 = 300 characters, all ASCII. The report may hold the first 160, that is "ERR " and
    // 156 letters.
    const std::string long_error = "ERR " + std::string(296, 'e');
    const struct {
        const char* what;
        std::vector<std::string> script;
        std::vector<std::string> reports;
    } cases[] = {
        {"exit code, nothing said",
         {"exit 1"},
         {"Cloudflare Tunnel failed (exited with exit code: 1)."}},
        {"the last error line is the reason",
         {"say 2024 ERR  Failed to fetch features", "say 2024 ERR  error=\"Unauthorized\"",
          "say 2024 INF Retrying", "exit 1"},
         {"Cloudflare Tunnel failed (2024 ERR  error=\"Unauthorized\")."}},
        {"an error line of 300 characters gives 160",
         {"say " + long_error, "exit 1"},
         {"Cloudflare Tunnel failed (" + long_error.substr(0, 160) + ")."}},
        {"after the announcement",
         concat(box, {"say " + registered, "sleep 200", "exit 3"}),
         {std::string("Friends join at ") + box_url + " (public IP hidden)",
          "Cloudflare Tunnel failed (exited with exit code: 3)."}},
    };
    for (const auto& c : cases) {
        // Emptied for each case so that the expected count applies to this child's reports alone.
        reports_.clear();
        auto s = standin(c.script);
        auto runner = start(s.program(), settings());
        // Starting counts as a success even when the child exits right away; its end arrives later
        // as a report, not through this result.
        ASSERT_TRUE(runner.has_value()) << c.what;
        // The settled form is needed here, since a second failure report for the same exit would
        // come after the expected ones.
        EXPECT_EQ(settled_reports(c.reports.size()), c.reports) << c.what;
        EXPECT_TRUE(state_.get().is<TunnelStatus::Failed>()) << c.what;
        // Matters most for the last case, where the tunnel had been announced before it ended: an
        // address that no longer works must not stay in the file.
        EXPECT_FALSE(fs::exists(url_file())) << c.what;
    }
}

TEST_F(Runner, TheTokenIsNeverShown) {
    // The error line repeats the configured token word for word. As this line becomes the failure
    // reason, the token has to be replaced before the text reaches either the report or the
    // status.
    auto s = standin({"say 2024 ERR  token tok-SECRET-123 refused", "exit 1"});
    auto runner = start(s.program(), settings("tok-SECRET-123"));
    ASSERT_TRUE(runner.has_value());
    EXPECT_EQ(reports(1), std::vector<std::string>{
                              "Cloudflare Tunnel failed (2024 ERR  token [token] refused)."});
    // The status keeps the bare reason, without the sentence that the report puts around it.
    EXPECT_EQ(state_.get(), TunnelStatus::failed("2024 ERR  token [token] refused"));
}

TEST_F(Runner, MissingProgramIsNotFound) {
    // No runner comes back, yet the reason still has to arrive through the callback and the
    // status, as checked below.
    EXPECT_FALSE(start(std::nullopt, settings()).has_value());
#ifdef _WIN32
    const std::string text =
        "Cloudflare Tunnel could not start: cloudflared.exe not found next to halvard-server.exe "
        "or on PATH. Re-install Halvard or set tunnel = false to use direct UDP.";
#else
    const std::string text =
        "Cloudflare Tunnel could not start: cloudflared not found next to halvard-server or on "
        "PATH. Re-install Halvard or set tunnel = false to use direct UDP.";
#endif
    EXPECT_EQ(reports(1), std::vector<std::string>{text});
    // A missing program has a status of its own, distinct from a failure with a reason.
    EXPECT_EQ(state_.get(), TunnelStatus::not_found());
}

TEST_F(Runner, ProgramThatCannotRunFails) {
    // A file that is no program: not executable on Linux, not an executable image on Windows.
    const fs::path bogus = scratch_.path() / std::string(cloudflared_program_name);
    std::ofstream(bogus, std::ios::binary) << "not a program\n";
    // The path exists, so this gets past the search and fails when the process is started.
    EXPECT_FALSE(start(bogus, settings()).has_value());
    const auto got = reports(1);
    ASSERT_EQ(got.size(), 1u);
    // What follows this prefix is the system's error text, which differs between platforms, so the
    // test pins the two ends of the message and not its middle.
    const std::string prefix =
        "Cloudflare Tunnel failed (could not run " + os::path_to_utf8(bogus) + ": ";
    EXPECT_TRUE(got[0].starts_with(prefix)) << got[0];
    // The 2 stands for the closing ")."; anything longer means that at least one character of
    // system text lies between.
    EXPECT_GT(got[0].size(), prefix.size() + 2) << got[0];  // the system's own text follows
    EXPECT_TRUE(got[0].ends_with(").")) << got[0];
    const auto status = state_.get();
    // Has to be fatal, because std::get throws when the status holds another kind.
    ASSERT_TRUE(status.is<TunnelStatus::Failed>());
    EXPECT_TRUE(std::get<TunnelStatus::Failed>(status.kind).reason.starts_with("could not run "));
}

TEST(TunnelStatusText, DescriptionsAndTags) {
    const struct {
        TunnelStatus status;
        const char* text;
    } cases[] = {
        {TunnelStatus::off(), "Cloudflare Tunnel is off (tunnel = false in halvard-server.ini)."},
        {TunnelStatus::starting(), "Starting Cloudflare Tunnel (hiding your public IP)..."},
        {TunnelStatus::running("https://x.trycloudflare.com"),
         "Friends join at https://x.trycloudflare.com (public IP hidden)"},
        {TunnelStatus::failed("why"), "Cloudflare Tunnel failed (why)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.describe(), c.text);
    }
    // The tags are pinned as plain numbers, so a change that shifts one of them shows up here. The
    // texts and addresses inside a status play no part in its tag.
    EXPECT_EQ(TunnelStatus::off().tag(), 0);
    EXPECT_EQ(TunnelStatus::starting().tag(), 1);
    EXPECT_EQ(TunnelStatus::running("").tag(), 2);
    EXPECT_EQ(TunnelStatus::not_found().tag(), 3);
    EXPECT_EQ(TunnelStatus::failed("").tag(), 4);
    // Copies of the cell share it.
    TunnelState a;
    TunnelState b = a;
    // Set through one copy and read through the other: with separate cells, a would keep its
    // initial status.
    b.set(TunnelStatus::starting());
    EXPECT_EQ(a.get(), TunnelStatus::starting());
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
