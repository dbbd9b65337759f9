// The control endpoint on Windows: one named pipe instance, created with
// FILE_FLAG_FIRST_PIPE_INSTANCE so that a second server cannot take the name while the first
// holds it, with PIPE_REJECT_REMOTE_CLIENTS so that no other computer reaches it, and with an
// access list of the server's own user and the Administrators alone. Every read, write and
// wait for a client is overlapped, so each has a time-out and the wait for clients also ends
// on the stop event. A pipe vanishes with its process, so a crash leaves nothing stale.
#include "platform/control.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <atomic>
#include <thread>

#include "platform/os.hpp"
#include "win32_text.hpp"

namespace halvard::control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD pipe_buffer = 4096;

std::wstring pipe_for(const std::filesystem::path& settings_path) {
    return win32::wide_of(pipe_name(os::path_to_utf8(settings_identity(settings_path))));
}

DWORD ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write, waited for until `deadline`; the bytes moved, none when it
// failed or the time ran out (the operation is then cancelled and its end awaited, so that the
// buffer is free again).
template <class Start>
std::optional<DWORD> overlapped(HANDLE handle, HANDLE event, Clock::time_point deadline,
                                Start start) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD moved = 0;
    if (!start(&ov) && GetLastError() != ERROR_IO_PENDING) {
        return std::nullopt;
    }
    if (WaitForSingleObject(event, ms_until(deadline)) != WAIT_OBJECT_0) {
        CancelIoEx(handle, &ov);
        GetOverlappedResult(handle, &ov, &moved, TRUE);
        return std::nullopt;
    }
    if (!GetOverlappedResult(handle, &ov, &moved, FALSE)) {
        return std::nullopt;
    }
    return moved;
}

// The access list: the user this process runs as and the Administrators, full access each.
std::optional<std::wstring> access_list() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    std::optional<std::wstring> sddl;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
            sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;BA)";
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return sddl;
}

}  // namespace

// ---- connections ----

struct Connection::Native {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    bool server_end = false;  // the pipe belongs to the endpoint, which takes the next client

    ~Native() {
        if (server_end) {
            DisconnectNamedPipe(pipe);
        } else if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
        }
        if (event) {
            CloseHandle(event);
        }
    }
};

Connection::Connection(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<std::size_t> Connection::read_some(std::span<char> buf, Deadline deadline) {
    const auto got = overlapped(native_->pipe, native_->event, deadline, [&](OVERLAPPED* ov) {
        return ReadFile(native_->pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, ov) !=
               0;
    });
    if (!got) {
        // A client or a server that has closed its end.
        return GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
    }
    return *got;
}

bool Connection::write_all(std::string_view bytes, Millis wait) {
    const auto deadline = Clock::now() + wait;
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), pipe_buffer));
        const auto put = overlapped(native_->pipe, native_->event, deadline, [&](OVERLAPPED* ov) {
            return WriteFile(native_->pipe, bytes.data(), chunk, nullptr, ov) != 0;
        });
        if (!put || *put == 0) {
            return false;
        }
        bytes.remove_prefix(*put);
    }
    return true;
}

void Connection::finish(Millis wait) {
    // Disconnecting throws away what the client has not read yet, so the client's own close
    // (a read that ends) is awaited first.
    const auto deadline = Clock::now() + wait;
    char buf[64];
    while (overlapped(native_->pipe, native_->event, deadline, [&](OVERLAPPED* ov) {
        return ReadFile(native_->pipe, buf, sizeof buf, nullptr, ov) != 0;
    })) {
    }
}

bool Connection::trusted() const {
    // The pipe's access list has already kept everybody else out.
    return true;
}

// ---- the server's end ----

struct Endpoint::Native {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE connected = nullptr;
    HANDLE stop_event = nullptr;
    std::atomic<bool> stopped{false};

    ~Native() {
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
        }
        for (HANDLE event : {connected, stop_event}) {
            if (event) {
                CloseHandle(event);
            }
        }
    }
};

Outcome<Endpoint, OpenError> Endpoint::open(const std::filesystem::path& settings_path) {
    auto native = std::make_unique<Native>();
    const std::wstring name = pipe_for(settings_path);
    const auto sddl = access_list();
    if (!sddl) {
        return OpenError{
            false, "could not read this user's identity: " + win32::message_of(GetLastError())};
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return OpenError{false, win32::message_of(GetLastError())};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    native->pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        pipe_buffer, pipe_buffer, 0, &attributes);
    const DWORD code = GetLastError();
    LocalFree(descriptor);
    if (native->pipe == INVALID_HANDLE_VALUE) {
        const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY;
        return OpenError{held, held ? win32::utf8_of(name) : win32::message_of(code)};
    }
    native->connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    native->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!native->connected || !native->stop_event) {
        return OpenError{false, win32::message_of(GetLastError())};
    }
    return Endpoint(std::move(native));
}

Endpoint::Endpoint(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

namespace {

enum class Wait { Client, Stopped, Failed };

// Waits for a client on the one pipe instance, or for the stop event.
Wait wait_for_client(HANDLE pipe, HANDLE connected, HANDLE stop_event) {
    OVERLAPPED ov{};
    ov.hEvent = connected;
    ResetEvent(connected);
    if (ConnectNamedPipe(pipe, &ov)) {
        return Wait::Client;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) {
        return Wait::Client;
    }
    if (code != ERROR_IO_PENDING) {
        // A client that came and went already (ERROR_NO_DATA): the instance is freed for the
        // next one.
        DisconnectNamedPipe(pipe);
        return Wait::Failed;
    }
    const HANDLE events[2] = {connected, stop_event};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    DWORD ignored = 0;
    if (woke != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        return woke == WAIT_OBJECT_0 + 1 ? Wait::Stopped : Wait::Failed;
    }
    if (!GetOverlappedResult(pipe, &ov, &ignored, FALSE)) {
        DisconnectNamedPipe(pipe);
        return Wait::Failed;
    }
    return Wait::Client;
}

}  // namespace

std::optional<Connection> Endpoint::accept() {
    while (!native_->stopped.load()) {
        const Wait got = wait_for_client(native_->pipe, native_->connected, native_->stop_event);
        if (got == Wait::Stopped) {
            break;
        }
        if (got == Wait::Failed) {
            // A pause, so that an endpoint the system keeps failing does not spin.
            std::this_thread::sleep_for(Millis(20));
            continue;
        }
        auto conn = std::make_unique<Connection::Native>();
        conn->pipe = native_->pipe;
        conn->server_end = true;
        conn->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!conn->event) {
            continue;
        }
        return Connection(std::move(conn));
    }
    return std::nullopt;
}

void Endpoint::stop() const {
    native_->stopped.store(true);
    SetEvent(native_->stop_event);
}

bool Endpoint::stopped() const {
    return native_->stopped.load();
}

// ---- the client's end ----

Outcome<Connection, ConnectError> connect(const std::filesystem::path& settings_path, Millis wait) {
    const std::wstring name = pipe_for(settings_path);
    const auto deadline = Clock::now() + wait;
    // The server takes one client at a time; a busy pipe is waited for, within the time-out.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Identification only: a program that took the name while no server ran cannot act as
        // the user who runs ctl.
        HANDLE pipe = CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            auto native = std::make_unique<Connection::Native>();
            native->pipe = pipe;
            native->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!native->event) {
                return ConnectError{ConnectFailure::Failed, win32::message_of(GetLastError())};
            }
            return Connection(std::move(native));
        }
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return ConnectError{ConnectFailure::NoServer, win32::utf8_of(name)};
        }
        if (code == ERROR_ACCESS_DENIED) {
            return ConnectError{ConnectFailure::Refused, win32::utf8_of(name)};
        }
        if (code != ERROR_PIPE_BUSY || ms_until(deadline) == 0) {
            return ConnectError{ConnectFailure::Failed, win32::message_of(code)};
        }
        WaitNamedPipeW(name.c_str(), ms_until(deadline));
    }
    return ConnectError{ConnectFailure::Failed, "the server stayed busy"};
}

}  // namespace halvard::control
