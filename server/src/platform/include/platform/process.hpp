// Child processes: start a program with its standard streams piped or connected to nothing,
// read and write those pipes, end the program and wait for it. A thread that waits on a child's
// output or on its end can be woken by another through a `Wakeup`, so it needs no timed steps
// to notice a stop, even while some other process keeps the pipe open. A child started here ends
// with the server however the server ends (a kill-on-close job object on Windows, the parent-death
// signal on Linux), so a crash never leaves cloudflared running. Implemented in
// process_posix.cpp and process_win32.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.hpp"

namespace halvard::process {

// Failures carry the system's code and text, as the socket verbs do.
using Error = net::Error;
template <class T>
using Result = net::Result<T>;
using Status = net::Status;
using Done = net::Done;
using Millis = std::chrono::milliseconds;

// What one of the child's standard streams is connected to.
enum class Stdio {
    Null,     // nothing: reads see the end at once, writes vanish
    Pipe,     // a pipe to this process (take it from the Child)
    Inherit,  // the same stream as this process
};

struct Command {
    std::filesystem::path program;  // used as given; PATH is not searched
    std::vector<std::string> args;  // UTF-8, without the program name
    // Set in the child's environment on top of this process's own (an existing variable of the
    // same name is replaced). Secrets belong here rather than in `args`: every local user can
    // read a process's command line, but not its environment.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Pipe;
    std::optional<std::filesystem::path> cwd;  // this process's when absent
};

// How a child ended.
struct ExitStatus {
    // The exit code; on Windows the whole 32 bits (crash codes such as 0xC0000005 included).
    std::optional<std::uint32_t> code;
    // Linux: the signal that ended the child.
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Ends the waits of `ReadPipe::read_or_wake` and `Child::wait_or_wake` from another thread.
// Once raised it stays raised: every wait given it ends at once from then on. Raising it is
// safe from any thread (Linux: an eventfd; Windows: a manual-reset event).
class Wakeup {
public:
    static Result<Wakeup> open();

    Wakeup() = default;
    ~Wakeup();
    Wakeup(Wakeup&& o) noexcept : handle_(std::exchange(o.handle_, invalid)) {}
    Wakeup& operator=(Wakeup&& o) noexcept;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void raise() const noexcept;
    // The same, for hooks that carry a context pointer: `wakeup` points at a Wakeup.
    static void raise_at(const void* wakeup) noexcept;

    std::intptr_t handle() const { return handle_; }
    static constexpr std::intptr_t invalid = -1;

private:
    explicit Wakeup(std::intptr_t owned) : handle_(owned) {}
    std::intptr_t handle_ = invalid;
};

// The reading end of a pipe from the child. Closes when destroyed.
class ReadPipe {
public:
    using Handle = std::intptr_t;
    ReadPipe() = default;
    explicit ReadPipe(Handle owned) : handle_(owned) {}
    ~ReadPipe() { close(); }
    ReadPipe(ReadPipe&& o) noexcept : handle_(std::exchange(o.handle_, invalid)) {}
    ReadPipe& operator=(ReadPipe&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = std::exchange(o.handle_, invalid);
        }
        return *this;
    }
    ReadPipe(const ReadPipe&) = delete;
    ReadPipe& operator=(const ReadPipe&) = delete;

    // Waits for data; 0 means every writer has closed its end.
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Waits at most `wait`; an Error with timed_out set when nothing came.
    Result<std::size_t> read_for(std::span<std::uint8_t> buf, Millis wait);
    // Waits for data or for `wake`, with no time limit: the bytes read (0: every writer has
    // closed its end), or none once `wake` is raised, whoever else still holds the pipe open.
    Result<std::optional<std::size_t>> read_or_wake(std::span<std::uint8_t> buf,
                                                    const Wakeup& wake);
    bool valid() const { return handle_ != invalid; }
    void close();

    static constexpr Handle invalid = -1;

private:
    Handle handle_ = invalid;
};

// The writing end of a pipe to the child. Closing it gives the child the end of its input.
class WritePipe {
public:
    using Handle = std::intptr_t;
    WritePipe() = default;
    explicit WritePipe(Handle owned) : handle_(owned) {}
    ~WritePipe() { close(); }
    WritePipe(WritePipe&& o) noexcept : handle_(std::exchange(o.handle_, invalid)) {}
    WritePipe& operator=(WritePipe&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = std::exchange(o.handle_, invalid);
        }
        return *this;
    }
    WritePipe(const WritePipe&) = delete;
    WritePipe& operator=(const WritePipe&) = delete;

    // Writes every byte, or fails (for example when the child has closed its input).
    Status write_all(std::span<const std::uint8_t> bytes);
    bool valid() const { return handle_ != invalid; }
    void close();

    static constexpr Handle invalid = -1;

private:
    Handle handle_ = invalid;
};

// A started child. Destroying one that has not been waited for ends it and waits, so no child
// outlives its owner.
//
// Linux: the parent-death signal follows the thread that started the child, not the process;
// start children from a thread that lives as long as they should.
class Child {
public:
    // Starts the program. Fails when it cannot be run (missing, not executable, ...).
    static Result<Child> start(const Command& cmd);

    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::optional<WritePipe> take_stdin() { return take(in_); }
    std::optional<ReadPipe> take_stdout() { return take(out_); }
    std::optional<ReadPipe> take_stderr() { return take(err_); }

    // The system's process id.
    std::int64_t id() const { return id_; }
    // Whether the child was put into its kill-on-close job (Windows; always false elsewhere,
    // where the parent-death signal does that work).
    bool in_job() const;

    // Asks the system to end the child at once. Fails when it has already ended.
    Status terminate();
    // Waits for the child to end.
    Result<ExitStatus> wait();
    // Waits at most `wait`; none when the child is still running.
    Result<std::optional<ExitStatus>> wait_for(Millis wait);
    // Waits for the child to end or for `wake`, with no time limit; none once `wake` is
    // raised.
    Result<std::optional<ExitStatus>> wait_or_wake(const Wakeup& wake);

    bool valid() const { return id_ > 0; }
    // It has been waited for and has ended.
    bool ended() const { return status_.has_value(); }

private:
    void take_from(Child& o) noexcept;
    template <class P>
    static std::optional<P> take(P& p) {
        if (!p.valid()) {
            return std::nullopt;
        }
        return std::move(p);
    }
    void release();
    // The system's half of wait and wait_for, for a started child not yet waited for.
    Result<ExitStatus> await_exit();
    Result<std::optional<ExitStatus>> await_exit_within(Millis wait);
    Result<std::optional<ExitStatus>> await_exit_or_wake(const Wakeup& wake);
    // A wait that settles the status once the child has ended.
    template <class Await>
    Result<std::optional<ExitStatus>> wait_with(Await await);
    // What waiting on a child that was never started (or was given away) fails with.
    static Error no_child();

    std::int64_t id_ = 0;
    std::intptr_t process_ = -1;  // Windows: the process handle
    std::intptr_t job_ = -1;      // Windows: the job handle
    std::optional<ExitStatus> status_;
    WritePipe in_;
    ReadPipe out_;
    ReadPipe err_;
};

// This process's own id, as `Child::id` gives it to the parent.
std::int64_t current_id();

// Whether a process with this id is still running (one that has ended but not yet been
// waited for does not count).
bool alive(std::int64_t id);

// The text of a Windows command line that gives a child exactly `args` as its argv (the
// program name first), by the quoting rules of the C runtime. Portable so that it can be
// checked against the parser in os.hpp anywhere.
std::u16string join_command_line(const std::vector<std::u16string>& args);

}  // namespace halvard::process
