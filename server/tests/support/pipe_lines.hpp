// Reading what a child process prints, line by line, without waiting on a pipe for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/process.hpp"

namespace halvard::test {

// What comes through the pipe up to and with the first line end, in short waits (ten seconds
// at most); less when the pipe ends or the time runs out first.
inline std::string first_line_from(process::ReadPipe& out) {
    constexpr int max_waits = 100;
    std::string printed;
    std::uint8_t buf[4096];
    for (int i = 0; i < max_waits && printed.find('\n') == std::string::npos; ++i) {
        auto r = out.read_for(buf, std::chrono::milliseconds(100));
        if (r && *r == 0) {
            break;
        }
        if (r) {
            printed.append(reinterpret_cast<const char*>(buf), *r);
        }
    }
    return printed;
}

}  // namespace halvard::test
