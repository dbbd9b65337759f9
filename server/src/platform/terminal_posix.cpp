// The console on POSIX systems. The signal handlers do only what is safe inside a handler:
// raising the stop flag (lock-free atomics and the loop's wake-up, a write to an eventfd), or
// _exit. Handlers (unlike ignored or blocked signals) fall back to their defaults in a child
// process after exec, so cloudflared is unaffected.
#include "platform/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace halvard::terminal {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<StopSignal*>::is_always_lock_free);

// A handler has no context argument, so what it needs lives here.
std::atomic<StopSignal*> stop_target{nullptr};
std::atomic<int> requests_seen{0};

struct sigaction old_int, old_term, old_hup, old_pipe;

extern "C" void on_stop_signal(int) {
    if (requests_seen.fetch_add(1) >= 1) {
        _exit(1);
    }
    if (auto* flag = stop_target.load()) {
        flag->store(true);
    }
}

extern "C" void on_broken_pipe(int) {}

void install(int sig, void (*handler)(int), struct sigaction* old) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, old);
}

}  // namespace

// A reader that has gone away from standard output then gives write errors instead of
// ending the process.
Setup::Setup() {
    install(SIGPIPE, on_broken_pipe, &old_pipe);
}
Setup::~Setup() {
    sigaction(SIGPIPE, &old_pipe, nullptr);
}

ReadStatus LineReader::next(std::string& line) {
    line.clear();
    while (true) {
        if (const auto taken = take_buffered(line)) {
            return *taken;
        }
        char chunk[4096];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Failed;
        }
        if (n == 0) {
            at_end_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

StopRequests::StopRequests(StopFlag stop) : stop_(std::move(stop)) {
    requests_seen.store(0);
    stop_target.store(stop_.get());
    install(SIGINT, on_stop_signal, &old_int);
    install(SIGTERM, on_stop_signal, &old_term);
    install(SIGHUP, on_stop_signal, &old_hup);
}

StopRequests::~StopRequests() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    stop_target.store(nullptr);
}

}  // namespace halvard::terminal
