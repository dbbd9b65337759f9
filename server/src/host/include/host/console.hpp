// The operator's side of standard input: the console reader thread, which turns typed lines
// into console-channel items, and the close prompt. Both share one reader of standard input,
// so that a single Enter after the prompt is enough even while the reader is waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sync/channel.hpp"

namespace halvard {

// What the reader thread tells the close prompt: every line it read, and when input ended.
struct ConsoleInput {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t lines = 0;
    bool ended = false;  // end of input or a read error
};

// A raw line as the console channel carries it: without one trailing line feed and a carriage
// return just before it; none when the line is not valid UTF-8.
std::optional<std::string> console_line(std::string raw);

// The console reader thread's body. Lines go to `console` until the input ends, fails, or a
// line is not valid UTF-8 (after that, or once the loop has gone, lines are still counted for
// the close prompt but no longer sent).
void read_console(Sender<std::string> console, std::shared_ptr<ConsoleInput> input);

// Writes the close prompt to standard error and waits for the next line on standard input, or
// its end.
void hold_window_open(ConsoleInput& input);

}  // namespace halvard
