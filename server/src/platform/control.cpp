// The portable half of the control endpoint: how both ends name it after the settings file.
#include "platform/control.hpp"

#include <system_error>
#include <utility>

namespace halvard::control {

namespace {

constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\halvard-server-";
// What the system allows for the whole name of a pipe.
constexpr std::size_t max_pipe_name = 256;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string name_hash(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (std::size_t i = 16; i-- > 0; hash >>= 4) {
        out[i] = digits[hash & 0xF];
    }
    return out;
}

std::optional<std::string> Connection::read_line(std::size_t limit, Millis wait) {
    const auto deadline = Deadline::clock::now() + wait;
    char buf[512];
    while (true) {
        const auto lf = pending_.find('\n');
        if ((lf == std::string::npos ? pending_.size() : lf) >= limit) {
            return std::nullopt;
        }
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return line;
        }
        const auto got = read_some(buf, deadline);
        if (!got) {
            return std::nullopt;
        }
        if (*got == 0) {
            // The other end closed: what it sent before still counts.
            return pending_.empty() ? std::nullopt : std::optional(std::exchange(pending_, {}));
        }
        pending_.append(buf, *got);
    }
}

std::filesystem::path settings_identity(const std::filesystem::path& settings_path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(settings_path, ec);
    if (ec) {
        absolute = settings_path;
    }
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

std::vector<SocketPlace> socket_places(const std::string& settings_utf8, std::size_t max_path,
                                       const std::string& temp) {
    std::vector<SocketPlace> places;
    std::string beside = settings_utf8 + ".ctl";
    if (beside.size() <= max_path) {
        places.push_back(SocketPlace{std::move(beside), {}});
    }
    std::string folder = temp + "/halvard-server-" + name_hash(settings_utf8);
    places.push_back(SocketPlace{folder + "/ctl", folder});
    return places;
}

std::string pipe_name(const std::string& settings_utf8) {
    // Windows paths ignore case, so each spelling of one file names the same pipe.
    std::string name(pipe_prefix);
    for (const char c : settings_utf8) {
        name += c == '\\' ? '/' : ascii_lower(c);
    }
    if (name.size() <= max_pipe_name) {
        return name;
    }
    return std::string(pipe_prefix) + name_hash(std::string_view(name).substr(pipe_prefix.size()));
}

}  // namespace halvard::control
