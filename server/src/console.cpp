// The console reader and the close prompt.
#include "console.hpp"

#include <iostream>

#include "platform/terminal.hpp"

namespace halvard {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> console_line(std::string raw) {
    if (!raw.empty() && raw.back() == '\n') {
        raw.pop_back();
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
    }
    if (!valid_utf8(raw))
        return std::nullopt;
    return raw;
}

void read_console(Sender<std::string> console, std::shared_ptr<ConsoleInput> input) {
    terminal::LineReader reader;
    std::string raw;
    while (reader.next(raw) == terminal::ReadStatus::line) {
        if (console) {
            auto line = console_line(std::move(raw));
            // Dropping the sender tells the loop that the console is gone.
            if (!line || !console.send(std::move(*line)))
                console.reset();
        }
        {
            std::lock_guard lock(input->mutex);
            ++input->lines;
        }
        input->changed.notify_all();
    }
    console.reset();
    {
        std::lock_guard lock(input->mutex);
        input->ended = true;
    }
    input->changed.notify_all();
}

void hold_window_open(ConsoleInput& input) {
    std::unique_lock lock(input.mutex);
    const auto before = input.lines;
    std::cerr << "\nPress Enter to close.\n" << std::flush;
    // Waiting for the operator is the point here: there is nothing to time out to.
    input.changed.wait(lock, [&] { return input.lines != before || input.ended; });
}

}  // namespace halvard
