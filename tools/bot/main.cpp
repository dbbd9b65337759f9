// halvard-bot: plays simulated trainers against a server, or probes whether one answers.
#include <chrono>
#include <iostream>
#include <string>
#include <variant>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "sim_cli.hpp"
#include "sim_loop.hpp"
#include "sim_text.hpp"

namespace {

using namespace halvard;

int play(const sim::PlayOptions& options) {
    auto swarm = sim::Swarm::open(sim::swarm_plan(options));
    if (!swarm) {
        std::cerr << "Could not set up the players: " << swarm.error().message << "\n";
        return 1;
    }
    const auto print = [](const std::string& line) { std::cout << line << "\n"; };
    swarm->begin(std::chrono::steady_clock::now());
    const auto length =
        std::chrono::duration_cast<sim::Duration>(std::chrono::duration<double>(options.seconds));
    sim::run_for(
        *swarm, length, [&] { return swarm->all_ended(); }, print);
    sim::leave(*swarm, std::chrono::milliseconds(200), print);
    bool all_joined = true;
    for (const std::string& line : sim::summary(*swarm)) {
        print(line);
    }
    for (std::size_t i = 0; i < swarm->size(); ++i) {
        all_joined = all_joined && swarm->bot(i).stats().welcome.has_value();
    }
    std::cout.flush();
    return all_joined ? 0 : 1;
}

int probe(const sim::ProbeOptions& options) {
    const sim::ProbeResult r = sim::probe(options.target, options.tries);
    for (const std::string& line : r.lines) {
        std::cout << line << "\n";
    }
    std::cout.flush();
    return r.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    net::Init network;
    const sim::Command command = sim::parse_command_line(os::arguments(argc, argv));
    if (std::holds_alternative<sim::HelpRequest>(command)) {
        std::cout << sim::help_text();
        return 0;
    }
    if (const auto* bad = std::get_if<sim::UsageError>(&command)) {
        std::cerr << bad->message << "\n\n" << sim::help_text();
        return 2;
    }
    if (const auto* p = std::get_if<sim::PlayOptions>(&command)) {
        return play(*p);
    }
    return probe(std::get<sim::ProbeOptions>(command));
}
