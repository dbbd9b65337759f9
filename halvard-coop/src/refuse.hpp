// What the encoders refuse: every value that the server's decoder or its handlers would drop
// without a word, so that a trainer learns of it from the encoder's result instead of from a
// Bye 6 ten seconds later. The list in coop.h ("What the encoders refuse") is this file's.
//
// Each `sendable` takes the protocol type the C struct was converted to; a kind without rules
// of its own takes the generic one.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "halvard/proto/packet.hpp"
#include "halvard/proto/traffic.hpp"

namespace halvard::coop {

// Seats 0 (the driver's) to 15; the server clears a claim of any other seat.
inline constexpr std::uint8_t max_seat = 15;

template <class Body>
bool sendable(const Body&) {
    return true;
}

inline bool sendable(const PlayerState& s) {
    return s.is_valid() && !(s.in_vehicle() && s.seat > max_seat);
}

inline bool sendable(const VehicleState& s) {
    return s.is_valid();
}

// The rotation must still be one once the reader has taken it from its 16-bit components.
inline bool sendable(const TrafficCar& c) {
    return is_position(c.pos) &&
           traffic::rotation_from_wire(traffic::rotation_on_wire(c.rot)).has_value();
}

inline bool sendable(const TrafficPed& p) {
    return is_position(p.pos);
}

inline bool sendable(const LifeEvent& e) {
    return e.is_valid();
}

template <class Item>
bool all_sendable(const std::vector<Item>& items) {
    for (const Item& item : items) {
        if (!sendable(item)) {
            return false;
        }
    }
    return true;
}

// Lists that one datagram carries whole: the encoder would otherwise leave records out. Mode
// Whole carries at most 16 cars and 12 pedestrians; the other modes what the split rule puts
// into a single part.
template <class Msg>
bool lists_sendable(const Msg& m, std::size_t head) {
    if (!all_sendable(m.cars) || (m.peds && !all_sendable(*m.peds))) {
        return false;
    }
    if (m.mode == TrafficMode::Part && m.part >= m.parts) {
        return false;
    }
    if (m.mode == TrafficMode::Whole &&
        (m.cars.size() > traffic::whole_cars || (m.peds && m.peds->size() > traffic::whole_peds))) {
        return false;
    }
    return traffic::split_set(m.cars, m.peds, head).size() == 1;
}

inline bool sendable(const Hello& h) {
    return h.token != 0;
}
inline bool sendable(const State& s) {
    return s.session != 0 && sendable(s.state);
}
inline bool sendable(const Leave& l) {
    return l.session != 0;
}
inline bool sendable(const VehicleUpdate& v) {
    return v.session != 0 && !(v.vehicle == 0 && v.handle == 0) && sendable(v.state);
}
inline bool sendable(const PlayerUpdate& u) {
    return sendable(u.state);
}
inline bool sendable(const LifeEvents& l) {
    return all_sendable(l.events);
}
inline bool sendable(const TrafficHits& h) {
    return h.hits.size() <= TrafficHits::max_hits;
}
inline bool sendable(const TrafficRole& r) {
    return r.taken.size() <= TrafficRole::max_taken;
}

inline bool sendable(const Snapshot& s) {
    if (s.parts == 0 || s.part >= s.parts) {
        return false;
    }
    for (const PlayerEntry& e : s.players) {
        if (!sendable(e.state)) {
            return false;
        }
    }
    for (const VehicleEntry& e : s.vehicles) {
        if (!sendable(e.state)) {
            return false;
        }
    }
    return true;
}

inline bool sendable(const TrafficReport& r) {
    return r.session != 0 && lists_sendable(r, traffic::report_head);
}
// The server takes dispatch units only as the parts of a set.
inline bool sendable(const DispatchReport& r) {
    return r.report.mode == TrafficMode::Part && sendable(r.report);
}
inline bool sendable(const TrafficSet& s) {
    return lists_sendable(s.msg, traffic::set_head);
}
inline bool sendable(const DispatchSet& s) {
    return lists_sendable(s.msg, traffic::set_head);
}

}  // namespace halvard::coop
