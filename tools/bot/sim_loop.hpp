// The loops that read the clock: running a swarm for a while, and running a probe. Everything
// they drive takes the time from here.
#pragma once

#include <functional>
#include <string>

#include "sim_link.hpp"
#include "sim_probe.hpp"
#include "sim_swarm.hpp"

namespace halvard::sim {

using Print = std::function<void(const std::string&)>;

// Steps the swarm until `length` has passed or `until` holds (checked after every step).
// Lines the swarm has to say go to `print`. Returns whether `until` was met.
bool run_for(Swarm& swarm, Duration length, const std::function<bool()>& until = {},
             const Print& print = {});

// Every playing bot says Leave, then the swarm keeps listening for `linger` so that the last
// answers are counted.
void leave(Swarm& swarm, Duration linger = milliseconds(200), const Print& print = {});

// Joins once through the target, then leaves.
ProbeResult probe(const Target& target, int tries = 5, Duration every = seconds(1));

}  // namespace halvard::sim
