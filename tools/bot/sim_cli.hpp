// halvard-bot's command line: what the operator or developer asks for, read into values, and
// the swarm plan that a play command stands for.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim_link.hpp"
#include "sim_swarm.hpp"

namespace halvard::sim {

inline constexpr unsigned max_bots = 64;

struct PlayOptions {
    Target target;
    std::optional<Target> bridge;
    unsigned players = 4;
    unsigned bridge_players = 0;  // the last ones join through `bridge`
    double seconds = 10;
    std::optional<unsigned> rate;
    std::string name = "bot";
    unsigned drivers = 1;
    unsigned passengers = 1;
    unsigned take_overs = 1;
    unsigned traffic_cars = 12;
    unsigned traffic_peds = 8;
    bool traffic = true;
    bool events = true;
    float spread = 20;
    float speed = 8;
    bool verbose = false;
    friend bool operator==(const PlayOptions&, const PlayOptions&) = default;
};

struct ProbeOptions {
    Target target;
    int tries = 5;
    friend bool operator==(const ProbeOptions&, const ProbeOptions&) = default;
};

struct HelpRequest {
    friend bool operator==(const HelpRequest&, const HelpRequest&) = default;
};

// A command line that cannot be run; the message says why.
struct UsageError {
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

using Command = std::variant<HelpRequest, PlayOptions, ProbeOptions, UsageError>;

// The arguments after the program's name.
Command parse_command_line(const std::vector<std::string>& args);

std::string help_text();

// The players a play command stands for, in join order.
SwarmPlan swarm_plan(const PlayOptions& options);

}  // namespace halvard::sim
