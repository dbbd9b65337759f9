// The operating system's services other than sockets and child processes: the running
// executable's path, the environment, thread names, the console and the timer's
// granularity, the local time and durable file replacement. Implemented in os_posix.cpp and
// os_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::os {

// Full path of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_path();
// Its directory.
std::optional<std::filesystem::path> executable_dir();
// An environment variable's value; none when unset.
std::optional<std::string> env_var(const std::string& name);
// The separator of directories in PATH: ';' on Windows, ':' elsewhere.
char path_list_separator();
// Makes sure standard input, output and error are open before the program opens anything: a
// program started with one of them closed would otherwise find its next file or socket there,
// and the console reader would read datagrams as typed lines. What was closed now reads as the
// end of input and swallows what is written. False when that could not be done.
bool open_standard_streams();
// Names the calling thread, where the platform allows (at most 15 characters on Linux).
void set_thread_name(std::string_view name);
// The program's arguments after its name, as UTF-8. On Windows they come from the wide command
// line, because `argv` there is in the ANSI code page and loses what it cannot show.
std::vector<std::string> arguments(int argc, char** argv);
// A path from UTF-8 text and back, whatever the system's own path encoding is.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);
// Splits a Windows command line the way the C runtime does for `argv` (program name included).
// Portable, so that the rules can be checked anywhere.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// ---- the wall clock and files ----

// A moment of the wall clock in this PC's time zone.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};
LocalTime local_time_now();

// Writes `bytes` to the file at `path` (replacing it) and makes the system put them on disk
// before returning. Nothing on success, else the system's error text.
std::optional<std::string> write_durably(const std::filesystem::path& path, std::string_view bytes);
// Puts the file `from` in the place of `to` in one step (rename; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows): a reader sees the old file or the new one.
std::optional<std::string> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// A file that is only ever appended to (the log), each write handed to the system at once.
// On Windows it is shared for reading, writing and deleting, so that a reader may keep it open
// and it can still be renamed while open.
class AppendFile {
public:
    // Opens or creates the file; the system's error text when it cannot.
    static std::optional<std::string> open(const std::filesystem::path& path, AppendFile& out);

    AppendFile() = default;
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    bool is_open() const { return handle_ != invalid; }
    // Its size when opened.
    std::uint64_t size() const { return size_; }
    // Appends every byte, or says why not.
    std::optional<std::string> append(std::string_view bytes);
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid;
    std::uint64_t size_ = 0;
};

// ---- the timer's granularity ----

// How a process asks the system for a finer timer and gives it back. On Windows the timer
// ticks every 15.6 ms unless some program asks for finer, so every wait of the main loop would
// end up to 15.6 ms late; elsewhere waits are already as fine as they can be and there is
// nothing to ask.
struct TimerPeriodCalls {
    // Asks for a period of this many milliseconds; true when the system granted it.
    std::function<bool(unsigned)> begin;
    // Gives a granted period back.
    std::function<void(unsigned)> end;
};
// The system's own calls (timeBeginPeriod and timeEndPeriod on Windows; on other systems a
// request that is never granted, so nothing is given back).
TimerPeriodCalls system_timer_period();

// Holds a 1 ms timer period for as long as it lives, and gives it back when it goes if the
// system granted it.
class FineTimer {
public:
    static constexpr unsigned period_ms = 1;

    explicit FineTimer(TimerPeriodCalls calls = system_timer_period());
    ~FineTimer();
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;

    // True while the finer period is held.
    bool held() const { return held_; }

private:
    TimerPeriodCalls calls_;
    bool held_ = false;
};

}  // namespace halvard::os
