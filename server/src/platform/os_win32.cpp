// The OS helpers on Windows: wide-character system calls, converted to and from UTF-8 here.
#include "platform/os.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <algorithm>

#include "win32_text.hpp"

namespace halvard::os {

std::optional<std::filesystem::path> executable_path() {
    // Long paths can exceed MAX_PATH; grow the buffer up to the longest path Windows allows.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::wstring buf(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0) {
            return std::nullopt;
        }
        if (n < size) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
    }
    return std::nullopt;
}

std::optional<std::string> env_var(const std::string& name) {
    std::wstring wname = win32::wide_of(name);
    DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (need == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    // The variable can change between the two calls; a few tries are plenty.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::wstring buf(need, L'\0');
        DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), need);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (n < need) {
            buf.resize(n);
            return win32::utf8_of(buf);
        }
        need = n;
    }
    return std::nullopt;
}

char path_list_separator() {
    return ';';
}

bool open_standard_streams() {
    // A missing standard handle (none, or INVALID_HANDLE_VALUE) is no danger here: handles are
    // not handed out lowest-first as POSIX descriptors are, no socket or file ever becomes a
    // standard handle by itself, and the console reader ends at once on a missing one. The
    // danger is a value a parent passed down without the handle behind it: a later handle may
    // get that value and be read as the console. Such a one is replaced by the null device.
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        SetLastError(NO_ERROR);
        if (GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR) {
            continue;
        }
        HANDLE nul =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) {
            return false;
        }
        if (!SetStdHandle(which, nul)) {
            CloseHandle(nul);
            return false;
        }
    }
    return true;
}

void set_thread_name(std::string_view name) {
    // SetThreadDescription arrived with Windows 10 1607; look it up rather than require it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) {
        return;
    }
    auto any = reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription"));
    if (!any) {
        return;
    }
    auto set = reinterpret_cast<SetDescription>(any);
    std::wstring w = win32::wide_of(name);
    set(GetCurrentThread(), w.c_str());
}

std::vector<std::string> arguments(int argc, char** argv) {
    const wchar_t* line = GetCommandLineW();
    if (!line) {
        std::vector<std::string> out;
        for (int i = 1; i < argc; ++i) {
            out.emplace_back(argv[i]);
        }
        return out;
    }
    std::wstring_view w(line);
    std::u16string u(w.begin(), w.end());
    auto parts = split_command_line(u);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        out.push_back(win32::utf8_of(std::wstring(parts[i].begin(), parts[i].end())));
    }
    return out;
}

LocalTime local_time_now() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

namespace {

// Writes every byte to `file`, in pieces a single WriteFile takes; nothing on success, else
// the system's error text.
std::optional<std::string> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(file, bytes.data(), chunk, &put, nullptr) || put == 0) {
            return win32::message_of(GetLastError());
        }
        bytes.remove_prefix(put);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write_durably(const std::filesystem::path& path,
                                         std::string_view bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return win32::message_of(GetLastError());
    }
    if (auto failed = write_all(file, bytes)) {
        CloseHandle(file);
        return failed;
    }
    const bool flushed = FlushFileBuffers(file) != 0;
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!flushed) {
        return win32::message_of(code);
    }
    return std::nullopt;
}

std::optional<std::string> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return win32::message_of(GetLastError());
    }
    return std::nullopt;
}

std::optional<std::string> AppendFile::open(const std::filesystem::path& path, AppendFile& out) {
    out.close();
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return win32::message_of(GetLastError());
    }
    LARGE_INTEGER size{};
    out.size_ = GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    out.handle_ = reinterpret_cast<std::intptr_t>(file);
    return std::nullopt;
}

std::optional<std::string> AppendFile::append(std::string_view bytes) {
    return write_all(reinterpret_cast<HANDLE>(handle_), bytes);
}

void AppendFile::close() {
    if (handle_ != invalid) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = invalid;
    }
}

TimerPeriodCalls system_timer_period() {
    return TimerPeriodCalls{[](unsigned ms) { return timeBeginPeriod(ms) == TIMERR_NOERROR; },
                            [](unsigned ms) { (void)timeEndPeriod(ms); }};
}

}  // namespace halvard::os
