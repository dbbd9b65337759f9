// The console the server runs in: its set-up, the lines typed on standard input, and the
// system's requests to end the program (Ctrl+C, a hang-up, termination, the console window
// being closed). Implemented in terminal_posix.cpp and terminal_win32.cpp, with the cutting of
// input into lines in terminal.cpp.
#pragma once

#include <optional>
#include <string>

#include "sync/stop_flag.hpp"

namespace halvard::terminal {

// Prepares the console for the server's lifetime and puts it back afterwards. On Windows:
// UTF-8 output, and QuickEdit off (a stray click would otherwise freeze every line of
// output until a key is pressed). On POSIX: a reader that has gone away from standard output
// gives write errors rather than ending the process.
class Setup {
public:
    Setup();
    ~Setup();
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

private:
    // What Windows had before; the POSIX set-up keeps its state elsewhere and leaves these be.
    [[maybe_unused]] unsigned long old_input_mode_ = 0;
    [[maybe_unused]] unsigned old_output_cp_ = 0;
    [[maybe_unused]] bool restore_mode_ = false;
    [[maybe_unused]] bool restore_cp_ = false;
};

enum class ReadStatus { Line, End, Failed };

// Standard input as lines. Only one reader may exist at a time.
class LineReader {
public:
    // One line, up to and including its line feed when there is one (the last line of the
    // input may lack it), as UTF-8 bytes.
    ReadStatus next(std::string& line);

private:
    // The next line of what has been read already: a whole one, or once the input has ended
    // the unfinished rest (ReadStatus::End when nothing is left); none while more must be read.
    std::optional<ReadStatus> take_buffered(std::string& line);

    std::string buffered_;
    bool at_end_ = false;
};

// While it exists, the first request to end the program raises `stop` (the same flag the
// console's stop command raises, so the shutdown is the same orderly one) and a second request
// ends the process at once with exit code 1. Destroying it gives the requests their usual
// effect back. One exists at a time.
class StopRequests {
public:
    explicit StopRequests(StopFlag stop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

private:
    StopFlag stop_;
};

}  // namespace halvard::terminal
