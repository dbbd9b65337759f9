// The console on Windows. Typed lines are read as UTF-16 from a real console, so that names
// with accents survive whatever the console's input code page is; pipes and files are read as
// bytes. The control handler runs on a thread the system creates for each event.
#include "platform/terminal.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "win32_text.hpp"

namespace halvard::terminal {

namespace {

struct Control {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    StopFlag stop;
    std::atomic<int> seen{0};
};

// The handler has no context argument, so its state lives here. It is created once and never
// freed: the system may still run the handler while the process ends.
Control& control() {
    static Control* c = new Control;
    return *c;
}

BOOL WINAPI on_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    Control& shared = control();
    if (shared.seen.fetch_add(1) >= 1) {
        TerminateProcess(GetCurrentProcess(), 1);
    }
    {
        std::lock_guard lock(shared.mutex);
        if (shared.stop) {
            shared.stop->store(true);
        }
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this handler returns (and after about five
        // seconds in any case), so wait here while the farewells go out.
        std::unique_lock lock(shared.mutex);
        shared.finished_cv.wait_for(lock, std::chrono::milliseconds(4500),
                                    [&] { return shared.finished; });
    }
    return TRUE;
}

}  // namespace

Setup::Setup() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && in != nullptr && GetConsoleMode(in, &mode)) {
        old_input_mode_ = mode;
        DWORD want = (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
        restore_mode_ = SetConsoleMode(in, want) != 0;
    }
    UINT cp = GetConsoleOutputCP();
    if (cp != 0) {
        old_output_cp_ = cp;
        restore_cp_ = SetConsoleOutputCP(CP_UTF8) != 0;
    }
}

Setup::~Setup() {
    if (restore_mode_) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), old_input_mode_);
    }
    if (restore_cp_) {
        SetConsoleOutputCP(old_output_cp_);
    }
}

ReadStatus LineReader::next(std::string& line) {
    line.clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) {
        return ReadStatus::Failed;
    }
    DWORD mode = 0;
    bool console = GetConsoleMode(in, &mode) != 0;
    // A console read that returns nothing (Ctrl+C does that) is tried again, a few times.
    int empty_reads = 0;
    while (true) {
        if (const auto taken = take_buffered(line)) {
            // Ctrl+Z at the start of a typed line is the console's end of input. (Only a pipe or
            // a file reaches its end, so a rest taken there was never typed.)
            if (*taken == ReadStatus::Line && console && line[0] == '\x1a') {
                return ReadStatus::End;
            }
            return *taken;
        }
        if (console) {
            wchar_t chunk[1024];
            DWORD got = 0;
            if (!ReadConsoleW(in, chunk, 1024, &got, nullptr)) {
                return ReadStatus::Failed;
            }
            if (got == 0) {
                if (++empty_reads > 8) {
                    return ReadStatus::Failed;
                }
                continue;
            }
            empty_reads = 0;
            buffered_ += win32::utf8_of(std::wstring_view(chunk, got));
        } else {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) {
                    at_end_ = true;
                    continue;
                }
                return ReadStatus::Failed;
            }
            if (got == 0) {
                at_end_ = true;
                continue;
            }
            buffered_.append(chunk, got);
        }
    }
}

StopRequests::StopRequests(StopFlag stop) : stop_(std::move(stop)) {
    Control& shared = control();
    {
        std::lock_guard lock(shared.mutex);
        shared.stop = stop_;
        shared.finished = false;
    }
    shared.seen.store(0);
    SetConsoleCtrlHandler(on_control, TRUE);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(on_control, FALSE);
    Control& shared = control();
    {
        std::lock_guard lock(shared.mutex);
        shared.stop.reset();
        shared.finished = true;
    }
    shared.finished_cv.notify_all();
}

}  // namespace halvard::terminal
