// The log file: every line the console shows, after the local time ("2027-01-03 09:58:01 "),
// and every command given at the console or with ctl. Each line is appended and handed to the
// system at once. At its size limit the file becomes .1, the older ones move to .2 and .3 (the
// oldest goes), and a new file starts. A log that cannot be opened or written costs the
// operator one warning and nothing else: the server runs on, and the log tries again with the
// next line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace halvard {

// "2027-01-03 09:58:01 ": the start of each log line.
std::string log_stamp(const os::LocalTime& at);

class LogFile {
public:
    // None: no log at all.
    LogFile(std::optional<std::filesystem::path> path, std::uint64_t max_bytes);

    // Appends the line; the warning for the console the first time the log fails.
    std::optional<std::string> write(std::string_view line, const os::LocalTime& at);

private:
    std::optional<std::string> open();
    // Moves the logs up by one; the system's word when the log itself could not move.
    std::optional<std::string> turn_over();
    // The console's warning, the first time only.
    std::optional<std::string> warning(std::string_view what, const std::string& why);

    std::optional<std::filesystem::path> path_;
    std::uint64_t max_bytes_;
    os::AppendFile out_;
    std::uint64_t size_ = 0;
    bool warned_ = false;
};

}  // namespace halvard
