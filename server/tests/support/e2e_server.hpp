// The real halvard-server for end-to-end tests: started in a folder of its own with its own
// settings file, its standard output and error collected line by line by two reader threads
// (so that it never blocks on a full pipe while the test is busy), and its standard input
// there for console commands. Ending the object ends the program if it still runs.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.hpp"

namespace halvard::test {

// The program in `folder` with halvard-server.ini written there from `settings`.
class ServerProcess : public Program<LineLog> {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    ServerProcess(const std::filesystem::path& folder, const std::string& settings,
                  std::vector<std::string> args = {}, Env env = {})
        : Program(server_command(folder, settings, std::move(args), std::move(env))) {}
};

}  // namespace halvard::test
