// The files a server left running as a service keeps, and ctl's reply on the connection: the
// bans file's lines, the log's stamps and turning over, and the reply's framing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/ban_file.hpp"
#include "host/control.hpp"
#include "host/log_file.hpp"
#include "scratch_dir.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace halvard {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Binary mode keeps line ends as they are on disk, so the size and text checks compare real bytes.
// A file that cannot be opened gives an empty string, which shows up as a failed comparison and
// not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BansFile, WhatIsWrittenReadsBackTheSame) {
    const std::vector<Ban> bans = {
        {IpAddr::v4_of(203, 0, 113, 7), false, std::nullopt, "Ann", "2027-01-03 09:58:01"},
        {*IpAddr::parse("2001:db8::1"), false, std::nullopt, "Bob the Builder",
         "2027-01-03 10:00:00"},
        // The stand-in is not kept: the next start takes a new one.
        {IpAddr::v4_of(198, 51, 100, 7), true, IpAddr::v4_of(127, 0, 2, 5), "",
         "2027-12-31 23:59:59"},
    };
    const std::string text = bans_file::to_text(bans);
    // The line feeds on both sides make this a match of one whole line. As Ann is the first ban,
    // the one in front also shows that something is written above the list.
    EXPECT_NE(text.find("\n203.0.113.7 udp 2027-01-03 09:58:01 Ann\n"), std::string::npos) << text;
    // An empty name still leaves the space after the time, so the line ends in a blank. The
    // comparison at the end of this test shows that parse takes such a line and gives the name
    // back empty.
    EXPECT_NE(text.find("\n198.51.100.7 tunnel 2027-12-31 23:59:59 \n"), std::string::npos) << text;
    const auto read = bans_file::parse(text);
    EXPECT_EQ(read.warnings, Lines{});
    auto expected = bans;
    expected[2].stand_in.reset();
    EXPECT_EQ(read.bans, expected);
}

TEST(BansFile, EachLineThatIsNoBanIsNamedAndTheRestApply) {
    const std::string text =
        "# a comment\n"
        "\n"
        "   10.0.0.1 udp 2027-01-03 09:58:01   Ann  \r\n"
        "10.0.0.300 udp 2027-01-03 09:58:01 Bad address\n"
        "10.0.0.2 tcp 2027-01-03 09:58:01 Bad kind\n"
        "10.0.0.3 udp 2027-1-03 09:58:01 Bad date\n"
        "10.0.0.4 udp 2027-01-03 9:58:01 Bad time\n"
        "10.0.0.5 udp\n"
        "\xff\xfe udp 2027-01-03 09:58:01 Not UTF-8\n"
        "10.0.0.6 tunnel 2027-01-03 09:58:02 Cid";
    const auto read = bans_file::parse(text);
    EXPECT_EQ(read.warnings,
              (Lines{"line 4: not a ban: 10.0.0.300 udp 2027-01-03 09:58:01 Bad address",
                     "line 5: not a ban: 10.0.0.2 tcp 2027-01-03 09:58:01 Bad kind",
                     "line 6: not a ban: 10.0.0.3 udp 2027-1-03 09:58:01 Bad date",
                     "line 7: not a ban: 10.0.0.4 udp 2027-01-03 9:58:01 Bad time",
                     "line 8: not a ban: 10.0.0.5 udp", "line 9: not UTF-8 text"}));
    ASSERT_EQ(read.bans.size(), 2u);
    EXPECT_EQ(read.bans[0],
              (Ban{IpAddr::v4_of(10, 0, 0, 1), false, std::nullopt, "Ann", "2027-01-03 09:58:01"}));
    EXPECT_EQ(read.bans[1],
              (Ban{IpAddr::v4_of(10, 0, 0, 6), true, std::nullopt, "Cid", "2027-01-03 09:58:02"}));
}

TEST(BansFile, SavingReplacesTheFileWholeAndAMissingFileHoldsNoBans) {
    test::ScratchDir dir("bans-file");
    const fs::path path = dir.path() / "bans.txt";
    // A missing file is an ordinary empty list and gives no warning, unlike a path that is there
    // but cannot be read, which the next test covers.
    EXPECT_EQ(bans_file::load(path).bans, std::vector<Ban>{});
    EXPECT_EQ(bans_file::load(path).warnings, Lines{});
    const std::vector<Ban> one = {
        {IpAddr::v4_of(10, 0, 0, 1), false, std::nullopt, "Ann", "2027-01-03 09:58:01"}};
    // A cut temporary file from a crash is simply written over.
    std::ofstream(bans_file::temporary_of(path)) << "10.0.0.1 ud";
    // The result of save is the error text, so an empty optional means that the file was written.
    ASSERT_EQ(bans_file::save(path, one), std::nullopt);
    EXPECT_FALSE(fs::exists(bans_file::temporary_of(path)));
    EXPECT_EQ(bans_file::load(path).bans, one);
    // Saving no bans does not remove the file: it is written again with just the text that to_text
    // gives for an empty list.
    ASSERT_EQ(bans_file::save(path, {}), std::nullopt);
    EXPECT_EQ(read_file(path), bans_file::to_text({}));
    // A folder that is not there: the system's word for it, and nothing written.
    EXPECT_NE(bans_file::save(dir.path() / "none" / "bans.txt", one), std::nullopt);
}

TEST(BansFile, AFolderWhereTheFileShouldBeCannotBeReadAndSaysSo) {
    test::ScratchDir dir("bans-folder");
    const fs::path path = dir.path() / "bans.txt";
    // With a folder at this path something exists but cannot be read as a file, so load must not
    // treat it like a missing list.
    fs::create_directory(path);
    const auto read = bans_file::load(path);
    EXPECT_EQ(read.bans, std::vector<Ban>{});
    EXPECT_EQ(read.warnings, Lines{"cannot be read"});
}

#ifndef _WIN32
// A list whose rights were changed by hand so that the server cannot read it was never taken in,
// and replacing it would lose every ban it holds. Root reads everything, so as root the save runs
// in a child that has become nobody.
TEST(BansFile, AListThatCannotBeReadIsNeverReplaced) {
    test::ScratchDir dir("bans-unreadable");
    const fs::path path = dir.path() / "bans.txt";
    const std::string kept = "203.0.113.7 udp 2027-01-03 09:58:01 Ann\n";
    std::ofstream(path) << kept;
    // The owner loses the read right too, so a test run by an ordinary user is refused just as the
    // child below is.
    fs::permissions(path, fs::perms::none);
    fs::permissions(dir.path(), fs::perms::all);  // the temporary file beside it can be made
    const std::vector<Ban> one = {
        {IpAddr::v4_of(198, 51, 100, 9), false, std::nullopt, "Bob", "2027-01-03 10:00:00"}};
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test framework. It reports through its exit code and
        // leaves with _exit, which also keeps it from flushing output buffers copied from the
        // parent.
        if (child == 0) {
            // The group goes first, because once the user id is no longer root the process may not
            // change its group. If either call fails, save is not run at all and the child exits
            // with 1, so a save made as root cannot pass for a refusal.
            const bool refused = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                                 bans_file::save(path, one).has_value();
            ::_exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WEXITSTATUS means something only for a child that exited by itself, so WIFEXITED is
        // asked first. A child killed by a signal fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        EXPECT_EQ(bans_file::save(path, one),
                  "it is there but cannot be read, so it is left as it was");
    }
    // The rights are given back before the file is read, as an ordinary user could not compare its
    // content otherwise. It also lets the last check show that unreadable goes by the rights the
    // file has now.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(path), kept);
    EXPECT_FALSE(bans_file::unreadable(path));
}
#endif

TEST(BansFile, TheUtcTimeHasItsFixedShape) {
    const std::string now = bans_file::utc_now();
    // The time is put into a ban line and parsed, so parse itself judges the shape: a month
    // written with one digit, for example, would come back as a warning.
    const auto read = bans_file::parse("10.0.0.1 udp " + now + " Ann\n");
    EXPECT_EQ(read.warnings, Lines{}) << now;
    // Ten characters for the date, one space and eight for the time make 19.
    EXPECT_EQ(now.size(), 19u);
}

TEST(LogFile, EachLineGetsTheLocalTimeInFrontOfIt) {
    // Single digits are filled up to two, and the space at the end belongs to the stamp. That
    // gives the 20 bytes the size count in the next test relies on.
    EXPECT_EQ(log_stamp(os::LocalTime{2027, 1, 3, 9, 58, 1}), "2027-01-03 09:58:01 ");
    EXPECT_EQ(log_stamp(os::LocalTime{2027, 12, 31, 23, 0, 59}), "2027-12-31 23:00:59 ");
    const auto now = os::local_time_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31);
}

TEST(LogFile, AtItsSizeItBecomesDotOneAndThreeOlderOnesAreKept) {
    test::ScratchDir dir("log-file");
    const fs::path path = dir.path() / "server.log";
    const os::LocalTime at{2027, 1, 3, 9, 58, 1};
    // Each line is 20 + 9 + 1 = 30 bytes; 100 bytes hold three.
    LogFile log(path, 100);
    // A fourth line would bring a file to 120 bytes, over the limit of 100, so the log turns over
    // before it is written. Fourteen lines therefore make five groups: 00-02, 03-05, 06-08, 09-11
    // and 12-13. The current file and three older ones hold the last four groups, and 00-02 is
    // dropped.
    for (int i = 0; i < 14; ++i) {
        ASSERT_EQ(
            log.write("line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "..", at),
            std::nullopt);
    }
    const auto stamped = [](std::initializer_list<const char*> texts) {
        std::string out;
        for (const char* t : texts) {
            out += std::string("2027-01-03 09:58:01 ") + t + "\n";
        }
        return out;
    };
    EXPECT_EQ(read_file(path), stamped({"line 12..", "line 13.."}));
    EXPECT_EQ(read_file(path.string() + ".1"), stamped({"line 09..", "line 10..", "line 11.."}));
    EXPECT_EQ(read_file(path.string() + ".2"), stamped({"line 06..", "line 07..", "line 08.."}));
    EXPECT_EQ(read_file(path.string() + ".3"), stamped({"line 03..", "line 04..", "line 05.."}));
    EXPECT_FALSE(fs::exists(path.string() + ".4"));

    // An existing log is appended to, its size counted from what is there.
    for (const char* text : {"line 14..", "line 15.."}) {
        LogFile again(path, 100);
        ASSERT_EQ(again.write(text, at), std::nullopt);
    }
    EXPECT_EQ(read_file(path), stamped({"line 15.."}));
    EXPECT_EQ(read_file(path.string() + ".1"), stamped({"line 12..", "line 13..", "line 14.."}));
}

TEST(LogFile, ALogThatCannotBeOpenedWarnsOnceAndNoLogSaysNothing) {
    test::ScratchDir dir("log-file-fails");
    std::ofstream(dir.path() / "file") << "x";
    // A plain file stands where the path needs a folder, so opening fails for every user, root
    // included.
    LogFile log(dir.path() / "file" / "server.log", 1024);
    const auto first = log.write("one", os::LocalTime{});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("Could not open the log file ", 0), 0u) << *first;
    // Later writes fail silently, otherwise each logged line would bring the same warning again.
    EXPECT_EQ(log.write("two", os::LocalTime{}), std::nullopt);
    EXPECT_EQ(log.write("three", os::LocalTime{}), std::nullopt);
    LogFile none(std::nullopt, 1024);
    EXPECT_EQ(none.write("one", os::LocalTime{}), std::nullopt);
}

TEST(CtlReply, TheCountGoesFirstAndLineEndsInsideALineBecomeSpaces) {
    // The reader goes by the count, so a line feed left inside "b\nc" would make four lines of the
    // three announced. The empty string still takes a line of its own, which is why the text ends
    // in two line feeds.
    EXPECT_EQ(ctl::reply_text(Lines{"a", "b\nc", ""}), "halvard-ctl ok 3\na\nb c\n\n");
    EXPECT_EQ(ctl::reply_text(Lines{}), "halvard-ctl ok 0\n");
    EXPECT_EQ(ctl::reply_count("halvard-ctl ok 3"), 3u);
    EXPECT_EQ(ctl::reply_count("halvard-ctl ok 0"), 0u);
    // The rest of the line must be digits and nothing else: a missing number, a sign or a blank
    // after it is refused. The count also has an upper bound, which 10001 is over.
    for (const char* bad :
         {"halvard-ctl ok ", "halvard-ctl ok x", "halvard-ctl ok 3 ", "halvard-ctl ok -1",
          "halvard-ctl refused", "halvard-ctl ok 10001", "HTTP/1.1 200 OK"}) {
        EXPECT_EQ(ctl::reply_count(bad), std::nullopt) << bad;
    }
}

TEST(CtlCommandLine, WithoutACommandCtlShowsItsUsage) {
    const std::filesystem::path settings = "halvard-server.ini";
    // A settings file alone is not a command, and neither is an argument made only of blanks.
    for (const Lines& args : {Lines{}, Lines{"--config", "x.ini"}, Lines{"  "}}) {
        const auto result = ctl::run_ctl(args, settings);
        EXPECT_EQ(result.code, 2);
        EXPECT_EQ(result.err.rfind("usage: halvard-server ctl [--config FILE] COMMAND", 0), 0u);
    }
    const auto missing = ctl::run_ctl(Lines{"--config"}, settings);
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err.rfind("--config needs a file\n\nusage:", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace halvard
