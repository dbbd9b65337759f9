// What the traffic step's two files share: when a pass falls due, a receiver's byte bucket,
// and putting a receiver's datagrams into the batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard::traffic_sending {

// A receiver's bucket holds at least this many bytes, so that a slow rate still lets a whole
// set of an owner's traffic through.
constexpr double min_bucket_bytes = 16000.0;

inline bool is_due(const std::optional<Instant>& last, Instant now,
                   std::chrono::nanoseconds interval) {
    return !last || elapsed(*last, now) >= interval;
}

inline std::size_t total_size(const std::vector<Bytes>& datagrams) {
    std::size_t n = 0;
    for (const Bytes& d : datagrams) {
        n += d.size();
    }
    return n;
}

inline void queue(Batch& out, const SockAddr& to, std::vector<Bytes>& datagrams) {
    for (Bytes& d : datagrams) {
        out.emplace_back(to, std::move(d));
    }
}

// A receiver's byte bucket: refills at the rate up to its size; a pass goes out only whole,
// and only when the bucket still holds `reserve` bytes after it.
struct Bucket {
    double rate = 0;  // bytes a second
    double size = 0;

    explicit Bucket(const TrafficLimits& limits)
        : rate(static_cast<double>(limits.kbps) * static_cast<double>(traffic::bytes_per_kb)),
          size(std::max(rate, min_bucket_bytes)) {}

    bool spend(PlayerTraffic& receiver, double reserve, std::size_t bytes, Instant now) const {
        if (!receiver.refill_at) {
            receiver.tokens = size;
        } else {
            const double secs =
                std::chrono::duration<double>(elapsed(*receiver.refill_at, now)).count();
            receiver.tokens = std::min(receiver.tokens + secs * rate, size);
        }
        receiver.refill_at = now;
        const auto need = static_cast<double>(bytes);
        if (receiver.tokens < reserve + need) {
            return false;
        }
        receiver.tokens -= need;
        receiver.bytes_sent += bytes;
        return true;
    }
};

// Every owner's followers get the owner's ordinary traffic: whole lists, sets and updates, each
// within the follower's bucket.
void send_ordinary(Server& server, Batch& out, const TrafficLimits& limits, Instant now);

}  // namespace halvard::traffic_sending
