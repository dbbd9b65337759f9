// How test trainers answer a Welcome when they have nothing else to say yet. The server serves
// a join only once a datagram with its session has come from the trainer's address; real
// trainers send their first State, and tests that want a player without one send this.
#pragma once

#include <cstdint>
#include <utility>

#include <halvard/proto/packet.hpp>

namespace halvard::testing {

// An update for no car (vehicle and handle 0), which the server ignores once it has found
// its sender.
inline Bytes welcome_answer(std::uint32_t session) {
    VehicleUpdate msg;
    msg.session = session;
    return Packet(std::move(msg)).encode();
}

}  // namespace halvard::testing
