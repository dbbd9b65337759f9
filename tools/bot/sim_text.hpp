// What the simulator says: one line per received message for --verbose, and the summary at
// the end of a run.
#pragma once

#include <string>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "sim_bot.hpp"
#include "sim_swarm.hpp"

namespace halvard::sim {

// One received message on one line.
std::string describe(const Packet& packet);

// Milliseconds with two decimals: "0.42".
std::string millis(Duration d);

// The value below which a share `q` (0 to 1) of the samples lie; zero without samples.
Duration percentile(const Intervals& gaps, double q);

// One line about one simulated player.
std::string summary_line(const Bot& bot, bool via_bridge);

// A line per player, then the relay latency.
std::vector<std::string> summary(const Swarm& swarm);

}  // namespace halvard::sim
