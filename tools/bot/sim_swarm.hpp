// Many simulated trainers in one process, each with its own link and session. The swarm
// routes what the links receive to the bots and what the bots want sent to the links, staggers
// the joins, tells passengers which driver's car to sit in, and times how long a State takes
// to come back to another player as a PlayerUpdate (the relay latency).
//
// Like a Bot, a Swarm is given the time; `wait` blocks only on its channel. The loop that
// reads the clock is in sim_loop.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "sim_bot.hpp"
#include "sim_link.hpp"
#include "sync/channel.hpp"

namespace halvard::sim {

// One simulated player: what it does and how it reaches the server.
struct Member {
    BotPlan plan;
    Target target;
    // The member whose car this one rides in (when plan.ride is set).
    std::optional<std::size_t> ride_with;
};

struct SwarmPlan {
    std::vector<Member> members;
    // Between two joins: the server answers 5 Hellos a second per IP address, and loopback
    // players (and bridge players) share one.
    Duration join_spacing = milliseconds(250);
    // One line per received message.
    bool verbose = false;
};

class Swarm {
public:
    // Opens every member's link (a WebSocket member's upgrade happens here).
    static net::Result<Swarm> open(SwarmPlan plan);

    Swarm(Swarm&&) noexcept = default;
    Swarm& operator=(Swarm&&) noexcept = default;
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;
    ~Swarm();

    // Schedules the joins from `now` on.
    void begin(Instant now);
    // Blocks until something has arrived or `wait` has passed.
    void wait(Duration wait);
    // Handles everything that has arrived, then sends what is due.
    void step(Instant now);
    // Every playing bot says Leave.
    void leave_all(Instant now);

    // Lines to print (verbose traces, lost links), oldest first.
    std::vector<std::string> take_lines();

    std::size_t size() const { return bots_.size(); }
    const Bot& bot(std::size_t i) const { return bots_[i]; }
    const Member& member(std::size_t i) const { return plan_.members[i]; }
    bool via_bridge(std::size_t i) const { return links_[i].is_websocket(); }
    // Where the server sees this member's datagrams come from (UDP members).
    std::optional<SockAddr> local_addr(std::size_t i) const { return links_[i].local(); }
    // From a State leaving one bot to the PlayerUpdate with its sequence number reaching another.
    const Intervals& relay_latency() const { return relay_; }

    bool all_playing() const;
    bool all_ended() const;
    // The earliest instant any bot has something to send, or a join is due.
    std::optional<Instant> next_due() const;

private:
    Swarm() = default;
    void handle(Inbound item, Instant now);
    void send(std::size_t i, const Bytes& datagram);
    void note_relay(const PlayerUpdate& u, Instant now);

    SwarmPlan plan_;
    std::vector<Bot> bots_;
    std::vector<Link> links_;
    std::vector<std::optional<Instant>> join_at_;
    Receiver<Inbound> inbound_;
    std::optional<Inbound> pending_;
    Intervals relay_;
    std::vector<std::string> lines_;
};

}  // namespace halvard::sim
