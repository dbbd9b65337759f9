// Child processes on Windows. The child starts suspended, goes into a job object that kills
// everything in it when its last handle closes, and only then runs: so when the server ends in
// any way, cloudflared and whatever it started end with it. Only the child's own three
// standard handles are inherited (an explicit handle list), so a pipe never stays open because
// some other child happened to be started at the same moment.
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>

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
    HANDLE h = INVALID_HANDLE_VALUE;
    Owned() = default;
    explicit Owned(HANDLE x) : h(x) {}
    Owned(Owned&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Owned() { reset(); }
    void reset() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) {
            CloseHandle(h);
        }
        h = INVALID_HANDLE_VALUE;
    }
    HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// The child's end of one standard stream (inheritable) and, for a pipe, ours (not).
struct Stream {
    Owned child_end;
    Owned parent_end;
};

Result<Stream> stream_for(Stdio how, DWORD std_id, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Stream s;
    if (how == Stdio::Inherit) {
        HANDLE mine = GetStdHandle(std_id);
        HANDLE dup = nullptr;
        if (mine && mine != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            s.child_end = Owned(dup);
            return s;
        }
        // No stream of our own to pass on: the child gets nothing instead.
        how = Stdio::Null;
    }
    if (how == Stdio::Null) {
        HANDLE n = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (n == INVALID_HANDLE_VALUE) {
            return last_error();
        }
        s.child_end = Owned(n);
        return s;
    }
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
        return last_error();
    }
    Owned read_end(r), write_end(w);
    Owned& ours = child_reads ? write_end : read_end;
    if (!SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0)) {
        return last_error();
    }
    s.child_end = child_reads ? std::move(read_end) : std::move(write_end);
    s.parent_end = child_reads ? std::move(write_end) : std::move(read_end);
    return s;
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
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring_view entry(p);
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
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto na = a.substr(0, a.find(L'=', 1)), nb = b.substr(0, b.find(L'=', 1));
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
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
    ExitStatus s;
    if (GetExitCodeProcess(process, &code)) {
        s.code = code;
    }
    return s;
}

}  // namespace

// ---- pipes ----

Result<std::size_t> ReadPipe::read(std::span<std::uint8_t> buf) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 30));
    if (!ReadFile(handle_of(h_), buf.data(), want, &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE) {
            return std::size_t{0};  // every writer has gone
        }
        return error_from(e);
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t> ReadPipe::read_for(std::span<std::uint8_t> buf, Millis wait) {
    // Anonymous pipes have no waitable read; look at what is there in short steps.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(handle_of(h_), nullptr, 0, nullptr, &avail, nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE) {
                return std::size_t{0};
            }
            return error_from(e);
        }
        if (avail > 0) {
            return read(buf.first(std::min<std::size_t>(buf.size(), avail)));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return error_from(ERROR_TIMEOUT);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(10)));
    }
}

void ReadPipe::close() {
    if (h_ != invalid) {
        CloseHandle(handle_of(h_));
    }
    h_ = invalid;
}

Status WritePipe::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
        if (!WriteFile(handle_of(h_), bytes.data() + done, want, &wrote, nullptr)) {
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
    if (h_ != invalid) {
        CloseHandle(handle_of(h_));
    }
    h_ = invalid;
}

// ---- the child ----

Result<Child> Child::start(const Command& cmd) {
    const std::wstring app = cmd.program.wstring();
    std::vector<std::u16string> args16{std::u16string(app.begin(), app.end())};
    for (const auto& a : cmd.args) {
        const std::wstring w = win32::wide_of(a);
        args16.emplace_back(w.begin(), w.end());
    }
    const std::u16string line16 = join_command_line(args16);
    std::wstring line(line16.begin(), line16.end());
    std::wstring env = environment_with(cmd.env);
    const std::wstring cwd = cmd.cwd ? cmd.cwd->wstring() : std::wstring();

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

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in->child_end.h;
    si.StartupInfo.hStdOutput = out->child_end.h;
    si.StartupInfo.hStdError = err->child_end.h;

    HANDLE inherit[3] = {in->child_end.h, out->child_end.h, err->child_end.h};
    std::vector<std::uint8_t> attr_buf;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    if (attr_size > 0) {
        attr_buf.resize(attr_size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (InitializeProcThreadAttributeList(list, 1, 0, &attr_size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                          sizeof inherit, nullptr, nullptr)) {
                si.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }

    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                       cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    const DWORD create_error = GetLastError();
    if (si.lpAttributeList) {
        DeleteProcThreadAttributeList(si.lpAttributeList);
    }
    if (!ok) {
        return error_from(create_error);
    }

    Child c;
    c.id_ = static_cast<std::int64_t>(pi.dwProcessId);
    c.process_ = raw_of(pi.hProcess);

    // Without the job the child still runs; it just would not be taken down by a crash of
    // ours.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits) &&
            AssignProcessToJobObject(job, pi.hProcess)) {
            c.job_ = raw_of(job);
        } else {
            CloseHandle(job);
        }
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    c.in_ = WritePipe(raw_of(in->parent_end.release()));
    c.out_ = ReadPipe(raw_of(out->parent_end.release()));
    // A stream that is not a pipe leaves INVALID_HANDLE_VALUE, which is the pipes' -1.
    c.err_ = ReadPipe(raw_of(err->parent_end.release()));
    return c;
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

Result<ExitStatus> Child::wait() {
    if (status_) {
        return *status_;
    }
    if (!valid()) {
        return error_from(ERROR_INVALID_HANDLE);
    }
    if (WaitForSingleObject(handle_of(process_), INFINITE) != WAIT_OBJECT_0) {
        return last_error();
    }
    status_ = exit_of(handle_of(process_));
    return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(Millis wait) {
    if (status_) {
        return std::optional<ExitStatus>(*status_);
    }
    if (!valid()) {
        return error_from(ERROR_INVALID_HANDLE);
    }
    const auto ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, 0x7ffffffe));
    const DWORD r = WaitForSingleObject(handle_of(process_), ms);
    if (r == WAIT_TIMEOUT) {
        return std::optional<ExitStatus>{};
    }
    if (r != WAIT_OBJECT_0) {
        return last_error();
    }
    status_ = exit_of(handle_of(process_));
    return std::optional<ExitStatus>(*status_);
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
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!h) {
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace halvard::process
