// The operator's "can my friends reach me?" check: join once, report the Welcome and the
// round trip, leave. The Probe is the protocol side of it, given the time and the datagrams;
// the loop that runs it over a link is in sim_loop.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "sim_bot.hpp"

namespace halvard::sim {

struct ProbeResult {
    int exit_code = 1;  // 0 when a Welcome came
    std::vector<std::string> lines;
    std::optional<Welcome> welcome;
    std::optional<Duration> round_trip;
};

class Probe {
public:
    // `where` names the server in the sentences ("127.0.0.1:7788").
    Probe(std::string where, std::uint32_t token, int tries = 5, Duration every = seconds(1));

    // The Hello when one is due.
    std::optional<Bytes> poll(Instant now);
    // The Leave to send after a Welcome; nothing otherwise.
    std::optional<Bytes> on_datagram(ByteView datagram, Instant now);
    // An answer came, or every try has gone unanswered.
    bool done(Instant now) const;
    // A Welcome, a Bye or another version's answer came.
    bool answered() const { return welcome_ || bye_ || version_; }
    std::optional<Instant> next_due() const;
    ProbeResult result() const;

private:
    std::string where_;
    std::uint32_t token_;
    int tries_;
    Duration every_;
    int sent_ = 0;
    std::optional<Instant> next_;
    std::optional<Instant> last_sent_;
    std::optional<Instant> first_sent_;
    std::optional<Welcome> welcome_;
    std::optional<Duration> round_trip_;
    std::optional<ByeReason> bye_;
    std::optional<std::uint8_t> version_;
};

}  // namespace halvard::sim
