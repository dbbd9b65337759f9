// The console reader and the close prompt.
#include "host/console.hpp"

#include <iostream>

#include <halvard/proto/utf8.hpp>

#include "platform/terminal.hpp"

namespace halvard {

std::optional<std::string> console_line(std::string raw) {
    if (!raw.empty() && raw.back() == '\n') {
        raw.pop_back();
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
    }
    if (!utf8::valid(raw)) {
        return std::nullopt;
    }
    return raw;
}

void read_console(Sender<std::string> console, std::shared_ptr<ConsoleInput> input) {
    terminal::LineReader reader;
    std::string raw;
    while (reader.next(raw) == terminal::ReadStatus::Line) {
        if (console) {
            auto line = console_line(std::move(raw));
            // Dropping the sender tells the loop that the console is gone.
            if (!line || !console.send(std::move(*line))) {
                console.reset();
            }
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
