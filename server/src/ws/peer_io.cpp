// Moving a bridge connection's bytes without waiting: reading frames in, writing the backlog out.
#include "peer_io.hpp"

namespace halvard::ws {

std::optional<std::size_t> read_some(const net::Socket& conn, std::vector<std::uint8_t>& buf,
                                     std::size_t most) {
    const std::size_t have = buf.size();
    buf.resize(have + most);
    auto got = net::tcp_recv(conn, std::span(buf).subspan(have));
    buf.resize(have + (got ? *got : 0));
    if (!got) {
        const bool again = got.error().interrupted || got.error().timed_out;
        return again ? std::optional<std::size_t>(0) : std::nullopt;
    }
    if (*got == 0) {
        return std::nullopt;  // eof
    }
    return *got;
}

// One read of what waits, and what it brought.
FrameReader::Fill FrameReader::fill(const net::Socket& conn, Instant now) {
    const auto got = read_some(conn, buf_, read_chunk);
    if (!got) {
        return Fill::Ended;
    }
    if (*got == 0) {
        return Fill::Empty;
    }
    last_bytes_ = now;
    return *got < read_chunk ? Fill::Short : Fill::Bytes;
}

bool Outbound::push_frame(std::uint8_t head, std::span<const std::uint8_t> payload, Instant now) {
    if (backlog() + frame_size(payload.size()) > max_backlog) {
        return false;
    }
    const bool was_empty = empty();
    drop_sent();
    if (!append_frame(buf_, head, payload)) {
        return false;
    }
    if (was_empty) {
        progress_ = now;  // the backlog begins
    }
    return true;
}

void Outbound::push_bytes(std::span<const std::uint8_t> bytes, Instant now) {
    if (empty()) {
        progress_ = now;
    }
    drop_sent();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// What went out leaves the buffer once it is as much as what is left: the buffer then holds at
// most twice the backlog, and each byte is moved once on average.
void Outbound::drop_sent() {
    if (sent_ > 0 && sent_ >= backlog()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
    }
}

Outbound::Flush Outbound::flush(const net::Socket& conn, Instant now) {
    // Each turn sends something or ends, and the backlog is bounded, so this ends.
    while (!empty()) {
        auto sent = net::tcp_send_some(conn, std::span(buf_).subspan(sent_));
        if (!sent) {
            return sent.error().interrupted ? Flush::Left : Flush::Failed;
        }
        if (*sent == 0) {
            return Flush::Left;
        }
        sent_ += *sent;
        last_sent_ = now;
        progress_ = now;
    }
    buf_.clear();
    sent_ = 0;
    return Flush::Done;
}

}  // namespace halvard::ws
