// The program's usage text as the operator reads it (without the line end that follows it),
// written out here rather than taken from the program, so that the tests of the command line
// and of the program catch a change to it.
#pragma once

#include <string>

namespace halvard::test {

inline const std::string usage_lines =
    "halvard-server: dedicated co-op server for Halvard\n"
    "\n"
    "  halvard-server [--config FILE] [--port N] [--name NAME] [--tunnel | --no-tunnel]\n"
    "  halvard-server ctl [--config FILE] COMMAND [ARGUMENT...]\n"
    "\n"
    "Settings come from halvard-server.ini next to this program (written on the first run;\n"
    "falls back to an existing legacy config if missing), then from these options. Type `help` "
    "once it\n"
    "is running for the commands; ctl sends one of them to the server running with that settings\n"
    "file on this PC and prints its answer.";

}  // namespace halvard::test
