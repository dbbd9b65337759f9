// Snapshots both ways. The first input byte picks the direction:
//  - even: the rest is a datagram for Snapshot::decode, which must agree with the packet codec
//    and re-encode into a datagram that decodes to the same head and entries;
//  - odd: the rest describes a snapshot (entries with arbitrary names and extension blocks) for
//    encode_split, whose parts must each fit a datagram, decode, carry their index and count,
//    and together hold every entry in order, losing nothing while 255 parts suffice.
#include <algorithm>

#include <halvard/proto/ext.hpp>
#include <halvard/proto/packet.hpp>
#include <halvard/proto/snapshot.hpp>

#include "../../halvard-coop-proto/tests/packet_samples.hpp"
#include "fuzz_common.hpp"

namespace halvard {
namespace {

// What the encoder makes of a name and a block: 32 bytes cut on a character boundary, whole
// records up to 900 bytes.
std::string cut_name(const std::string& name) {
    W w;
    w.name(name);
    // The reader replaces invalid UTF-8, as it does for every name.
    return utf8_lossy(ByteView(w.bytes()).subspan(1));
}

Bytes cut_ext(const Bytes& ext) {
    const ByteView kept = ext::fit(ext, max_ext);
    return Bytes(kept.begin(), kept.end());
}

void decode_side(ByteView d) {
    const auto snap = Snapshot::decode(d);
    const DecodeResult packet = Packet::decode(d);
    if (!snap) {
        FUZZ_CHECK(!packet || packet.packet().kind() != Snapshot::kind);
        return;
    }
    FUZZ_CHECK(packet && packet.packet().get<Snapshot>() &&
               *packet.packet().get<Snapshot>() == *snap);
    FUZZ_CHECK(!snap->world || (snap->world->hour <= 23 && snap->world->minute <= 59));
    FUZZ_CHECK(snap->players.size() <= Snapshot::max_entries &&
               snap->vehicles.size() <= Snapshot::max_entries);

    const auto again = Snapshot::decode(snap->encode());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->tick == snap->tick && again->clock_ms == snap->clock_ms &&
               again->part == snap->part && again->parts == snap->parts &&
               again->world == snap->world && again->players.size() == snap->players.size() &&
               again->vehicles.size() == snap->vehicles.size());
    for (std::size_t i = 0; i < snap->players.size(); ++i) {
        FUZZ_CHECK(again->players[i].name == cut_name(snap->players[i].name));
        FUZZ_CHECK(again->players[i].ext == cut_ext(snap->players[i].ext));
        FUZZ_CHECK(again->players[i].state == snap->players[i].state);
    }
    for (std::size_t i = 0; i < snap->vehicles.size(); ++i) {
        FUZZ_CHECK(again->vehicles[i].ext == cut_ext(snap->vehicles[i].ext));
        FUZZ_CHECK(again->vehicles[i].state == snap->vehicles[i].state);
    }
}

// Small finite values only, so that every state built here is valid.
Vec3 small_vec(fuzz::Input& in) {
    const auto c = [&in] { return static_cast<float>(static_cast<std::int8_t>(in.u8())) * 7.5f; };
    const float x = c();
    const float y = c();
    return {x, y, c()};
}

Bytes any_bytes(fuzz::Input& in, std::size_t max) {
    const std::size_t n = std::min<std::size_t>(in.u16() % (max + 1), in.remaining());
    const auto b = in.bytes(n);
    return Bytes(b.begin(), b.end());
}

void split_side(fuzz::Input& in) {
    Snapshot s;
    s.tick = in.u32();
    s.clock_ms = in.u32();
    s.players_total = in.u8();
    s.max_players = in.u8();
    if (in.u8() & 1) {
        s.world = World{in.u32(), static_cast<std::uint8_t>(in.u8() % 24),
                        static_cast<std::uint8_t>(in.u8() % 60)};
    }
    // Up to 300 of each, so that counts past 255 in one part and many parts are reached.
    const std::size_t n_players = in.u16() % 301;
    const std::size_t n_vehicles = in.u16() % 301;
    for (std::size_t i = 0; i < n_players && !in.empty(); ++i) {
        PlayerEntry e;
        e.id = in.u16();
        e.seq = in.u16();
        const auto name = in.short_bytes();
        e.name.assign(name.begin(), name.end());
        e.state.pos = small_vec(in);
        e.state.ident = in.u32();
        e.ext = any_bytes(in, 1000);
        s.players.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < n_vehicles && !in.empty(); ++i) {
        VehicleEntry e;
        e.id = in.u16();
        e.controller = in.u16();
        e.state.pos = small_vec(in);
        e.ext = any_bytes(in, 1000);
        s.vehicles.push_back(std::move(e));
    }

    const std::vector<Bytes> parts = s.encode_split();
    FUZZ_CHECK(!parts.empty() && parts.size() <= Snapshot::max_parts);
    std::size_t next_player = 0;
    std::size_t next_vehicle = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        FUZZ_CHECK(parts[i].size() <= max_datagram);
        const auto part = Snapshot::decode(parts[i]);
        FUZZ_CHECK(part);
        FUZZ_CHECK(part->part == i && part->parts == parts.size());
        FUZZ_CHECK(part->tick == s.tick && part->clock_ms == s.clock_ms && part->world == s.world &&
                   part->players_total == s.players_total && part->max_players == s.max_players);
        // Players come before vehicles: a part with vehicles has written every player.
        FUZZ_CHECK(part->vehicles.empty() ||
                   next_player + part->players.size() == s.players.size());
        for (const PlayerEntry& e : part->players) {
            FUZZ_CHECK(next_player < s.players.size());
            const PlayerEntry& want = s.players[next_player++];
            FUZZ_CHECK(e.id == want.id && e.seq == want.seq && e.state == want.state);
            FUZZ_CHECK(e.name == cut_name(want.name) && e.ext == cut_ext(want.ext));
        }
        for (const VehicleEntry& e : part->vehicles) {
            FUZZ_CHECK(next_vehicle < s.vehicles.size());
            const VehicleEntry& want = s.vehicles[next_vehicle++];
            FUZZ_CHECK(e.id == want.id && e.controller == want.controller &&
                       e.state == want.state && e.ext == cut_ext(want.ext));
        }
        // No part is left empty while entries are still waiting.
        FUZZ_CHECK(!part->players.empty() || !part->vehicles.empty() ||
                   (s.players.empty() && s.vehicles.empty()));
    }
    if (parts.size() < Snapshot::max_parts) {
        FUZZ_CHECK(next_player == s.players.size() && next_vehicle == s.vehicles.size());
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    const std::uint8_t decode_tag[] = {0};
    for (const auto& part : samples::snapshot().encode_split()) {
        out.push_back(fuzz::joined({decode_tag, part}));
    }
    out.push_back(fuzz::joined({decode_tag, Snapshot{}.encode()}));
    // Eight players with full blocks, forty cars: several parts.
    fuzz::Seed split = {1, 1, 0, 0, 0, 2, 0, 0, 0, 8, 8, 1, 4, 0, 0, 0, 12, 30, 8, 0, 40, 0};
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t entry[] = {static_cast<std::uint8_t>(i + 1),
                                      0,
                                      7,
                                      0,
                                      5,
                                      'D',
                                      'r',
                                      'i',
                                      'v',
                                      'e',
                                      10,
                                      20,
                                      30,
                                      1,
                                      0,
                                      0,
                                      0,
                                      0x84,
                                      0x03};
        split.insert(split.end(), std::begin(entry), std::end(entry));
        for (int k = 0; k < 900; ++k) {
            split.push_back(k % 9 == 0 ? 1 : 7);
        }
    }
    for (int i = 0; i < 40; ++i) {
        const std::uint8_t entry[] = {
            static_cast<std::uint8_t>(100 + i), 0, 1, 0, 5, 5, 5, 3, 0, 5, 1, 9};
        split.insert(split.end(), std::begin(entry), std::end(entry));
    }
    out.push_back(std::move(split));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        halvard::decode_side(halvard::ByteView(data + 1, size - 1));
    } else {
        halvard::fuzz::Input in(data + 1, size - 1);
        halvard::split_side(in);
    }
    return 0;
}
