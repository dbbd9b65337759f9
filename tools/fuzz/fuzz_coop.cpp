// The C library's decoder and assemblers on arbitrary datagrams. The input is a run of
// datagrams, each a little-endian u16 length and that many bytes (fewer at the end). For each:
//  - halvard_coop_decode classifies it exactly as Packet::decode does, apart from valid
//    datagrams beyond the C structs' capacities, which get their own error;
//  - a decoded message encodes through the C structs to the same bytes as the protocol
//    library's own encoding of it, so the structs lose nothing the encoder keeps;
//  - snapshot parts and traffic set parts go to one assembler each, and a completed whole holds
//    exactly the entries of the parts that were stored for it;
//  - a client layer, welcomed at the start, takes every datagram: it stays within its tables,
//    hands out only datagrams that decode, and its events name the ids the datagrams carried.
// An encoder refuses a decoded message exactly when it holds a value that coop.h lists as
// refused (the server would drop it).
#include <algorithm>
#include <cstring>
#include <memory>
#include <variant>

#include <halvard/coop.h>
#include <halvard/proto/packet.hpp>

#include "../../halvard-coop-proto/tests/packet_samples.hpp"
#include "../../halvard-coop/src/refuse.hpp"
#include "../../halvard-coop/tests/coop_expectations.hpp"
#include "fuzz_common.hpp"

namespace halvard {
namespace {

// Entries of the parts an assembler stored for the whole it is building, kept beside it.
struct Tally {
    bool active = false;
    std::uint32_t key = 0;
    std::size_t first = 0;   // players or cars
    std::size_t second = 0;  // vehicles or pedestrians

    // After an add of a part for `key` that was stored (pending, complete or overflow).
    void stored(std::uint32_t part_key, std::size_t a, std::size_t b) {
        if (!active || part_key != key) {
            *this = Tally{true, part_key, 0, 0};
        }
        first += a;
        second += b;
    }
};

struct Assemblers {
    std::unique_ptr<halvard_coop_snapshot_assembler> snapshots =
        std::make_unique<halvard_coop_snapshot_assembler>();
    std::unique_ptr<halvard_coop_set_assembler> sets =
        std::make_unique<halvard_coop_set_assembler>();
    Tally snapshot_tally;
    Tally set_tally;

    Assemblers() {
        std::memset(snapshots.get(), 0, sizeof(halvard_coop_snapshot_assembler));
        std::memset(sets.get(), 0, sizeof(halvard_coop_set_assembler));
    }

    void snapshot(const halvard_coop_snapshot_part& part) {
        const halvard_coop_assembly r = halvard_coop_snapshot_add(snapshots.get(), &part);
        FUZZ_CHECK(r != HALVARD_COOP_BAD_ARGUMENT);
        if (r == HALVARD_COOP_DROPPED) {
            return;
        }
        snapshot_tally.stored(part.head.tick, part.player_count, part.vehicle_count);
        const halvard_coop_snapshot& s = snapshots->snapshot;
        FUZZ_CHECK(s.head.tick == part.head.tick);
        FUZZ_CHECK(s.player_count <= HALVARD_COOP_SNAPSHOT_MAX_PLAYERS &&
                   s.vehicle_count <= HALVARD_COOP_SNAPSHOT_MAX_VEHICLES);
        if (r == HALVARD_COOP_COMPLETE) {
            FUZZ_CHECK(s.player_count == snapshot_tally.first &&
                       s.vehicle_count == snapshot_tally.second);
        }
        if (r == HALVARD_COOP_OVERFLOW) {
            FUZZ_CHECK(snapshot_tally.first > HALVARD_COOP_SNAPSHOT_MAX_PLAYERS ||
                       snapshot_tally.second > HALVARD_COOP_SNAPSHOT_MAX_VEHICLES);
        }
    }

    void set(const halvard_coop_traffic_msg& msg) {
        const halvard_coop_assembly r = halvard_coop_set_add(sets.get(), &msg);
        FUZZ_CHECK(r != HALVARD_COOP_BAD_ARGUMENT);
        if (r == HALVARD_COOP_DROPPED) {
            return;
        }
        const halvard_coop_traffic_lists& l = msg.lists;
        FUZZ_CHECK(l.mode == HALVARD_COOP_MODE_PART && l.part < l.parts);
        set_tally.stored(msg.set_id, l.car_count, l.has_peds != 0 ? l.ped_count : 0);
        const halvard_coop_traffic_whole& w = sets->set;
        FUZZ_CHECK(sets->set_id == msg.set_id);
        FUZZ_CHECK(w.car_count <= HALVARD_COOP_SET_MAX_CARS &&
                   w.ped_count <= HALVARD_COOP_SET_MAX_PEDS);
        if (r == HALVARD_COOP_COMPLETE) {
            FUZZ_CHECK(w.car_count == set_tally.first && w.ped_count == set_tally.second);
        }
    }
};

void one_datagram(ByteView d, halvard_coop_message& msg, Assemblers& assemblers) {
    const DecodeResult reference = Packet::decode(d);
    const halvard_coop_result r = halvard_coop_decode(d.data(), d.size(), &msg);
    FUZZ_CHECK(r == coop_test::expected_result(reference));
    if (r != HALVARD_COOP_OK) {
        FUZZ_CHECK(msg.kind == 0);
        return;
    }
    FUZZ_CHECK(msg.kind == reference.packet().kind());

    static std::uint8_t out[64 * 1024];
    std::size_t written = 0;
    const bool sendable =
        std::visit([](const auto& body) { return coop::sendable(body); }, reference.packet().body);
    const halvard_coop_result encoded = halvard_coop_encode(&msg, out, sizeof out, &written);
    FUZZ_CHECK(encoded == (sendable ? HALVARD_COOP_OK : HALVARD_COOP_ERR_ARGUMENT));
    if (encoded == HALVARD_COOP_OK) {
        const Bytes want = reference.packet().encode();
        FUZZ_CHECK(written == want.size() && std::equal(want.begin(), want.end(), out));
    }

    if (msg.kind == HALVARD_COOP_SNAPSHOT) {
        assemblers.snapshot(msg.body.snapshot);
    } else if (msg.kind == HALVARD_COOP_TRAFFIC_SET) {
        assemblers.set(msg.body.traffic_set);
    }
}

// A client welcomed as player 1 of session 1 (token 1), fed the fuzz input's datagrams.
struct FuzzedClient {
    std::unique_ptr<std::uint64_t[]> memory{
        new std::uint64_t[halvard_coop_client_size() / sizeof(std::uint64_t) + 1]};
    halvard_coop_client* client = nullptr;
    std::uint64_t now = 0;

    FuzzedClient() {
        halvard_coop_client_config config{};
        config.name = "Fuzz";
        config.token = 1;
        FUZZ_CHECK(halvard_coop_client_init(memory.get(), halvard_coop_client_size(), &config, 0,
                                            &client) == HALVARD_COOP_OK);
        Welcome w;
        w.token = 1;
        w.session = 1;
        w.player = 1;
        const Bytes welcome = Packet(w).encode();
        halvard_coop_client_receive(client, welcome.data(), welcome.size(), 0);
    }

    void take(ByteView d) {
        now += 7;
        const halvard_coop_result r = halvard_coop_client_receive(client, d.data(), d.size(), now);
        FUZZ_CHECK(r == coop_test::expected_result(Packet::decode(d)));
        halvard_coop_client_update(client, now);
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        while (halvard_coop_client_next_datagram(client, &data, &size) != 0) {
            FUZZ_CHECK(size <= HALVARD_COOP_MAX_DATAGRAM &&
                       Packet::decode(ByteView(data, size)).ok());
        }
        halvard_coop_event e;
        while (halvard_coop_client_poll(client, &e) != 0) {
            FUZZ_CHECK(e.type >= HALVARD_COOP_EVENT_WELCOMED &&
                       e.type <= HALVARD_COOP_EVENT_TIMED_OUT);
            if (e.type == HALVARD_COOP_EVENT_PLAYER_APPEARED) {
                FUZZ_CHECK(halvard_coop_client_player(client, e.body.player.id) != nullptr);
            }
            if (e.type == HALVARD_COOP_EVENT_SNAPSHOT) {
                FUZZ_CHECK(e.body.snapshot.received >= 1 &&
                           e.body.snapshot.received <= e.body.snapshot.parts);
            }
        }
    }
};

// Seeds are runs of length-prefixed datagrams.
void append_datagram(fuzz::Seed& seed, const Bytes& d) {
    seed.push_back(static_cast<std::uint8_t>(d.size() & 0xFF));
    seed.push_back(static_cast<std::uint8_t>(d.size() >> 8));
    seed.insert(seed.end(), d.begin(), d.end());
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    for (const auto& named : samples::packets()) {
        out.emplace_back();
        append_datagram(out.back(), named.packet.encode());
    }
    // A snapshot and a traffic set in several parts, the last part first.
    Snapshot snap = samples::snapshot();
    snap.players.resize(12, snap.players.front());
    for (PlayerEntry& p : snap.players) {
        p.ext.resize(100, 0);
    }
    std::vector<TrafficCar> cars(20, samples::car(1, true));
    for (const auto& parts :
         {snap.encode_split(), TrafficMsg::encode_set(5, 2, 9, cars, std::nullopt)}) {
        out.emplace_back();
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            append_datagram(out.back(), *it);
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto msg = std::make_unique<halvard_coop_message>();
    halvard::Assemblers assemblers;
    halvard::FuzzedClient client;
    halvard::fuzz::Input in(data, size);
    // Bounded by the input: every datagram takes at least its two length bytes.
    while (!in.empty()) {
        const std::size_t len = in.u16();
        const auto bytes = in.bytes(len);
        // A copy of exactly its size, so that a read past the end is a finding.
        const halvard::Bytes datagram(bytes.begin(), bytes.end());
        halvard::one_datagram(datagram, *msg, assemblers);
        client.take(datagram);
    }
    return 0;
}
