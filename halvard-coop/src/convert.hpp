// Between the C structs of coop.h and the protocol library's own types. Going to the protocol
// types, every count and length of a struct is checked against its capacity; coming back, a
// value that does not fit its fixed-capacity struct is reported instead of cut.
#pragma once

#include <cstddef>
#include <string>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"

namespace halvard::coop {

// Builds protocol values from C structs; `ok()` turns false at the first count, length or
// enumerator beyond what its struct or the wire allows.
class ToProto {
public:
    bool ok() const { return ok_; }

    std::string name(const halvard_coop_name& n);
    Bytes ext(const halvard_coop_ext& e);
    PlayerState player_state(const halvard_coop_player_state& s);
    VehicleState vehicle_state(const halvard_coop_vehicle_state& s);
    TrafficCar car(const halvard_coop_traffic_car& c);
    TrafficPed ped(const halvard_coop_traffic_ped& p);
    traffic::ListBody lists(const halvard_coop_traffic_lists& l);
    TrafficReport report(const halvard_coop_traffic_report& r);
    TrafficMsg msg(const halvard_coop_traffic_msg& m);
    PlayerEntry player_entry(const halvard_coop_player_entry& e);
    VehicleEntry vehicle_entry(const halvard_coop_vehicle_entry& e);

    Hello hello(const halvard_coop_hello& h);
    State state(const halvard_coop_state& s);
    VehicleUpdate vehicle_update(const halvard_coop_vehicle_update& v);
    Welcome welcome(const halvard_coop_welcome& w);
    Snapshot snapshot(const halvard_coop_snapshot_part& s);
    TrafficRole role(const halvard_coop_traffic_role& r);
    TrafficHits hits(const halvard_coop_traffic_hits& h);
    PlayerUpdate player_update(const halvard_coop_player_update& u);
    LifeEvents life_events(const halvard_coop_life_events& l);

    // `n` when it is at most `capacity`; otherwise 0, and the conversion has failed.
    std::size_t count(std::size_t n, std::size_t capacity);
    // The same for an enumerator of at most `max`.
    std::uint8_t enumerator(std::uint8_t value, std::uint8_t max);

private:
    bool ok_ = true;
};

// Fills C structs from protocol values; `result()` is HALVARD_COOP_ERR_CAPACITY once a value
// did not fit.
class FromProto {
public:
    halvard_coop_result result() const { return result_; }

    void name(const std::string& text, halvard_coop_name& out);
    void ext(const Bytes& bytes, halvard_coop_ext& out);
    static void player_state(const PlayerState& s, halvard_coop_player_state& out);
    static void vehicle_state(const VehicleState& s, halvard_coop_vehicle_state& out);
    static void car(const TrafficCar& c, halvard_coop_traffic_car& out);
    static void ped(const TrafficPed& p, halvard_coop_traffic_ped& out);
    void lists(TrafficMode mode, std::uint8_t part, std::uint8_t parts,
               const std::vector<TrafficCar>& cars,
               const std::optional<std::vector<TrafficPed>>& peds, halvard_coop_traffic_lists& out);
    void player_entry(const PlayerEntry& e, halvard_coop_player_entry& out);
    void vehicle_entry(const VehicleEntry& e, halvard_coop_vehicle_entry& out);

    void hello(const Hello& h, halvard_coop_hello& out);
    void state(const State& s, halvard_coop_state& out);
    void vehicle_update(const VehicleUpdate& v, halvard_coop_vehicle_update& out);
    void welcome(const Welcome& w, halvard_coop_welcome& out);
    void snapshot(const Snapshot& s, halvard_coop_snapshot_part& out);
    void report(const TrafficReport& r, halvard_coop_traffic_report& out);
    void msg(const TrafficMsg& m, halvard_coop_traffic_msg& out);
    void role(const TrafficRole& r, halvard_coop_traffic_role& out);
    void hits(const TrafficHits& h, halvard_coop_traffic_hits& out);
    void player_update(const PlayerUpdate& u, halvard_coop_player_update& out);
    void life_events(const LifeEvents& l, halvard_coop_life_events& out);

    // True when `n` items fit `capacity`; otherwise the conversion has failed.
    bool fits(std::size_t n, std::size_t capacity);

private:
    halvard_coop_result result_ = HALVARD_COOP_OK;
};

}  // namespace halvard::coop
