// The portable half of the OS helpers: the executable's directory, path text in UTF-8 and the
// Windows command-line rules.
#include "platform/os.hpp"

namespace halvard::os {

std::optional<std::filesystem::path> executable_dir() {
    auto p = executable_path();
    if (!p || !p->has_parent_path()) {
        return std::nullopt;
    }
    return p->parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::vector<std::u16string> out;
    std::size_t i = 0, n = line.size();

    // The program name knows no escapes: quotes only switch blanks on and off.
    std::u16string name;
    bool in_quotes = false;
    for (; i < n && (in_quotes || !blank(line[i])); ++i) {
        if (line[i] == u'"') {
            in_quotes = !in_quotes;
        } else {
            name += line[i];
        }
    }
    out.push_back(std::move(name));

    while (true) {
        while (i < n && blank(line[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::u16string arg;
        bool quoted = false;
        while (i < n) {
            char16_t c = line[i];
            if (!quoted && blank(c)) {
                break;
            }
            if (c == u'\\') {
                std::size_t k = 0;
                while (i < n && line[i] == u'\\') {
                    ++k;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    // 2n backslashes and a quote: n backslashes, and the quote opens or
                    // closes; 2n+1: n backslashes and a literal quote.
                    arg.append(k / 2, u'\\');
                    if (k % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(k, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace halvard::os
