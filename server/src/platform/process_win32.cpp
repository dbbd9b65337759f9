// Child processes on Windows. The child starts suspended, goes into a job object that kills
// everything in it when its last handle closes, and only then runs: so when the server ends in
// any way, cloudflared and whatever it started end with it. Only the child's own three
// standard handles are inherited (an explicit handle list), so a pipe never stays open because
// some other child happened to be started at the same moment.
//
// A pipe that the child writes and we read is a named pipe whose end on our side is opened for
// overlapped I/O (anonymous pipes do not support it): only an overlapped read can be waited on
// together with a wake-up, and cancelled when the wake-up comes. The child's end is an ordinary
// synchronous handle, as programs expect of their standard streams.
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <array>

#include "win32_text.hpp"

namespace halvard::process {

namespace {

Error error_from(DWORD code) {
    Error e;
    e.code = static_cast<int>(code);
    e.message = win32::message_of(code);
    e.timed_out = code == WAIT_TIMEOUT || code == ERROR_TIMEOUT;
    return e;
}

Error last_error() {
    return error_from(GetLastError());
}

HANDLE handle_of(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
std::intptr_t raw_of(HANDLE h) {
    return reinterpret_cast<std::intptr_t>(h);
}

// A handle that closes itself.
struct Owned {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Owned() = default;
    explicit Owned(HANDLE owned) : handle(owned) {}
    Owned(Owned&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            handle = std::exchange(other.handle, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Owned() { reset(); }
    void reset() {
        if (valid()) {
            CloseHandle(handle);
        }
        handle = INVALID_HANDLE_VALUE;
    }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
    bool valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

// The child's end of one standard stream (inheritable) and, for a pipe, ours (not).
struct Stream {
    Owned child_end;
    Owned parent_end;
};

// Tries to make names unique; the first-instance flag makes sure of it, and a name that is
// taken is given up for the next.
constexpr int pipe_name_tries = 8;
constexpr DWORD output_pipe_buffer = 64 * 1024;

std::wstring output_pipe_name(int attempt) {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return L"\\\\.\\pipe\\halvard-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetCurrentThreadId()) + L"-" + std::to_wstring(counter.QuadPart) + L"-" +
           std::to_wstring(attempt);
}

// A pipe from the child: our end (inbound, overlapped, not inheritable) is the only instance
// of its name and takes no clients from other machines; the child's end (inheritable,
// synchronous) is opened on it at once, so nobody else can connect in between and keep it.
Result<Stream> output_pipe(SECURITY_ATTRIBUTES& inheritable) {
    for (int attempt = 0;; ++attempt) {
        const std::wstring name = output_pipe_name(attempt);
        Owned ours(CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            output_pipe_buffer, 0, nullptr));
        if (!ours.valid()) {
            const DWORD e = GetLastError();
            if ((e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) &&
                attempt + 1 < pipe_name_tries) {
                continue;
            }
            return error_from(e);
        }
        Owned theirs(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!theirs.valid()) {
            return last_error();
        }
        Stream stream;
        stream.child_end = std::move(theirs);
        stream.parent_end = std::move(ours);
        return stream;
    }
}

Result<Stream> stream_for(Stdio how, DWORD std_id, bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Stream stream;
    if (how == Stdio::Inherit) {
        HANDLE mine = GetStdHandle(std_id);
        HANDLE copy = nullptr;
        if (mine && mine != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            stream.child_end = Owned(copy);
            return stream;
        }
        // No stream of our own to pass on: the child gets nothing instead.
        how = Stdio::Null;
    }
    if (how == Stdio::Null) {
        HANDLE null_device =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inheritable, OPEN_EXISTING, 0, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) {
            return last_error();
        }
        stream.child_end = Owned(null_device);
        return stream;
    }
    if (!child_reads) {
        return output_pipe(inheritable);
    }
    // The child's input: we only ever write it whole, so an anonymous pipe will do.
    HANDLE read_handle = nullptr, write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &inheritable, 0)) {
        return last_error();
    }
    Owned read_end(read_handle), write_end(write_handle);
    if (!SetHandleInformation(write_end.handle, HANDLE_FLAG_INHERIT, 0)) {
        return last_error();
    }
    stream.child_end = std::move(read_end);
    stream.parent_end = std::move(write_end);
    return stream;
}

// The child's three standard streams.
struct ChildStreams {
    Stream in;
    Stream out;
    Stream err;

    std::array<HANDLE, 3> child_ends() const {
        return {in.child_end.handle, out.child_end.handle, err.child_end.handle};
    }
};

Result<ChildStreams> streams_for(const Command& cmd) {
    auto in = stream_for(cmd.in, STD_INPUT_HANDLE, true);
    if (!in) {
        return in.error();
    }
    auto out = stream_for(cmd.out, STD_OUTPUT_HANDLE, false);
    if (!out) {
        return out.error();
    }
    auto err = stream_for(cmd.err, STD_ERROR_HANDLE, false);
    if (!err) {
        return err.error();
    }
    return ChildStreams{std::move(*in), std::move(*out), std::move(*err)};
}

bool name_iequals(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with the additions, as the sorted, double-NUL-ended block CreateProcessW
// takes.
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::wstring> entries;
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [k, v] : add) {
        wide.emplace_back(win32::wide_of(k), win32::wide_of(v));
    }
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* at = block; *at; at += wcslen(at) + 1) {
            std::wstring_view entry(at);
            // Entries such as "=C:=C:\dir" start with '=': the name runs to the next one.
            const auto eq = entry.find(L'=', 1);
            const std::wstring_view name = entry.substr(0, eq);
            bool replaced = false;
            for (const auto& [k, v] : wide) {
                replaced = replaced || name_iequals(k, name);
            }
            if (!replaced) {
                entries.emplace_back(entry);
            }
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : wide) {
        entries.push_back(k + L"=" + v);
    }
    std::sort(
        entries.begin(), entries.end(), [](const std::wstring& left, const std::wstring& right) {
            const auto left_name = left.substr(0, left.find(L'=', 1));
            const auto right_name = right.substr(0, right.find(L'=', 1));
            return CompareStringOrdinal(left_name.data(), static_cast<int>(left_name.size()),
                                        right_name.data(), static_cast<int>(right_name.size()),
                                        TRUE) == CSTR_LESS_THAN;
        });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

ExitStatus exit_of(HANDLE process) {
    DWORD code = 0;
    ExitStatus status;
    if (GetExitCodeProcess(process, &code)) {
        status.code = code;
    }
    return status;
}

// The command line that gives the program exactly these arguments, by the C runtime's rules.
std::wstring command_line_for(const std::wstring& program, const std::vector<std::string>& args) {
    std::vector<std::u16string> args16{std::u16string(program.begin(), program.end())};
    for (const auto& arg : args) {
        const std::wstring wide = win32::wide_of(arg);
        args16.emplace_back(wide.begin(), wide.end());
    }
    const std::u16string line16 = join_command_line(args16);
    return std::wstring(line16.begin(), line16.end());
}

// The attribute list that lets the child inherit its own three standard handles and nothing
// else. Where the system gives none, the child still starts, inheriting as handles usually do.
class InheritList {
public:
    explicit InheritList(const std::array<HANDLE, 3>& handles) : handles_(handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) {
            return;
        }
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        // The list keeps a pointer to the handles: they live as long as it does.
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (list_) {
            DeleteProcThreadAttributeList(list_);
        }
    }

    // None when the system gave no list.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::array<HANDLE, 3> handles_;
    std::vector<std::uint8_t> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The child, created suspended so that it goes into its job before it runs a single
// instruction.
Result<PROCESS_INFORMATION> create_suspended(const std::wstring& program, std::wstring& line,
                                             std::wstring& env, const std::wstring& cwd,
                                             const ChildStreams& streams) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    const auto child_ends = streams.child_ends();
    startup.StartupInfo.hStdInput = child_ends[0];
    startup.StartupInfo.hStdOutput = child_ends[1];
    startup.StartupInfo.hStdError = child_ends[2];
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    const InheritList inherit(child_ends);
    if (inherit.list()) {
        startup.lpAttributeList = inherit.list();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &created)) {
        return last_error();
    }
    return created;
}

// A job that ends the process when its last handle closes, with the process in it; -1 when
// the system refuses one. Without the job the child still runs; it just would not be taken
// down by a crash of ours.
std::intptr_t kill_on_close_job(HANDLE process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        return -1;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        AssignProcessToJobObject(job, process)) {
        return raw_of(job);
    }
    CloseHandle(job);
    return -1;
}

// One overlapped read: the bytes, the end of the pipe (0), or none when `wake` was raised or
// `wait` passed first. The read is then cancelled, and done with before this returns, so the
// buffer and the OVERLAPPED may go.
Result<std::optional<std::size_t>> read_overlapped(HANDLE pipe, std::span<std::uint8_t> buf,
                                                   HANDLE wake, DWORD wait) {
    // A raised wake-up wins, as on every system: a read of bytes that are already there would
    // complete at once and never look at it, and a writer that keeps writing would keep a
    // stopping reader reading.
    if (wake != nullptr && WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
        return std::optional<std::size_t>{};
    }
    Owned done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid()) {
        return last_error();
    }
    OVERLAPPED io{};
    io.hEvent = done.handle;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 30));
    if (!ReadFile(pipe, buf.data(), want, nullptr, &io)) {
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE) {
            return std::optional<std::size_t>(0);  // every writer has gone
        }
        if (e != ERROR_IO_PENDING) {
            return error_from(e);
        }
        const HANDLE waits[2] = {done.handle, wake};
        const DWORD woke = WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, wait);
        if (woke != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &io);
        }
    }
    DWORD got = 0;
    if (!GetOverlappedResult(pipe, &io, &got, TRUE)) {
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE) {
            return std::optional<std::size_t>(0);
        }
        if (e == ERROR_OPERATION_ABORTED) {
            return std::optional<std::size_t>{};
        }
        return error_from(e);
    }
    return std::optional<std::size_t>(got);
}

}  // namespace

// ---- the wake-up ----

Result<Wakeup> Wakeup::open() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        return last_error();
    }
    return Wakeup(raw_of(event));
}

Wakeup::~Wakeup() {
    if (handle_ != invalid) {
        CloseHandle(handle_of(handle_));
    }
}

void Wakeup::raise() const noexcept {
    SetEvent(handle_of(handle_));
}

// ---- pipes ----

Result<std::size_t> ReadPipe::read(std::span<std::uint8_t> buf) {
    auto got = read_overlapped(handle_of(handle_), buf, nullptr, INFINITE);
    if (!got) {
        return got.error();
    }
    return got->value_or(0);
}

Result<std::size_t> ReadPipe::read_for(std::span<std::uint8_t> buf, Millis wait) {
    const auto ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, 0x7ffffffe));
    auto got = read_overlapped(handle_of(handle_), buf, nullptr, ms);
    if (!got) {
        return got.error();
    }
    if (!*got) {
        return error_from(ERROR_TIMEOUT);
    }
    return **got;
}

Result<std::optional<std::size_t>> ReadPipe::read_or_wake(std::span<std::uint8_t> buf,
                                                          const Wakeup& wake) {
    return read_overlapped(handle_of(handle_), buf, handle_of(wake.handle()), INFINITE);
}

void ReadPipe::close() {
    if (handle_ != invalid) {
        CloseHandle(handle_of(handle_));
    }
    handle_ = invalid;
}

Status WritePipe::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
        if (!WriteFile(handle_of(handle_), bytes.data() + done, want, &wrote, nullptr)) {
            return last_error();
        }
        if (wrote == 0) {
            return error_from(ERROR_NO_DATA);
        }
        done += wrote;
    }
    return Done{};
}

void WritePipe::close() {
    if (handle_ != invalid) {
        CloseHandle(handle_of(handle_));
    }
    handle_ = invalid;
}

// ---- the child ----

Result<Child> Child::start(const Command& cmd) {
    const std::wstring program = cmd.program.wstring();
    std::wstring line = command_line_for(program, cmd.args);
    std::wstring env = environment_with(cmd.env);
    const std::wstring cwd = cmd.cwd ? cmd.cwd->wstring() : std::wstring();
    auto streams = streams_for(cmd);
    if (!streams) {
        return streams.error();
    }
    auto created = create_suspended(program, line, env, cwd, *streams);
    if (!created) {
        return created.error();
    }

    Child child;
    child.id_ = static_cast<std::int64_t>(created->dwProcessId);
    child.process_ = raw_of(created->hProcess);
    child.job_ = kill_on_close_job(created->hProcess);
    ResumeThread(created->hThread);
    CloseHandle(created->hThread);

    child.in_ = WritePipe(raw_of(streams->in.parent_end.release()));
    child.out_ = ReadPipe(raw_of(streams->out.parent_end.release()));
    // A stream that is not a pipe leaves INVALID_HANDLE_VALUE, which is the pipes' -1.
    child.err_ = ReadPipe(raw_of(streams->err.parent_end.release()));
    return child;
}

bool Child::in_job() const {
    return job_ != -1;
}

Status Child::terminate() {
    if (!valid() || status_) {
        return error_from(ERROR_INVALID_HANDLE);
    }
    if (!TerminateProcess(handle_of(process_), 1)) {
        return last_error();
    }
    return Done{};
}

Error Child::no_child() {
    return error_from(ERROR_INVALID_HANDLE);
}

Result<ExitStatus> Child::await_exit() {
    if (WaitForSingleObject(handle_of(process_), INFINITE) != WAIT_OBJECT_0) {
        return last_error();
    }
    return exit_of(handle_of(process_));
}

Result<std::optional<ExitStatus>> Child::await_exit_within(Millis wait) {
    const auto ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, 0x7ffffffe));
    const DWORD r = WaitForSingleObject(handle_of(process_), ms);
    if (r == WAIT_TIMEOUT) {
        return std::optional<ExitStatus>{};
    }
    if (r != WAIT_OBJECT_0) {
        return last_error();
    }
    return std::optional<ExitStatus>(exit_of(handle_of(process_)));
}

Result<std::optional<ExitStatus>> Child::await_exit_or_wake(const Wakeup& wake) {
    const HANDLE waits[2] = {handle_of(process_), handle_of(wake.handle())};
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) {
        return std::optional<ExitStatus>{};
    }
    if (r != WAIT_OBJECT_0) {
        return last_error();
    }
    return std::optional<ExitStatus>(exit_of(handle_of(process_)));
}

void Child::release() {
    if (process_ != -1) {
        CloseHandle(handle_of(process_));
    }
    // With the kill-on-close limit this also ends anything the child left running.
    if (job_ != -1) {
        CloseHandle(handle_of(job_));
    }
    process_ = -1;
    job_ = -1;
    id_ = 0;
    status_.reset();
}

std::int64_t current_id() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool alive(std::int64_t id) {
    if (id <= 0) {
        return false;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!process) {
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

}  // namespace halvard::process
