// The log file.
#include "host/log_file.hpp"

#include <system_error>

#include "text/ascii_text.hpp"

namespace halvard {

namespace {

// Older logs kept: .1 to .3.
constexpr int kept_logs = 3;

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
    auto out = path;
    out += "." + std::to_string(n);
    return out;
}

}  // namespace

std::string log_stamp(const os::LocalTime& at) {
    return std::to_string(at.year) + "-" + text::two_digits(at.month) + "-" +
           text::two_digits(at.day) + " " + text::two_digits(at.hour) + ":" +
           text::two_digits(at.minute) + ":" + text::two_digits(at.second) + " ";
}

LogFile::LogFile(std::optional<std::filesystem::path> path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

std::optional<std::string> LogFile::open() {
    if (out_.is_open()) {
        return std::nullopt;
    }
    if (auto refused = os::AppendFile::open(*path_, out_)) {
        return refused;
    }
    size_ = out_.size();
    return std::nullopt;
}

std::optional<std::string> LogFile::turn_over() {
    out_.close();
    // The oldest is replaced by the next older one; a missing one is no matter.
    for (int n = kept_logs; n > 1; --n) {
        std::error_code ec;
        if (std::filesystem::exists(numbered(*path_, n - 1), ec)) {
            (void)os::replace_file(numbered(*path_, n - 1), numbered(*path_, n));
        }
    }
    return os::replace_file(*path_, numbered(*path_, 1));
}

std::optional<std::string> LogFile::warning(std::string_view what, const std::string& why) {
    if (warned_) {
        return std::nullopt;
    }
    warned_ = true;
    return "Could not " + std::string(what) + " the log file " + os::path_to_utf8(*path_) + " (" +
           why + "); the server goes on without it.";
}

std::optional<std::string> LogFile::write(std::string_view line, const os::LocalTime& at) {
    if (!path_) {
        return std::nullopt;
    }
    if (auto refused = open()) {
        return warning("open", *refused);
    }
    const std::string text = log_stamp(at) + std::string(line) + "\n";
    std::optional<std::string> kept_on;
    if (size_ > 0 && size_ + text.size() > max_bytes_) {
        // A log that cannot turn over (held open elsewhere on Windows) grows on instead.
        kept_on = turn_over();
        if (auto refused = open()) {
            return warning("open", *refused);
        }
    }
    if (auto failed = out_.append(text)) {
        out_.close();
        return warning("write", *failed);
    }
    size_ += text.size();
    return kept_on ? warning("turn over", *kept_on) : std::nullopt;
}

}  // namespace halvard
