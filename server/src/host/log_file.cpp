// The log file.
#include "host/log_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace halvard {

namespace {

// Older logs kept: .1 to .3.
constexpr int kept_logs = 3;

std::string two_digits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
    auto out = path;
    out += "." + std::to_string(n);
    return out;
}

}  // namespace

std::string log_stamp(const os::LocalTime& at) {
    return std::to_string(at.year) + "-" + two_digits(at.month) + "-" + two_digits(at.day) + " " +
           two_digits(at.hour) + ":" + two_digits(at.minute) + ":" + two_digits(at.second) + " ";
}

LogFile::LogFile(std::optional<std::filesystem::path> path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

bool LogFile::open() {
    if (out_.is_open()) {
        return true;
    }
    out_.clear();
    out_.open(*path_, std::ios::binary | std::ios::app);
    if (!out_.is_open()) {
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path_, ec);
    size_ = ec ? 0 : size;
    return true;
}

bool LogFile::turn_over() {
    out_.close();
    // The oldest is replaced by the next older one; a missing one is no matter.
    for (int n = kept_logs; n > 1; --n) {
        std::error_code ec;
        if (std::filesystem::exists(numbered(*path_, n - 1), ec)) {
            (void)os::replace_file(numbered(*path_, n - 1), numbered(*path_, n));
        }
    }
    if (os::replace_file(*path_, numbered(*path_, 1))) {
        return false;
    }
    return open();
}

std::optional<std::string> LogFile::failure(std::string_view what) {
    out_.close();
    if (warned_) {
        return std::nullopt;
    }
    warned_ = true;
    return "Could not " + std::string(what) + " the log file " + os::path_to_utf8(*path_) + " (" +
           std::strerror(errno) + "); the server goes on without it.";
}

std::optional<std::string> LogFile::write(std::string_view line, const os::LocalTime& at) {
    if (!path_) {
        return std::nullopt;
    }
    errno = 0;
    if (!open()) {
        return failure("open");
    }
    const std::string text = log_stamp(at) + std::string(line) + "\n";
    if (size_ > 0 && size_ + text.size() > max_bytes_ && !turn_over()) {
        return failure("turn over");
    }
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    if (!out_) {
        return failure("write");
    }
    size_ += text.size();
    return std::nullopt;
}

}  // namespace halvard
