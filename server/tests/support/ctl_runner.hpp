// `halvard-server ctl` run the way an operator runs it beside a server: its exit code and the
// lines it printed on each stream, optionally as another user (Linux, through setpriv).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace halvard::test {

struct CtlRun {
    std::optional<std::uint32_t> code;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

#ifdef HALVARD_SERVER_EXE
// `ctl --config SETTINGS WORDS...`; with `setpriv` (its path) as the user and group id `as`.
inline CtlRun run_ctl(const std::filesystem::path& settings, const std::vector<std::string>& words,
                      const std::optional<std::filesystem::path>& setpriv = std::nullopt,
                      std::uint32_t as = 0) {
    process::Command cmd;
    cmd.program = server_exe();
    cmd.args = {"ctl", "--config", native_path(settings)};
    if (setpriv) {
        cmd.args.insert(cmd.args.begin(),
                        {"--reuid=" + std::to_string(as), "--regid=" + std::to_string(as),
                         "--clear-groups", os::path_to_utf8(cmd.program)});
        cmd.program = *setpriv;
    }
    cmd.args.insert(cmd.args.end(), words.begin(), words.end());
    Program<Lines> program(cmd);
    CtlRun run;
    if (!program.started()) {
        return run;
    }
    run.out = program.out().rest_lines(std::chrono::seconds(30));
    run.err = program.err().rest_lines(std::chrono::seconds(5));
    run.code = program.exit_code(std::chrono::seconds(10));
    return run;
}
#endif

}  // namespace halvard::test
