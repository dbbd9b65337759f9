// The OS helpers on Linux and other POSIX systems.
#include "platform/os.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace halvard::os {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) {
        return std::nullopt;
    }
    return p;
}

std::optional<std::string> env_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) {
        return std::nullopt;
    }
    return std::string(v);
}

char path_list_separator() {
    return ':';
}

bool open_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one. Not closed on exec: a child process started
        // with the server's own standard streams needs them open as well.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) {
                ::close(opened);
            }
            return false;
        }
    }
    return true;
}

void set_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes and a terminating zero.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        out.emplace_back(argv[i]);
    }
    return out;
}

TimerPeriodCalls system_timer_period() {
    // Waits here end when they are due, to within the scheduler's own latency.
    return TimerPeriodCalls{[](unsigned) { return false; }, [](unsigned) {}};
}

}  // namespace halvard::os
