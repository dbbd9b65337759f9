// The control endpoint on Linux and other POSIX systems: a Unix stream socket. It is made with
// mode 0600 from the start (the umask is narrowed around bind, so there is no moment in which
// others could connect), and every peer's user is checked as well: the server's own user and
// root are trusted, nobody else.
#include "platform/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os.hpp"

namespace halvard::control {

namespace {

using Clock = std::chrono::steady_clock;

// Clients waiting to be taken; ctl is one operator at a time.
constexpr int backlog = 8;
// How long the look at a socket left in the way waits for a server that is busy.
constexpr Millis stale_probe_wait{1000};

std::string error_text(int code) {
    return std::strerror(code);
}

int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, poll_ms(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

std::optional<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::vector<SocketPlace> places_for(const std::filesystem::path& settings_path) {
    return socket_places(os::path_to_utf8(settings_identity(settings_path)),
                         sizeof(sockaddr_un::sun_path) - 1, "/tmp");
}

// A folder that this user cannot make a socket in: the next place is tried.
bool unwritable(int code) {
    return code == EROFS || code == EACCES || code == EPERM;
}

int stream_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// 0 when connected; else the errno of the attempt. A listener whose queue of clients is full
// holds a connect until there is room: the send time-out bounds that wait, after which the
// attempt fails with EAGAIN.
int try_connect(int fd, const sockaddr_un& address, Millis wait) {
    const auto ms = std::max<Millis::rep>(wait.count(), 1);
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return errno;
    }
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool trusted_peer(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return false;
    }
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// A private folder for the socket: made 0700 now, or one that is already the server's own,
// a real folder and closed to others.
std::optional<std::string> private_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return std::nullopt;
    }
    if (errno != EEXIST) {
        return "could not make " + folder + ": " + error_text(errno);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return "could not look at " + folder + ": " + error_text(errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return folder + " belongs to another user or is open to others";
    }
    return std::nullopt;
}

}  // namespace

// ---- connections ----

struct Connection::Native {
    int fd = -1;
    bool trusted = false;
    ~Native() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

Connection::Connection(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<std::size_t> Connection::read_some(std::span<char> buf, Deadline deadline) {
    while (wait_for(native_->fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(native_->fd, buf.data(), buf.size(), 0);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR && errno != EAGAIN) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool Connection::write_all(std::string_view bytes, Millis wait) {
    const auto deadline = Clock::now() + wait;
    while (!bytes.empty()) {
        if (!wait_for(native_->fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n =
            ::send(native_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Connection::finish(Millis) {
    // What was written stays readable for the client after the close.
    ::shutdown(native_->fd, SHUT_WR);
}

bool Connection::trusted() const {
    return native_->trusted;
}

// ---- the server's end ----

struct Endpoint::Native {
    int listener = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::string path;
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    std::atomic<bool> stopped{false};

    ~Native() {
        // Only the socket this server made goes: a later server may have replaced it.
        struct stat st {};
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device &&
            st.st_ino == inode) {
            ::unlink(path.c_str());
        }
        if (!folder.empty()) {
            ::rmdir(folder.c_str());
        }
        for (const int fd : {listener, wake_read, wake_write}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

namespace {

// A socket at `path` that still answers belongs to a running server; one that refuses is what
// a crashed server left, and goes. Anything else at the path is left alone.
std::optional<OpenError> clear_stale(const std::string& path, const sockaddr_un& address) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return OpenError{false, path + " is in the way and is not a socket"};
    }
    const int probe = stream_socket();
    if (probe < 0) {
        return OpenError{false, error_text(errno)};
    }
    const int refused = try_connect(probe, address, stale_probe_wait);
    ::close(probe);
    // A listener too busy to take the probe in time is a running one all the same.
    if (refused == 0 || refused == EAGAIN) {
        return OpenError{true, path};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return OpenError{false, "could not remove the stale " + path + ": " + error_text(errno)};
    }
    return std::nullopt;
}

// Binds with no permission for group and others from the first moment on.
int bind_private(int fd, const sockaddr_un& address) {
    const mode_t before = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int code = errno;
    ::umask(before);
    return bound == 0 ? 0 : code;
}

}  // namespace

namespace {

// The endpoint at one place; `next` is set when the place cannot be written and another may
// serve.
Outcome<std::unique_ptr<Endpoint::Native>, OpenError> open_at(const SocketPlace& place,
                                                              bool& next) {
    next = false;
    const auto address = unix_address(place.path);
    if (!address) {
        return OpenError{false, "the socket path " + place.path + " is too long"};
    }
    auto native = std::make_unique<Endpoint::Native>();
    if (!place.folder.empty()) {
        if (auto refused = private_folder(place.folder)) {
            return OpenError{false, *refused};
        }
        native->folder = place.folder;
    }
    if (auto stale = clear_stale(place.path, *address)) {
        return *stale;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return OpenError{false, error_text(errno)};
    }
    native->wake_read = wake[0];
    native->wake_write = wake[1];
    native->listener = stream_socket();
    if (native->listener < 0) {
        return OpenError{false, error_text(errno)};
    }
    if (const int code = bind_private(native->listener, *address); code != 0) {
        next = unwritable(code);
        // EADDRINUSE: another server bound it between our look and our bind.
        return OpenError{code == EADDRINUSE, code == EADDRINUSE ? place.path
                                                                : "could not make " + place.path +
                                                                      ": " + error_text(code)};
    }
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) == 0) {
        native->path = place.path;
        native->device = st.st_dev;
        native->inode = st.st_ino;
    }
    if (::listen(native->listener, backlog) != 0) {
        return OpenError{false, error_text(errno)};
    }
    return native;
}

}  // namespace

Outcome<Endpoint, OpenError> Endpoint::open(const std::filesystem::path& settings_path) {
    std::optional<OpenError> first;
    for (const SocketPlace& place : places_for(settings_path)) {
        bool next = false;
        auto opened = open_at(place, next);
        if (opened) {
            return Endpoint(std::move(*opened));
        }
        first = first.value_or(opened.error());
        if (!next) {
            return opened.error();
        }
    }
    return *first;
}

Endpoint::Endpoint(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

std::optional<Connection> Endpoint::accept() {
    while (!native_->stopped.load()) {
        pollfd p[2] = {{native_->listener, POLLIN, 0}, {native_->wake_read, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (p[1].revents & POLLIN) != 0) {
            break;
        }
        const int fd = ::accept4(native_->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                continue;
            }
            // Out of descriptors, say: a pause, so that the loop does not spin.
            std::this_thread::sleep_for(Millis(100));
            continue;
        }
        auto conn = std::make_unique<Connection::Native>();
        conn->fd = fd;
        conn->trusted = trusted_peer(fd);
        return Connection(std::move(conn));
    }
    return std::nullopt;
}

void Endpoint::stop() const {
    native_->stopped.store(true);
    const char byte = 1;
    (void)!::write(native_->wake_write, &byte, 1);
}

bool Endpoint::stopped() const {
    return native_->stopped.load();
}

// ---- the client's end ----

namespace {

Outcome<Connection, ConnectError> connect_at(const SocketPlace& place, Millis wait) {
    const auto address = unix_address(place.path);
    if (!address) {
        return ConnectError{ConnectFailure::NoServer, place.path};
    }
    auto native = std::make_unique<Connection::Native>();
    native->fd = stream_socket();
    if (native->fd < 0) {
        return ConnectError{ConnectFailure::Failed, error_text(errno)};
    }
    const int code = try_connect(native->fd, *address, wait);
    if (code == ENOENT || code == ECONNREFUSED || code == ENOTDIR) {
        return ConnectError{ConnectFailure::NoServer, place.path};
    }
    if (code == EACCES || code == EPERM) {
        return ConnectError{ConnectFailure::Refused, place.path};
    }
    if (code != 0) {
        return ConnectError{ConnectFailure::Failed, error_text(code)};
    }
    native->trusted = true;
    return Connection(std::move(native));
}

}  // namespace

Outcome<Connection, ConnectError> connect(const std::filesystem::path& settings_path, Millis wait) {
    std::optional<ConnectError> failed;
    for (const SocketPlace& place : places_for(settings_path)) {
        auto connected = connect_at(place, wait);
        if (connected || connected.error().failure != ConnectFailure::NoServer) {
            return connected;
        }
        failed = connected.error();
    }
    return *failed;
}

}  // namespace halvard::control
