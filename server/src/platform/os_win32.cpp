// The OS helpers on Windows: wide-character system calls, converted to and from UTF-8 here.
#include "platform/os.hpp"

#include <windows.h>

namespace halvard::os {

namespace {

std::string utf8_of(std::wstring_view w) {
    if (w.empty())
        return {};
    int n = static_cast<int>(w.size());
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return {};
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), len, nullptr, nullptr);
    return out;
}

std::wstring wide_of(std::string_view s) {
    if (s.empty())
        return {};
    int n = static_cast<int>(s.size());
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), n, nullptr, 0);
    if (len <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), n, out.data(), len);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    // Long paths can exceed MAX_PATH; grow the buffer up to the longest path Windows allows.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::wstring buf(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0)
            return std::nullopt;
        if (n < size) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> executable_dir() {
    auto p = executable_path();
    if (!p || !p->has_parent_path())
        return std::nullopt;
    return p->parent_path();
}

std::optional<std::string> env_var(const std::string& name) {
    std::wstring wname = wide_of(name);
    DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (need == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return std::nullopt;
        return std::string();
    }
    // The variable can change between the two calls; a few tries are plenty.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::wstring buf(need, L'\0');
        DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), need);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < need) {
            buf.resize(n);
            return utf8_of(buf);
        }
        need = n;
    }
    return std::nullopt;
}

char path_list_separator() {
    return ';';
}

void set_thread_name(std::string_view name) {
    // SetThreadDescription arrived with Windows 10 1607; look it up rather than require it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    auto any = reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription"));
    if (!any)
        return;
    auto set = reinterpret_cast<SetDescription>(any);
    std::wstring w = wide_of(name);
    set(GetCurrentThread(), w.c_str());
}

std::vector<std::string> arguments(int argc, char** argv) {
    const wchar_t* line = GetCommandLineW();
    if (!line) {
        std::vector<std::string> out;
        for (int i = 1; i < argc; ++i)
            out.emplace_back(argv[i]);
        return out;
    }
    std::wstring_view w(line);
    std::u16string u(w.begin(), w.end());
    auto parts = split_command_line(u);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < parts.size(); ++i)
        out.push_back(utf8_of(std::wstring(parts[i].begin(), parts[i].end())));
    return out;
}

}  // namespace halvard::os
