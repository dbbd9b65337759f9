// Child processes on Linux: fork and exec, with the parent-death signal so that the child
// cannot outlive the server, and an exec-error pipe so that a program that cannot be run is
// reported by start() rather than as a mysterious exit.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return last_error();
    }
    auto r = above_std(p[0]);
    if (!r) {
        ::close(p[1]);
        return r.error();
    }
    auto w = above_std(p[1]);
    if (!w) {
        return w.error();
    }
    return std::pair<Fd, Fd>(std::move(*r), std::move(*w));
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
    Stream s;
    if (how == Stdio::Inherit) {
        return s;
    }
    if (how == Stdio::Null) {
        auto n = open_null();
        if (!n) {
            return n.error();
        }
        s.child_end = std::move(*n);
        return s;
    }
    auto p = make_pipe();
    if (!p) {
        return p.error();
    }
    if (child_reads) {
        s.child_end = std::move(p->first);
        s.parent_end = std::move(p->second);
    } else {
        s.child_end = std::move(p->second);
        s.parent_end = std::move(p->first);
    }
    return s;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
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
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// In the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int report_fd) {
    int e = errno;
    ssize_t ignored = ::write(report_fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

ExitStatus from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = static_cast<std::uint32_t>(WEXITSTATUS(st));
    }
    if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

}  // namespace

// ---- pipes ----

Result<std::size_t> ReadPipe::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

Result<std::size_t> ReadPipe::read_for(std::span<std::uint8_t> buf, Millis wait) {
    pollfd p{static_cast<int>(h_), POLLIN, 0};
    const auto ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 0x7fffffff));
    int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
        return last_error();
    }
    if (rc == 0) {
        return error_from(ETIMEDOUT);
    }
    return read(buf);
}

void ReadPipe::close() {
    if (h_ != invalid) {
        ::close(static_cast<int>(h_));
    }
    h_ = invalid;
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
        ssize_t n = ::write(static_cast<int>(h_), bytes.data() + done, bytes.size() - done);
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
    if (h_ != invalid) {
        ::close(static_cast<int>(h_));
    }
    h_ = invalid;
}

// ---- the child ----

Result<Child> Child::start(const Command& cmd) {
    // Everything the child needs is built before the fork: after it, the child may only make
    // async-signal-safe calls.
    std::string program = cmd.program.string();
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env_s = environment_with(cmd.env);
    std::vector<char*> argv = pointers(argv_s);
    std::vector<char*> envp = pointers(env_s);
    const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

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
    auto report = make_pipe();
    if (!report) {
        return report.error();
    }

    rlimit lim{};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
    }
    const pid_t parent = ::getpid();
    const int fds[3] = {in->child_end.fd, out->child_end.fd, err->child_end.fd};
    const int report_fd = report->second.fd;

    pid_t pid = ::fork();
    if (pid < 0) {
        return last_error();
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // End with the server. If the server died before the prctl, the signal would never
        // come: the child has been handed to another parent, so give up at once.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            child_fail(report_fd);
        }
        if (::getppid() != parent) {
            ::_exit(127);
        }
        for (int target = 0; target < 3; ++target) {
            if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) {
                child_fail(report_fd);
            }
        }
        // Nothing of ours but the standard streams reaches the program, even descriptors that
        // others opened without close-on-exec.
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
        {
            for (int fd = 3; fd < max_fd; ++fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            child_fail(report_fd);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail(report_fd);
    }

    report->second.reset();
    in->child_end.reset();
    out->child_end.reset();
    err->child_end.reset();

    int exec_errno = 0;
    for (;;) {
        ssize_t n = ::read(report->first.fd, &exec_errno, sizeof exec_errno);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof exec_errno)) {
            exec_errno = 0;
        }
        break;
    }
    if (exec_errno != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return error_from(exec_errno);
    }

    Child c;
    c.id_ = pid;
    c.in_ = WritePipe(in->parent_end.release());
    c.out_ = ReadPipe(out->parent_end.release());
    c.err_ = ReadPipe(err->parent_end.release());
    return c;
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

Result<ExitStatus> Child::wait() {
    if (status_) {
        return *status_;
    }
    if (!valid()) {
        return error_from(ECHILD);
    }
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(static_cast<pid_t>(id_), &st, 0);
        if (r == static_cast<pid_t>(id_)) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            return last_error();
        }
    }
    status_ = from_wait_status(st);
    return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(Millis wait) {
    if (status_) {
        return std::optional<ExitStatus>(*status_);
    }
    if (!valid()) {
        return error_from(ECHILD);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(id_), &st, WNOHANG);
        if (r == static_cast<pid_t>(id_)) {
            status_ = from_wait_status(st);
            return std::optional<ExitStatus>(*status_);
        }
        if (r < 0 && errno != EINTR) {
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
