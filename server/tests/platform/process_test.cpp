// Child processes. The test program is its own child: started with "--child" and a role it
// echoes, prints its arguments or environment, exits with a code, sleeps, or starts a
// grandchild, so the same tests run on Linux and on Windows.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "pipe_lines.hpp"
#include "platform/os.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using process::Child;
using process::Command;
using process::Stdio;

// ---- the child's side ----

int child_main(const std::vector<std::string>& args) {
    const std::string role = args.size() > 1 ? args[1] : "";
    if (role == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) {
            std::cout << '[' << args[i] << "]\n";
        }
        return 0;
    }
    if (role == "env") {
        auto v = os::env_var(args.at(2));
        std::cout << (v ? *v : std::string("<unset>")) << '\n';
        return 0;
    }
    if (role == "echo") {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::cout << line << '\n';
        }
        return 0;
    }
    if (role == "exit") {
        return std::atoi(args.at(2).c_str());
    }
    if (role == "id") {
        std::cout << process::current_id() << '\n';
        return 0;
    }
    if (role == "stderr") {
        std::cerr << args.at(2) << std::endl;
        std::cout << "to nowhere" << std::endl;
        return 0;
    }
    if (role == "say-then-sleep") {
        std::cout << args.at(2) << std::endl;
        for (int i = 0; i < 600; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    if (role == "sleep") {
        for (int i = 0; i < 600; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    if (role == "parent") {
        // Starts a sleeping grandchild, says its id, then waits to be killed.
        Command cmd;
        cmd.program = *os::executable_path();
        cmd.args = {"--child", "sleep"};
        auto grandchild = Child::start(cmd);
        if (!grandchild) {
            return 3;
        }
        std::cout << grandchild->id() << std::endl;
        for (int i = 0; i < 600; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    return 99;
}

// ---- the tests' side ----

Command self(std::vector<std::string> args) {
    Command cmd;
    cmd.program = *os::executable_path();
    cmd.args = {"--child"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
}

// The same child with its standard output coming back through a pipe.
Command self_piped(std::vector<std::string> args) {
    Command cmd = self(std::move(args));
    cmd.out = Stdio::Pipe;
    return cmd;
}

// Everything the pipe gives until its end (bounded).
std::string read_all(process::ReadPipe& p) {
    std::string out;
    std::uint8_t buf[4096];
    for (int i = 0; i < 1000; ++i) {
        auto r = p.read_for(buf, 10s);
        if (!r || *r == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf), *r);
    }
    return out;
}

std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// Output of a child started with stdout piped, after it has ended with code 0.
std::string output_of(Command cmd) {
    cmd.out = Stdio::Pipe;
    auto child = Child::start(cmd);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
    if (!child) {
        return {};
    }
    auto out = child->take_stdout();
    std::string text = out ? read_all(*out) : std::string();
    auto st = child->wait_for(10s);
    EXPECT_TRUE(st.ok() && st->has_value() && (*st)->success());
    return without_cr(text);
}

TEST(Process, ArgumentsArriveExactly) {
    const std::vector<std::string> args = {"plain",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "quote\"inside",
                                           "\"quoted\"",
                                           "back\\slash",
                                           "trailing\\",
                                           "trailing space\\",
                                           "\\\\server\\share",
                                           "a\\\"b",
                                           "ünïcode €",
                                           "-x=1"};
    std::string want;
    for (const auto& a : args) {
        want += "[" + a + "]\n";
    }
    std::vector<std::string> cmd{"args"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(output_of(self(cmd)), want);
}

TEST(Process, CommandLineQuotingRoundTrips) {
    // The quoting that Windows children see, checked against the C runtime's splitting rules.
    const std::vector<std::u16string> cases[] = {
        {u"C:\\Program Files\\x.exe", u"tunnel", u"--url", u"http://127.0.0.1:5"},
        {u"prog", u"", u"a b", u"\"", u"\\", u"\\\\", u"a\\\\\"b", u"end\\\\", u" lead"},
        {u"prog", u"\t", u"x\"\"y", u"\\\"", u"\\a\\\"\\"},
    };
    for (const auto& args : cases) {
        const auto line = process::join_command_line(args);
        EXPECT_EQ(os::split_command_line(line), args) << std::string(line.begin(), line.end());
    }
    EXPECT_EQ(process::join_command_line({u"p", u"run", u"a b"}), u"\"p\" run \"a b\"");
}

TEST(Process, EnvironmentAdditionsReachTheChild) {
    auto cmd = self({"env", "HALVARD_PROCESS_TEST"});
    cmd.env = {{"HALVARD_PROCESS_TEST", "value with spaces=and equals"}};
    EXPECT_EQ(output_of(cmd), "value with spaces=and equals\n");

    EXPECT_EQ(output_of(self({"env", "HALVARD_PROCESS_TEST"})), "<unset>\n");

    // A variable that exists here is replaced, not doubled.
    auto path = self({"env", "PATH"});
    path.env = {{"PATH", "halvard-test-path"}};
    EXPECT_EQ(output_of(path), "halvard-test-path\n");
}

TEST(Process, StandardStreams) {
    // stdin piped in, stdout piped out.
    auto cmd = self({"echo"});
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Pipe;
    auto child = Child::start(cmd);
    ASSERT_TRUE(child.ok());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(child->take_stdin().has_value());  // taken once
    const std::string text = "first line\nsecond\n";
    ASSERT_TRUE(
        in->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    in->close();  // the end of its input
    EXPECT_EQ(without_cr(read_all(*out)), text);
    ASSERT_TRUE(child->wait().ok());

    // stderr piped, stdout to nothing.
    auto err_cmd = self({"stderr", "a diagnostic"});
    auto c2 = Child::start(err_cmd);
    ASSERT_TRUE(c2.ok());
    EXPECT_FALSE(c2->take_stdout().has_value());
    auto err = c2->take_stderr();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(without_cr(read_all(*err)), "a diagnostic\n");
    auto st = c2->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}

TEST(Process, WritingToAChildThatClosedItsInputFailsQuietly) {
    auto cmd = self({"exit", "0"});
    cmd.in = Stdio::Pipe;
    auto child = Child::start(cmd);
    ASSERT_TRUE(child.ok());
    auto in = child->take_stdin();
    ASSERT_TRUE(child->wait().ok());
    const std::vector<std::uint8_t> lots(1 << 20, 'x');
    // On Linux this would be SIGPIPE for the whole test program if it were not handled.
    EXPECT_FALSE(in->write_all(lots).ok());
}

TEST(Process, ExitCodes) {
    for (int code : {0, 1, 7, 255}) {
        auto child = Child::start(self({"exit", std::to_string(code)}));
        ASSERT_TRUE(child.ok());
        auto st = child->wait();
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st->code, static_cast<std::uint32_t>(code));
        EXPECT_FALSE(st->signal.has_value());
        EXPECT_TRUE(child->ended());
        EXPECT_EQ(child->wait()->code, static_cast<std::uint32_t>(code));  // asked again
    }
}

TEST(Process, AChildKnowsTheIdItsParentSees) {
    auto cmd = self_piped({"id"});
    auto child = Child::start(cmd);
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(without_cr(read_all(*out)), std::to_string(child->id()) + "\n");
    EXPECT_NE(child->id(), process::current_id());
}

TEST(Process, MissingProgramFailsToStart) {
    Command cmd;
    cmd.program = std::filesystem::path(HALVARD_BINARY_DIR) / "no-such-program-here";
    auto child = Child::start(cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_FALSE(child.error().message.empty());
}

TEST(Process, TerminateAndWait) {
    auto child = Child::start(self({"sleep"}));
    ASSERT_TRUE(child.ok());
    const auto id = child->id();
    EXPECT_TRUE(process::alive(id));
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early.ok());
    EXPECT_FALSE(early->has_value());

    ASSERT_TRUE(child->terminate().ok());
    auto st = child->wait_for(10s);
    ASSERT_TRUE(st.ok() && st->has_value());
    EXPECT_FALSE((*st)->success());
#ifdef _WIN32
    EXPECT_EQ((*st)->code, 1u);
#else
    EXPECT_EQ((*st)->signal, 9);
#endif
    EXPECT_FALSE(process::alive(id));
    EXPECT_FALSE(child->terminate().ok());  // already ended
}

TEST(Process, ReadWithTimeOutReturnsWhenNothingComes) {
    auto cmd = self_piped({"sleep"});
    auto child = Child::start(cmd);
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    std::uint8_t buf[16];
    auto r = out->read_for(buf, 50ms);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().timed_out);
    // Ending the child ends the pipe. Releasing it also closes its job, which takes down any
    // helper process that inherited the pipe along with it (Wine starts one).
    ASSERT_TRUE(child->terminate().ok());
    { Child gone = std::move(*child); }
    auto end = out->read_for(buf, 10s);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
}

// A waiter on a child's output or end, on a thread of its own, so that the test can see it
// still waiting and then wake it.
template <class T>
bool still_waiting(std::future<T>& f) {
    return f.wait_for(200ms) == std::future_status::timeout;
}

TEST(Process, AWakeupEndsAReadWhileTheWriterKeepsThePipeOpen) {
    auto child = Child::start(self_piped({"sleep"}));
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto wake = process::Wakeup::open();
    ASSERT_TRUE(wake.ok());
    std::uint8_t buf[16];
    auto read = std::async(std::launch::async, [&] { return out->read_or_wake(buf, *wake); });
    EXPECT_TRUE(still_waiting(read));
    wake->raise();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const auto woken = read.get();
    ASSERT_TRUE(woken.ok()) << woken.error().message;
    EXPECT_EQ(*woken, std::nullopt);
    // It stays raised: the next wait ends at once too.
    const auto again = out->read_or_wake(buf, *wake);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_TRUE(process::alive(child->id()));
}

TEST(Process, ARaisedWakeupWinsOverOutputAlreadyWaiting) {
    auto child = Child::start(self_piped({"say-then-sleep", "waiting"}));
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto wake = process::Wakeup::open();
    ASSERT_TRUE(wake.ok());
    // One byte of the line: the rest is in the pipe then, and the writer keeps it open.
    std::uint8_t first[1];
    auto got = out->read_for(first, 10s);
    ASSERT_TRUE(got.ok() && *got == 1);
    wake->raise();
    std::uint8_t buf[16];
    const auto woken = out->read_or_wake(buf, *wake);
    ASSERT_TRUE(woken.ok()) << woken.error().message;
    EXPECT_EQ(*woken, std::nullopt);
}

TEST(Process, AReadThatCanBeWokenStillGetsTheOutputAndItsEnd) {
    auto child = Child::start(self_piped({"args", "one", "two"}));
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto wake = process::Wakeup::open();
    ASSERT_TRUE(wake.ok());
    std::string text;
    std::uint8_t buf[4096];
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        auto got = out->read_or_wake(buf, *wake);
        ASSERT_TRUE(got.ok() && got->has_value());
        ended = **got == 0;
        text.append(reinterpret_cast<const char*>(buf), **got);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(without_cr(text), "[one]\n[two]\n");
    auto st = child->wait_or_wake(*wake);
    ASSERT_TRUE(st.ok() && st->has_value());
    EXPECT_TRUE((*st)->success());
}

TEST(Process, AWakeupEndsTheWaitForAChildThatRuns) {
    auto child = Child::start(self({"sleep"}));
    ASSERT_TRUE(child.ok());
    auto wake = process::Wakeup::open();
    ASSERT_TRUE(wake.ok());
    auto waited = std::async(std::launch::async, [&] { return child->wait_or_wake(*wake); });
    EXPECT_TRUE(still_waiting(waited));
    wake->raise();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    const auto woken = waited.get();
    ASSERT_TRUE(woken.ok());
    EXPECT_EQ(*woken, std::nullopt);
    EXPECT_FALSE(child->ended());

    // A child that ends is seen without the wake-up.
    auto fresh = process::Wakeup::open();
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(child->terminate().ok());
    const auto st = child->wait_or_wake(*fresh);
    ASSERT_TRUE(st.ok() && st->has_value());
    EXPECT_FALSE((*st)->success());
    EXPECT_TRUE(child->ended());
}

TEST(Process, DroppingAChildEndsIt) {
    std::int64_t id = 0;
    {
        auto child = Child::start(self({"sleep"}));
        ASSERT_TRUE(child.ok());
        id = child->id();
        Child moved = std::move(*child);  // the moved-from one owns nothing
        EXPECT_FALSE(child->valid());
        EXPECT_TRUE(process::alive(id));
    }
    EXPECT_FALSE(process::alive(id));
}

TEST(Process, ChildEndsWithItsParent) {
    // The middle process is killed without any chance to clean up; its own child must still
    // end (the parent-death signal on Linux, the job object on Windows).
    auto cmd = self_piped({"parent"});
    auto parent = Child::start(cmd);
    ASSERT_TRUE(parent.ok());
    auto out = parent->take_stdout();
    const std::string line = test::first_line_from(*out);
    const std::int64_t grandchild = std::atoll(line.c_str());
    ASSERT_GT(grandchild, 0) << line;
    EXPECT_TRUE(process::alive(grandchild));
    ASSERT_TRUE(parent->terminate().ok());
    ASSERT_TRUE(parent->wait().ok());
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !process::alive(grandchild);
        if (!gone) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") {
        auto args = halvard::os::arguments(argc, argv);
        return halvard::child_main(args);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
