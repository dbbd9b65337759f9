// Child processes on Linux: fork and exec, with the parent-death signal so that the child
// cannot outlive the server, and an exec-error pipe so that a program that cannot be run is
// reported by start() rather than as a mysterious exit.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "posix_error.hpp"

extern char** environ;

namespace halvard::process {

namespace {

Error error_from(int code) {
    return posix::error_of(code);
}

Error last_error() {
    return error_from(errno);
}

// A file descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// Keeps our descriptors clear of 0 to 2, so that putting the child's standard streams in
// place can never overwrite one of them (it could, if this process had closed its own).
Result<Fd> above_std(int fd) {
    if (fd >= 3) {
        return Fd(fd);
    }
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) {
        return error_from(err);
    }
    return Fd(moved);
}

// The two ends of a close-on-exec pipe, both above the standard streams.
Result<std::pair<Fd, Fd>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return last_error();
    }
    auto read_end = above_std(ends[0]);
    if (!read_end) {
        ::close(ends[1]);
        return read_end.error();
    }
    auto write_end = above_std(ends[1]);
    if (!write_end) {
        return write_end.error();
    }
    return std::pair<Fd, Fd>(std::move(*read_end), std::move(*write_end));
}

Result<Fd> open_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    return above_std(fd);
}

// What the child's stream `target` gets, and the parent's end when it is a pipe.
struct Stream {
    Fd child_end;  // -1 for inherit
    Fd parent_end;
};

Result<Stream> stream_for(Stdio how, bool child_reads) {
    Stream stream;
    if (how == Stdio::Inherit) {
        return stream;
    }
    if (how == Stdio::Null) {
        auto null_device = open_null();
        if (!null_device) {
            return null_device.error();
        }
        stream.child_end = std::move(*null_device);
        return stream;
    }
    auto ends = make_pipe();
    if (!ends) {
        return ends.error();
    }
    if (child_reads) {
        stream.child_end = std::move(ends->first);
        stream.parent_end = std::move(ends->second);
    } else {
        stream.child_end = std::move(ends->second);
        stream.parent_end = std::move(ends->first);
    }
    return stream;
}

// The child's three standard streams.
struct ChildStreams {
    Stream in;
    Stream out;
    Stream err;

    std::array<int, 3> child_ends() const {
        return {in.child_end.fd, out.child_end.fd, err.child_end.fd};
    }
    // Once the child has its copies, ours would only keep its pipes from ending.
    void close_child_ends() {
        in.child_end.reset();
        out.child_end.reset();
        err.child_end.reset();
    }
};

Result<ChildStreams> streams_for(const Command& cmd) {
    auto in = stream_for(cmd.in, true);
    if (!in) {
        return in.error();
    }
    auto out = stream_for(cmd.out, false);
    if (!out) {
        return out.error();
    }
    auto err = stream_for(cmd.err, false);
    if (!err) {
        return err.error();
    }
    return ChildStreams{std::move(*in), std::move(*out), std::move(*err)};
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> out;
    for (char** variable = environ; variable && *variable; ++variable) {
        std::string_view entry(*variable);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : add) {
            replaced = replaced || k == name;
        }
        if (!replaced) {
            out.emplace_back(entry);
        }
    }
    for (const auto& [k, v] : add) {
        out.push_back(k + "=" + v);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& text : strings) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Where the child looks for descriptors to keep from the program when the system has no
// close_range: up to the open-file limit, and no further than this.
constexpr int fallback_descriptor_limit = 1024;
constexpr rlim_t descriptor_limit_cap = 65536;

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, descriptor_limit_cap));
    }
    return fallback_descriptor_limit;
}

// Everything the child needs, built before the fork: after it, the child may only make
// async-signal-safe calls. The pointers point into the texts, so a plan stays where it is.
struct ExecPlan {
    explicit ExecPlan(const Command& cmd)
        : program(cmd.program.string()),
          arg_texts{program},
          env_texts(environment_with(cmd.env)),
          cwd(cmd.cwd ? cmd.cwd->string() : std::string()),
          max_fd(descriptor_limit()),
          parent(::getpid()) {
        arg_texts.insert(arg_texts.end(), cmd.args.begin(), cmd.args.end());
        argv = pointers(arg_texts);
        envp = pointers(env_texts);
    }
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;

    std::string program;
    std::vector<std::string> arg_texts;
    std::vector<std::string> env_texts;
    std::string cwd;  // empty: this process's
    int max_fd;
    pid_t parent;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// In the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int report_fd) {
    int code = errno;
    ssize_t ignored = ::write(report_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Nothing of ours but the standard streams reaches the program, even descriptors that others
// opened without close-on-exec.
void keep_descriptors_from_program(int max_fd) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < max_fd; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// The child's side of the fork: its signals as a fresh process has them, the end with the
// server, its standard streams and folder, then the program. Reports why it failed on
// `report_fd`.
[[noreturn]] void become_program(const ExecPlan& plan, const std::array<int, 3>& streams,
                                 int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // End with the server. If the server died before the prctl, the signal would never
    // come: the child has been handed to another parent, so give up at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        child_fail(report_fd);
    }
    if (::getppid() != plan.parent) {
        ::_exit(127);
    }
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
            child_fail(report_fd);
        }
    }
    keep_descriptors_from_program(plan.max_fd);
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
        child_fail(report_fd);
    }
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(report_fd);
}

// The errno that the child reports when it could not run the program; 0 once the program
// runs (the pipe closes on exec without a word).
int exec_error(const Fd& report) {
    int code = 0;
    for (;;) {
        ssize_t got = ::read(report.fd, &code, sizeof code);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == static_cast<ssize_t>(sizeof code) ? code : 0;
    }
}

void reap(pid_t pid) {
    int wait_status;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
}

ExitStatus from_wait_status(int wait_status) {
    ExitStatus status;
    if (WIFEXITED(wait_status)) {
        status.code = static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

// How a wait on a descriptor and the wake-up ended.
enum class Waited { Ready, Woken, TimedOut };

// Waits until `fd` is readable (or has reached its end) or `wake` is raised, for at most
// `timeout_ms` (-1: no limit). A negative `fd` is not waited on.
Result<Waited> wait_unless_woken(int fd, const Wakeup& wake, int timeout_ms) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {static_cast<int>(wake.handle()), POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(watched, 2, timeout_ms);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return last_error();
        }
        // A raised wake-up wins: the waiter is being stopped, whatever else came.
        if (watched[1].revents != 0) {
            return Waited::Woken;
        }
        return rc == 0 ? Waited::TimedOut : Waited::Ready;
    }
}

}  // namespace

// ---- the wake-up ----

Result<Wakeup> Wakeup::open() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return last_error();
    }
    auto kept = above_std(fd);
    if (!kept) {
        return kept.error();
    }
    return Wakeup(kept->release());
}

Wakeup::~Wakeup() {
    if (handle_ != invalid) {
        ::close(static_cast<int>(handle_));
    }
}

void Wakeup::raise() const noexcept {
    // The counter only grows; a full one (never reached) is still readable, so a failed
    // write loses nothing.
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(static_cast<int>(handle_), &one, sizeof one);
    (void)ignored;
}

// ---- pipes ----

Result<std::size_t> ReadPipe::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

Result<std::size_t> ReadPipe::read_for(std::span<std::uint8_t> buf, Millis wait) {
    pollfd watched{static_cast<int>(handle_), POLLIN, 0};
    const auto ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 0x7fffffff));
    int rc = ::poll(&watched, 1, ms);
    if (rc < 0) {
        return last_error();
    }
    if (rc == 0) {
        return error_from(ETIMEDOUT);
    }
    return read(buf);
}

Result<std::optional<std::size_t>> ReadPipe::read_or_wake(std::span<std::uint8_t> buf,
                                                          const Wakeup& wake) {
    auto waited = wait_unless_woken(static_cast<int>(handle_), wake, -1);
    if (!waited) {
        return waited.error();
    }
    if (*waited != Waited::Ready) {
        return std::optional<std::size_t>{};
    }
    auto got = read(buf);
    if (!got) {
        return got.error();
    }
    return std::optional<std::size_t>(*got);
}

void ReadPipe::close() {
    if (handle_ != invalid) {
        ::close(static_cast<int>(handle_));
    }
    handle_ = invalid;
}

Status WritePipe::write_all(std::span<const std::uint8_t> bytes) {
    // A child that has closed its input must not end this process with SIGPIPE: block it on
    // this thread for the write and take a pending one away before unblocking.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        return error_from(err);
    }
    return Done{};
}

void WritePipe::close() {
    if (handle_ != invalid) {
        ::close(static_cast<int>(handle_));
    }
    handle_ = invalid;
}

// ---- the child ----

Result<Child> Child::start(const Command& cmd) {
    const ExecPlan plan(cmd);
    auto streams = streams_for(cmd);
    if (!streams) {
        return streams.error();
    }
    auto report = make_pipe();
    if (!report) {
        return report.error();
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        return last_error();
    }
    if (pid == 0) {
        become_program(plan, streams->child_ends(), report->second.fd);
    }
    report->second.reset();
    streams->close_child_ends();
    if (const int code = exec_error(report->first); code != 0) {
        reap(pid);
        return error_from(code);
    }

    Child child;
    child.id_ = pid;
    child.in_ = WritePipe(streams->in.parent_end.release());
    child.out_ = ReadPipe(streams->out.parent_end.release());
    child.err_ = ReadPipe(streams->err.parent_end.release());
    return child;
}

bool Child::in_job() const {
    return false;
}

Status Child::terminate() {
    if (!valid() || status_) {
        return error_from(ESRCH);
    }
    // Not reaped yet, so the id is still this child's and cannot name another process.
    if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0) {
        return last_error();
    }
    return Done{};
}

Error Child::no_child() {
    return error_from(ECHILD);
}

Result<ExitStatus> Child::await_exit() {
    int wait_status = 0;
    for (;;) {
        pid_t reaped = ::waitpid(static_cast<pid_t>(id_), &wait_status, 0);
        if (reaped == static_cast<pid_t>(id_)) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            return last_error();
        }
    }
    return from_wait_status(wait_status);
}

Result<std::optional<ExitStatus>> Child::await_exit_within(Millis wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int wait_status = 0;
        pid_t reaped = ::waitpid(static_cast<pid_t>(id_), &wait_status, WNOHANG);
        if (reaped == static_cast<pid_t>(id_)) {
            return std::optional<ExitStatus>(from_wait_status(wait_status));
        }
        if (reaped < 0 && errno != EINTR) {
            return last_error();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::optional<ExitStatus>{};
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(5)));
    }
}

// Linux 5.3 and later give a descriptor that becomes readable when the child ends, to wait on
// together with the wake-up. Older kernels do not: there the wait looks again every 50 ms.
Result<std::optional<ExitStatus>> Child::await_exit_or_wake(const Wakeup& wake) {
    constexpr int fallback_step_ms = 50;
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id_), 0u)));
    for (;;) {
        auto done = await_exit_within(Millis(0));
        if (!done || *done) {
            return done;
        }
        auto waited = wait_unless_woken(ended.fd, wake, ended.fd >= 0 ? -1 : fallback_step_ms);
        if (!waited) {
            return waited.error();
        }
        if (*waited == Waited::Woken) {
            return std::optional<ExitStatus>{};
        }
    }
}

void Child::release() {
    id_ = 0;
    status_.reset();
}

std::int64_t current_id() {
    return ::getpid();
}

bool alive(std::int64_t id) {
    if (id <= 0) {
        return false;
    }
    if (::kill(static_cast<pid_t>(id), 0) != 0 && errno != EPERM) {
        return false;
    }
    // A process that has ended but not been reaped (by us, or by init for an orphan) still
    // has an id; it runs no more.
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) {
        return true;
    }
    const char state = text[paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace halvard::process
