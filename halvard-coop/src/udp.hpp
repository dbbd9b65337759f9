// The one socket of the UDP transport: the same verbs on each system, one file per system
// (udp_posix.cpp, udp_win32.cpp); udp.cpp holds what does not depend on the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvard/coop.h"

namespace halvard::coop::udp {

// "host:port" or "[ipv6]:port" split into its host and port texts; false when it is neither.
bool split_address(const char* address, char* host, std::size_t host_capacity, char* port,
                   std::size_t port_capacity);

}  // namespace halvard::coop::udp
