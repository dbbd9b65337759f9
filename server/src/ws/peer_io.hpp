// The bytes of one bridge connection, both ways, as the main loop moves them without ever
// waiting: the frames coming in, kept until each is whole, and the frames going out, kept until
// the connection has taken them. Only the hub (ws.cpp) uses these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/net.hpp"
#include "ws/ws.hpp"

namespace halvard::ws {

// Until the request head is in, within a frame, and while output waits for room, a connection
// may be silent this long.
inline constexpr std::chrono::seconds silence_limit{5};

// Appends to `buf` what one read of the non-blocking `conn` brings, at most `most` bytes: how
// many came (0: nothing is there yet, or a signal came first; the next wait tells again), or
// none when the connection has ended (its end of stream or a failed read).
std::optional<std::size_t> read_some(const net::Socket& conn, std::vector<std::uint8_t>& buf,
                                     std::size_t most);

// A connection's frames as the main loop reads them. It starts with the bytes that came behind
// the request head and keeps the first bytes of a frame until the rest has come.
class FrameReader {
public:
    FrameReader(std::vector<std::uint8_t> start, Instant now)
        : buf_(std::move(start)), last_bytes_(now) {}

    // Takes the whole frames already here, then reads what waits on the connection without
    // waiting and passes each whole frame to `on_frame` until it returns false. False when the
    // connection ends: at its end, a read error, a framing error or a false from `on_frame`.
    template <class OnFrame>
    bool read(const net::Socket& conn, Instant now, OnFrame on_frame);
    // The same for the bytes already here alone.
    template <class OnFrame>
    bool take_frames(OnFrame& on_frame);

    // A quiet peer between frames is normal. Inside a frame it may pause too (a lost segment
    // comes again after a while, a proxy may cut the stream anywhere), but not for as long as
    // a whole request head may take: then it is dropped at this instant.
    std::optional<Instant> deadline() const {
        if (buf_.empty()) {
            return std::nullopt;
        }
        return last_bytes_ + silence_limit;
    }

private:
    // Bytes and the read was filled, so more may wait; Short: bytes, and the connection had no
    // more for now.
    enum class Fill { Bytes, Short, Empty, Ended };
    Fill fill(const net::Socket& conn, Instant now);

    std::vector<std::uint8_t> buf_;
    Instant last_bytes_;
};

// How much the main loop takes from a connection in one read: a whole frame at the most; and
// how many reads it makes of one connection before it turns to the rest.
inline constexpr std::size_t read_chunk = 2048;
inline constexpr std::size_t reads_per_turn = 8;

template <class OnFrame>
bool FrameReader::read(const net::Socket& conn, Instant now, OnFrame on_frame) {
    if (!take_frames(on_frame)) {
        return false;
    }
    for (std::size_t reads = 0; reads < reads_per_turn; ++reads) {
        const Fill filled = fill(conn, now);
        if (filled == Fill::Empty || filled == Fill::Ended) {
            return filled == Fill::Empty;
        }
        if (!take_frames(on_frame)) {
            return false;
        }
        // A read that the connection could not fill emptied it: asking again would only hear
        // so, one system call per message for nothing.
        if (filled == Fill::Short) {
            return true;
        }
    }
    return true;
}

template <class OnFrame>
bool FrameReader::take_frames(OnFrame& on_frame) {
    std::size_t used = 0;
    bool open = true;
    while (open) {
        auto parsed = parse_frame(std::span(buf_).subspan(used));
        if (std::holds_alternative<NeedMore>(parsed)) {
            break;
        }
        auto* whole = std::get_if<Parsed>(&parsed);
        if (whole == nullptr) {
            return false;  // a framing error
        }
        used += whole->size;
        open = on_frame(std::move(whole->frame));
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
    return open;
}

// What waits to go out to one peer: whole frames, in order, and how much of the first has gone.
// It is the peer's only writer, so a frame is never cut by another.
class Outbound {
public:
    explicit Outbound(Instant now) : last_sent_(now), progress_(now) {}

    // Appends a binary or pong frame unless the backlog would then pass max_backlog; false when
    // it was dropped (or the payload has no frame).
    bool push_frame(std::uint8_t head, std::span<const std::uint8_t> payload, Instant now);
    // Appends bytes that always fit: the answer to the request, a ping, the close frame. Each is
    // a few bytes and comes once per peer or per quiet interval.
    void push_bytes(std::span<const std::uint8_t> bytes, Instant now);

    enum class Flush { Done, Left, Failed };
    // Writes what the connection takes now, until it takes no more (on Windows room is
    // reported again only after a send found none).
    Flush flush(const net::Socket& conn, Instant now);

    bool empty() const { return sent_ == buf_.size(); }
    std::size_t backlog() const { return buf_.size() - sent_; }
    // When the backlog must have moved by, or the peer is ended; none while nothing waits.
    std::optional<Instant> stall_deadline() const {
        return empty() ? std::nullopt : std::optional<Instant>(progress_ + silence_limit);
    }
    // The last instant the connection took bytes (or the peer's start).
    Instant last_sent() const { return last_sent_; }

private:
    void drop_sent();

    std::vector<std::uint8_t> buf_;
    std::size_t sent_ = 0;
    Instant last_sent_;
    // The last time the backlog moved, or the time it began.
    Instant progress_;
};

}  // namespace halvard::ws
