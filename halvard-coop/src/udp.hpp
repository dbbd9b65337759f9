// The one socket of the UDP transport: udp.cpp holds the entry points of coop.h and what does
// not depend on the system (the arguments, the address text, the pump); udp_posix.cpp and
// udp_win32.cpp each define `halvard_coop_udp` and the verbs below with their system's calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvard/coop.h"

namespace halvard::coop::udp {

// "host:port" or "[ipv6]:port" split into its host and port texts; false when it is neither.
bool split_address(const char* address, char* host, std::size_t host_capacity, char* port,
                   std::size_t port_capacity);

// Per system, called with the arguments checked: no null transport or buffer, and `data` null
// only for an empty datagram.

// A transport connected to the first address of `host` and `port` that takes one:
// HALVARD_COOP_ERR_NOT_OURS when none does, HALVARD_COOP_ERR_CAPACITY without memory.
halvard_coop_result open_transport(const char* host, const char* port, halvard_coop_udp** udp);
bool send_datagram(halvard_coop_udp& udp, const std::uint8_t* data, std::size_t size);
// One datagram's size once one came within `wait_ms`; 0 when none came or on an error.
std::size_t receive_datagram(halvard_coop_udp& udp, std::uint8_t* buffer, std::size_t capacity,
                             std::uint32_t wait_ms);
void close_transport(halvard_coop_udp* udp);

}  // namespace halvard::coop::udp
