// Text at the Windows seam: the system's calls speak UTF-16 while the rest of the server speaks
// UTF-8, and the system's error texts are written to stand alone rather than inside a sentence.
// Included only by the *_win32.cpp files beside it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvard::win32 {

inline std::string utf8_of(std::wstring_view w) {
    if (w.empty()) {
        return {};
    }
    const int n = static_cast<int>(w.size());
    const int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
    if (len <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), len, nullptr, nullptr);
    return out;
}

inline std::wstring wide_of(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    const int n = static_cast<int>(s.size());
    const int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), n, nullptr, 0);
    if (len <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), n, out.data(), len);
    return out;
}

// The system's own text for an error code (a Win32 or a Winsock one), without the line end and
// the full stop that Windows puts after it, so that it reads well inside a sentence of ours.
inline std::string message_of(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        text = utf8_of(std::wstring_view(buf, n));
    }
    if (buf) {
        LocalFree(buf);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    return text;
}

}  // namespace halvard::win32
