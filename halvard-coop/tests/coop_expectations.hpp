// What the C decoder must answer for a datagram, derived from the protocol library's own
// decoding of it: the same classification, except that a valid datagram whose names or
// extension blocks outgrow the fixed C structs is refused with HALVARD_COOP_ERR_CAPACITY.
// Shared by the codec tests and the fuzz target.
#pragma once

#include <algorithm>
#include <string>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"

namespace halvard::coop_test {

inline bool name_fits(const std::string& n) {
    return n.size() < HALVARD_COOP_NAME_CAPACITY;
}

inline bool ext_fits(const Bytes& e) {
    return e.size() <= HALVARD_COOP_MAX_EXT;
}

// Every count fits its array, because a datagram cannot carry more records than the arrays
// hold; names and extension blocks are what can outgrow a struct.
inline bool fits_structs(const Packet& p) {
    if (const auto* h = p.get<Hello>()) {
        return name_fits(h->name);
    }
    if (const auto* w = p.get<Welcome>()) {
        return name_fits(w->server_name);
    }
    if (const auto* s = p.get<State>()) {
        return ext_fits(s->ext);
    }
    if (const auto* v = p.get<VehicleUpdate>()) {
        return ext_fits(v->ext);
    }
    if (const auto* u = p.get<PlayerUpdate>()) {
        return ext_fits(u->ext);
    }
    if (const auto* s = p.get<Snapshot>()) {
        return std::all_of(
                   s->players.begin(), s->players.end(),
                   [](const PlayerEntry& e) { return name_fits(e.name) && ext_fits(e.ext); }) &&
               std::all_of(s->vehicles.begin(), s->vehicles.end(),
                           [](const VehicleEntry& e) { return ext_fits(e.ext); });
    }
    return true;
}

inline halvard_coop_result expected_result(const DecodeResult& decoded) {
    if (decoded) {
        return fits_structs(decoded.packet()) ? HALVARD_COOP_OK : HALVARD_COOP_ERR_CAPACITY;
    }
    switch (decoded.error().kind) {
        case DecodeError::Kind::NotOurs:
            return HALVARD_COOP_ERR_NOT_OURS;
        case DecodeError::Kind::Version:
            return HALVARD_COOP_ERR_VERSION;
        case DecodeError::Kind::Malformed:
            break;
    }
    return HALVARD_COOP_ERR_MALFORMED;
}

}  // namespace halvard::coop_test
