// The operating system's services other than sockets and child processes: the running
// executable's path, the environment, thread names and the console. Implemented in
// os_posix.cpp and os_win32.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace halvard::os
