// The file names of our own program and of the tunnel program, as the operator sees them on
// this platform. Operator texts and the search for the tunnel program take them from here, so
// the choice is made in one place.
#pragma once

#include <string_view>

namespace halvard {

#ifdef _WIN32
inline constexpr std::string_view server_program_name = "halvard-server.exe";
inline constexpr std::string_view cloudflared_program_name = "cloudflared.exe";
#else
inline constexpr std::string_view server_program_name = "halvard-server";
inline constexpr std::string_view cloudflared_program_name = "cloudflared";
#endif

}  // namespace halvard
