// The portable half of the OS helpers: the executable's directory, path text in UTF-8, the
// Windows command-line rules and the holding of a fine timer period.
#include "platform/os.hpp"

#include <utility>

namespace halvard::os {

// Converts paths to and from UTF-8, splits a command line by the Windows quoting rules, and looks
// after two held resources: a file handle that moves between AppendFile objects and a timer period
// that lasts as long as its FineTimer. A missing executable path or parent directory gives no
// directory.
std::optional<std::filesystem::path> executable_dir() {
    auto executable = executable_path();
    if (!executable || !executable->has_parent_path()) {
        return std::nullopt;
    }
    return executable->parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string marks the text as UTF-8; plain chars would be read in the system's narrow
    // encoding, which on Windows may be another code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    auto blank = [](char16_t unit) { return unit == u' ' || unit == u'\t'; };
    std::vector<std::u16string> out;
    std::size_t at = 0, length = line.size();

    // The program name knows no escapes: quotes only switch blanks on and off.
    std::u16string name;
    bool in_quotes = false;
    for (; at < length && (in_quotes || !blank(line[at])); ++at) {
        if (line[at] == u'"') {
            in_quotes = !in_quotes;
        } else {
            name += line[at];
        }
    }
    // Added even when empty, so the result has at least one element, also for an empty line.
    out.push_back(std::move(name));

    while (true) {
        while (at < length && blank(line[at])) {
            ++at;
        }
        if (at >= length) {
            break;
        }
        std::u16string arg;
        bool quoted = false;
        while (at < length) {
            char16_t unit = line[at];
            if (!quoted && blank(unit)) {
                break;
            }
            if (unit == u'\\') {
                std::size_t backslashes = 0;
                while (at < length && line[at] == u'\\') {
                    ++backslashes;
                    ++at;
                }
                if (at < length && line[at] == u'"') {
                    // 2n backslashes and a quote: n backslashes, and the quote opens or
                    // closes; 2n+1: n backslashes and a literal quote.
                    arg.append(backslashes / 2, u'\\');
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, the quote is left in place for the next pass, which treats it as
                    // opening or closing.
                    if (backslashes % 2 == 1) {
                        arg += u'"';
                        ++at;
                    }
                } else {
                    arg.append(backslashes, u'\\');
                }
                continue;
            }
            if (unit == u'"') {
                // Inside quotes a doubled quote stands for one and the quoting goes on: "a""b"
                // gives a"b.
                if (quoted && at + 1 < length && line[at + 1] == u'"') {
                    arg += u'"';
                    at += 2;
                    continue;
                }
                quoted = !quoted;
                ++at;
                continue;
            }
            arg += unit;
            ++at;
        }
        // Reached for a bare pair of quotes too, which yields an empty argument.
        out.push_back(std::move(arg));
    }
    return out;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid)), size_(other.size_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Moving an object onto itself would otherwise close its own file.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, invalid);
        size_ = other.size_;
    }
    return *this;
}

FineTimer::FineTimer(TimerPeriodCalls calls) : calls_(std::move(calls)) {
    // Only a begin that reported success is held, so the destructor ends the same period exactly
    // when there is one to end.
    held_ = calls_.begin && calls_.begin(period_ms);
}

FineTimer::~FineTimer() {
    if (held_ && calls_.end) {
        calls_.end(period_ms);
    }
}

}  // namespace halvard::os
