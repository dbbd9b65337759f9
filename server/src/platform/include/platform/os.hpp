// The operating system's services other than sockets and child processes: the running
// executable's path, the environment, thread names and the console. Implemented in
// os_posix.cpp and os_win32.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::os {

// Full path of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_path();
// Its directory.
std::optional<std::filesystem::path> executable_dir();
// An environment variable's value; none when unset.
std::optional<std::string> env_var(const std::string& name);
// The separator of directories in PATH: ';' on Windows, ':' elsewhere.
char path_list_separator();
// Names the calling thread, where the platform allows (at most 15 characters on Linux).
void set_thread_name(std::string_view name);
// The program's arguments after its name, as UTF-8. On Windows they come from the wide command
// line, because `argv` there is in the ANSI code page and loses what it cannot show.
std::vector<std::string> arguments(int argc, char** argv);
// A path from UTF-8 text and back, whatever the system's own path encoding is.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);
// Splits a Windows command line the way the C runtime does for `argv` (program name included).
// Portable, so that the rules can be checked anywhere.
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace halvard::os
