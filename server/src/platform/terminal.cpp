// The portable half of the console: cutting what standard input gave into lines.
#include "platform/terminal.hpp"

namespace halvard::terminal {

std::optional<ReadStatus> LineReader::take_buffered(std::string& line) {
    const auto lf = buffered_.find('\n');
    if (lf != std::string::npos) {
        line.assign(buffered_, 0, lf + 1);
        buffered_.erase(0, lf + 1);
        return ReadStatus::Line;
    }
    if (!at_end_) {
        return std::nullopt;
    }
    if (buffered_.empty()) {
        return ReadStatus::End;
    }
    line.swap(buffered_);
    buffered_.clear();
    return ReadStatus::Line;
}

}  // namespace halvard::terminal
