// Packet::decode on arbitrary datagrams, every kind. Besides not crashing, a datagram that
// decodes must survive the round trip: its encoding decodes again, to the same packet where the
// encoder keeps every field, and encoding is a fixed point from then on. A refused datagram must
// be refused for the reason its header shows.
#include <algorithm>

#include <halvard/proto/ext.hpp>
#include <halvard/proto/packet.hpp>
#include <halvard/proto/snapshot.hpp>

#include "../../halvard-coop-proto/tests/packet_samples.hpp"
#include "fuzz_common.hpp"
#include "traffic_compare.hpp"

namespace halvard {
namespace {

// A list body after one trip through the encoder: Whole mode keeps at most 16 cars and 12
// pedestrians, and every mode keeps what fits one datagram, in order.
template <class Lists>
void check_lists(const Lists& first, const Lists& again) {
    FUZZ_CHECK(first.mode == again.mode && first.part == again.part && first.parts == again.parts);
    FUZZ_CHECK(fuzz::same_prefix(first.cars, again.cars, fuzz::same_car));
    FUZZ_CHECK(first.peds.has_value() == again.peds.has_value());
    if (first.peds) {
        FUZZ_CHECK(fuzz::same_prefix(*first.peds, *again.peds, fuzz::same_ped));
    }
    if (first.mode == TrafficMode::Whole) {
        FUZZ_CHECK(again.cars.size() <= traffic::whole_cars);
        FUZZ_CHECK(!again.peds || again.peds->size() <= traffic::whole_peds);
    }
}

// The encoder cuts names to 32 bytes on a character boundary and tails to whole records.
void check_name(const std::string& first, const std::string& again) {
    FUZZ_CHECK(again.size() <= max_name);
    FUZZ_CHECK(first.compare(0, again.size(), again) == 0);
}

void check_tail(const Bytes& first, const Bytes& again) {
    const ByteView kept = ext::fit(first, max_ext);
    FUZZ_CHECK(std::equal(kept.begin(), kept.end(), again.begin(), again.end()));
}

void check_snapshot(const Snapshot& a, const Snapshot& b) {
    FUZZ_CHECK(a.tick == b.tick && a.clock_ms == b.clock_ms && a.world == b.world);
    FUZZ_CHECK(a.part == b.part && a.parts == b.parts && a.players_total == b.players_total &&
               a.max_players == b.max_players);
    FUZZ_CHECK(a.players.size() == b.players.size() && a.vehicles.size() == b.vehicles.size());
    for (std::size_t i = 0; i < a.players.size(); ++i) {
        FUZZ_CHECK(a.players[i].id == b.players[i].id && a.players[i].state == b.players[i].state);
        check_name(a.players[i].name, b.players[i].name);
        check_tail(a.players[i].ext, b.players[i].ext);
    }
    for (std::size_t i = 0; i < a.vehicles.size(); ++i) {
        FUZZ_CHECK(a.vehicles[i].id == b.vehicles[i].id &&
                   a.vehicles[i].controller == b.vehicles[i].controller &&
                   a.vehicles[i].state == b.vehicles[i].state);
        check_tail(a.vehicles[i].ext, b.vehicles[i].ext);
    }
}

// `again` is `first` encoded and decoded once more.
void check_again(const Packet& first, const Packet& again) {
    FUZZ_CHECK(first.kind() == again.kind());
    if (const auto* a = first.get<Hello>()) {
        const auto* b = again.get<Hello>();
        FUZZ_CHECK(a->token == b->token && a->flags == b->flags);
        check_name(a->name, b->name);
    } else if (const auto* a = first.get<State>()) {
        const auto* b = again.get<State>();
        FUZZ_CHECK(a->session == b->session && a->seq == b->seq && a->hour == b->hour &&
                   a->minute == b->minute && a->weather == b->weather && a->state == b->state);
        FUZZ_CHECK(a->hour <= 23 && a->minute <= 59);
        check_tail(a->ext, b->ext);
    } else if (const auto* a = first.get<VehicleUpdate>()) {
        const auto* b = again.get<VehicleUpdate>();
        FUZZ_CHECK(a->session == b->session && a->seq == b->seq && a->vehicle == b->vehicle &&
                   a->handle == b->handle && a->state == b->state);
        check_tail(a->ext, b->ext);
    } else if (const auto* a = first.get<Welcome>()) {
        const auto* b = again.get<Welcome>();
        Welcome w = *a;
        w.server_name = b->server_name;
        FUZZ_CHECK(w == *b);
        check_name(a->server_name, b->server_name);
    } else if (const auto* a = first.get<PlayerUpdate>()) {
        const auto* b = again.get<PlayerUpdate>();
        FUZZ_CHECK(a->clock_ms == b->clock_ms && a->player == b->player && a->seq == b->seq &&
                   a->state == b->state);
        check_tail(a->ext, b->ext);
    } else if (const auto* a = first.get<Snapshot>()) {
        check_snapshot(*a, *again.get<Snapshot>());
    } else if (const auto* a = first.get<TrafficReport>()) {
        const auto* b = again.get<TrafficReport>();
        FUZZ_CHECK(a->session == b->session && a->set_id == b->set_id);
        check_lists(*a, *b);
    } else if (const auto* a = first.get<DispatchReport>()) {
        const auto* b = again.get<DispatchReport>();
        FUZZ_CHECK(a->report.session == b->report.session && a->report.set_id == b->report.set_id);
        check_lists(a->report, b->report);
    } else if (const auto* a = first.get<TrafficSet>()) {
        const auto* b = again.get<TrafficSet>();
        FUZZ_CHECK(a->msg.clock_ms == b->msg.clock_ms && a->msg.owner == b->msg.owner &&
                   a->msg.set_id == b->msg.set_id);
        check_lists(a->msg, b->msg);
    } else if (const auto* a = first.get<DispatchSet>()) {
        const auto* b = again.get<DispatchSet>();
        FUZZ_CHECK(a->msg.clock_ms == b->msg.clock_ms && a->msg.owner == b->msg.owner &&
                   a->msg.set_id == b->msg.set_id);
        check_lists(a->msg, b->msg);
    } else if (const auto* a = first.get<LifeEvents>()) {
        // Only valid events survive decoding, so nothing more may change.
        FUZZ_CHECK(*a == *again.get<LifeEvents>());
        for (const LifeEvent& e : a->events) {
            FUZZ_CHECK(e.event_type >= 1 && e.event_type <= 3 && e.ident != 0 &&
                       is_position(e.pos));
        }
    } else if (const auto* a = first.get<TrafficRole>()) {
        // The writer keeps at most 64 taken pairs.
        TrafficRole want = *a;
        if (want.taken.size() > TrafficRole::max_taken) {
            want.taken.resize(TrafficRole::max_taken);
        }
        FUZZ_CHECK(want == *again.get<TrafficRole>());
    } else if (const auto* a = first.get<TrafficHits>()) {
        // ... and at most 32 hits.
        TrafficHits want = *a;
        if (want.hits.size() > TrafficHits::max_hits) {
            want.hits.resize(TrafficHits::max_hits);
        }
        FUZZ_CHECK(want == *again.get<TrafficHits>());
    } else {
        // Leave, Bye and VehicleId keep every field.
        FUZZ_CHECK(first == again);
    }
}

void one_datagram(ByteView d) {
    const DecodeResult first = Packet::decode(d);
    if (!first) {
        const DecodeError e = first.error();
        const bool ours =
            d.size() >= header_size && d[0] == 'M' && d[1] == 'Y' && d[2] == 'C' && d[3] == 'P';
        if (!ours) {
            FUZZ_CHECK(e.kind == DecodeError::Kind::NotOurs);
        } else if (d[4] != protocol_version) {
            FUZZ_CHECK(e.kind == DecodeError::Kind::Version && e.version == d[4]);
        } else {
            FUZZ_CHECK(e.kind == DecodeError::Kind::Malformed);
        }
        return;
    }
    FUZZ_CHECK(d.size() <= max_datagram && d[4] == protocol_version);
    const Packet& p = first.packet();
    FUZZ_CHECK(p.kind() == d[5]);
    if (const auto* snap = p.get<Snapshot>()) {
        // The snapshot's own decoder must agree with the packet codec.
        const auto direct = Snapshot::decode(d);
        FUZZ_CHECK(direct && *direct == *snap);
    }

    const Bytes once = p.encode();
    const DecodeResult again = Packet::decode(once);
    FUZZ_CHECK(again.ok());
    check_again(p, again.packet());

    // From here on nothing is cut any more: the bytes stay the same, except for a traffic
    // car's rotation, which may settle by a quantisation step.
    const Bytes twice = again.packet().encode();
    FUZZ_CHECK(twice.size() == once.size());
    const std::uint8_t k = p.kind();
    if (k < traffic::kind_report || k > traffic::kind_dispatch_set) {
        FUZZ_CHECK(twice == once);
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    for (const auto& named : samples::packets()) {
        if (const auto* snap = named.packet.get<Snapshot>()) {
            for (auto& part : snap->encode_split()) {
                out.push_back(std::move(part));
            }
        } else {
            out.push_back(named.packet.encode());
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::one_datagram(halvard::ByteView(data, size));
    return 0;
}
