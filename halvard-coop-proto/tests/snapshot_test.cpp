// Snapshots: the head's bytes, the cutting into parts of at most one datagram, and reading a
// part back, including what hostile or truncated datagrams do to the reader.
#include "halvard/proto/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "halvard/proto/ext.hpp"
#include "halvard/proto/packet.hpp"

namespace halvard {
namespace {

PlayerState some_player_state(std::uint16_t id) {
    PlayerState s;
    s.pos = {static_cast<float>(id), -2.5f, 30.0f};
    s.vel = {1, 0, -1};
    s.heading = 90;
    s.ident = 0x1122334455667788ULL + id;
    s.aux = 7;
    s.flags = PlayerState::flag_in_vehicle;
    s.vehicle = 40;
    s.seat = 1;
    return s;
}

VehicleState some_vehicle_state(std::uint16_t id) {
    VehicleState s;
    s.ident = 0xABCDEF00ULL + id;
    s.pos = {100, static_cast<float>(id), 5};
    s.rot = {0, 0, 0.6f, 0.8f};
    s.vel = {20, 0, 0};
    s.aux = 3;
    s.aux_a = 4;
    s.aux_b = 5;
    return s;
}

// Extension records filling exactly `n` bytes (n != 1), each at most 257 bytes long.
Bytes records_of(std::size_t n, std::uint8_t type = 1) {
    Bytes out;
    while (n > 0) {
        std::size_t chunk = std::min<std::size_t>(n, 257);
        if (n - chunk == 1) {
            chunk = 256;
        }
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(chunk - 2));
        out.insert(out.end(), chunk - 2, static_cast<std::uint8_t>(chunk));
        n -= chunk;
    }
    return out;
}

// A player entry of exactly `size` wire bytes (52 to 984).
PlayerEntry player_of_size(std::uint16_t id, std::size_t size) {
    const std::size_t rest = size - 52;
    // The name takes what the 900 bytes of records cannot, and the one byte no record can be.
    const std::size_t name_len = rest > max_ext ? rest - max_ext : (rest == 1 ? 1 : 0);
    return PlayerEntry{id, static_cast<std::uint16_t>(id + 100), std::string(name_len, 'x'),
                       some_player_state(id), records_of(rest - name_len)};
}

// A vehicle entry of exactly `size` wire bytes (60 to 960).
VehicleEntry vehicle_of_size(std::uint16_t id, std::size_t size) {
    return VehicleEntry{id, 2, static_cast<std::uint16_t>(id + 7), some_vehicle_state(id),
                        records_of(size - 60, 5)};
}

Snapshot sample_head() {
    Snapshot s;
    s.tick = 0x01020304;
    s.clock_ms = 0x0A0B0C0D;
    s.players_total = 3;
    s.max_players = 8;
    return s;
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(SnapshotHead, EmptySnapshotIsOne27ByteDatagram) {
    const auto parts = sample_head().encode_split();
    ASSERT_EQ(parts.size(), 1u);
    const Bytes expected{'M', 'Y', 'C', 'P', 2, 7, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,
                         0,   1,   3,   8,   0, 0, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0};
    EXPECT_EQ(parts[0], expected);
    EXPECT_EQ(sample_head().encode(), expected);
    const auto back = Snapshot::decode(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample_head());
}

TEST(SnapshotHead, WritesTheWorldAndTheGivenPart) {
    Snapshot s = sample_head();
    s.world = World{0x11223344, 21, 30};
    W w;
    s.write_head(w, 2, 5);
    const Bytes expected{'M',  'Y', 'C', 'P', 2, 7, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B,
                         0x0A, 2,   5,   3,   8, 1, 21,   30,   0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(w.bytes(), expected);
    EXPECT_EQ(w.size(), Snapshot::head_size);
}

TEST(SnapshotHead, WorldIsReadFromBitZeroAndClamped) {
    struct Case {
        std::uint8_t flag;
        std::uint8_t hour;
        std::uint8_t minute;
        std::optional<World> world;
    };
    const Case cases[] = {
        {1, 21, 30, World{0x01020304, 21, 30}},
        {1, 99, 80, World{0x01020304, 23, 59}},
        {3, 24, 60, World{0x01020304, 23, 59}},
        {2, 5, 6, std::nullopt},
        {0, 5, 6, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.flag) << " " << int(k.hour));
        Bytes d = sample_head().encode();
        d[18] = k.flag;
        d[19] = k.hour;
        d[20] = k.minute;
        d[21] = 0x04;
        d[22] = 0x03;
        d[23] = 0x02;
        d[24] = 0x01;
        const auto back = Snapshot::decode(d);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->world, k.world);
    }
}

// ---- Splitting -------------------------------------------------------------------------------

using Layout = std::vector<std::pair<std::size_t, std::size_t>>;  // players, vehicles per part

Layout layout_of(const std::vector<Bytes>& datagrams) {
    Layout out;
    for (const Bytes& d : datagrams) {
        const auto s = Snapshot::decode(d);
        if (!s) {
            ADD_FAILURE() << "a part does not decode";
            return out;
        }
        out.emplace_back(s->players.size(), s->vehicles.size());
    }
    return out;
}

TEST(SnapshotSplit, PartsFillUpToTheDatagramLimitPlayersFirst) {
    struct Case {
        const char* what;
        std::vector<std::size_t> players;
        std::vector<std::size_t> vehicles;
        Layout layout;
    };
    const Case cases[] = {
        {"eleven 100-byte players fit, a twelfth would make 1227",
         std::vector<std::size_t>(12, 100),
         std::vector<std::size_t>(3, 100),
         {{11, 0}, {1, 3}}},
        {"reaching exactly 1200 still fits", {984, 189}, {}, {{2, 0}}},
        {"1201 does not", {984, 190}, {}, {{1, 0}, {1, 0}}},
        {"a 300-byte vehicle after a 900-byte player", {900}, {300}, {{1, 0}, {0, 1}}},
        {"vehicles wait until every player is placed",
         {500, 500, 500},
         std::vector<std::size_t>(7, 100),
         {{2, 0}, {1, 6}, {0, 1}}},
        {"vehicles only", {}, std::vector<std::size_t>(30, 100), {{0, 11}, {0, 11}, {0, 8}}},
        {"largest entries", {984, 984}, {960}, {{1, 0}, {1, 0}, {0, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Snapshot s = sample_head();
        for (std::size_t i = 0; i < k.players.size(); ++i) {
            s.players.push_back(player_of_size(static_cast<std::uint16_t>(i + 1), k.players[i]));
            ASSERT_EQ(Snapshot::player_bytes(s.players.back()).size(), k.players[i]);
        }
        for (std::size_t i = 0; i < k.vehicles.size(); ++i) {
            s.vehicles.push_back(vehicle_of_size(static_cast<std::uint16_t>(i + 1), k.vehicles[i]));
            ASSERT_EQ(Snapshot::vehicle_bytes(s.vehicles.back()).size(), k.vehicles[i]);
        }
        const auto parts = s.encode_split();
        for (const Bytes& d : parts) {
            EXPECT_LE(d.size(), max_datagram);
        }
        EXPECT_EQ(layout_of(parts), k.layout);
    }
}

TEST(SnapshotSplit, EveryPartDecodesAndTogetherTheyHoldAllEntriesInOrder) {
    Snapshot s = sample_head();
    s.world = World{0xFFFFFFFF, 6, 15};
    for (std::uint16_t i = 1; i <= 30; ++i) {
        PlayerEntry p{i, static_cast<std::uint16_t>(1000 + i), "player " + std::to_string(i),
                      some_player_state(i), records_of(static_cast<std::size_t>(i) * 13 % 120)};
        s.players.push_back(p);
    }
    // Cut by the writers: 40 bytes of two-byte characters keep 16 characters, 31 ASCII bytes and
    // a two-byte character keep the ASCII, and 1000 bytes of records keep eight whole ones.
    std::string wide;
    for (int i = 0; i < 20; ++i) {
        wide += "\xC3\x84";
    }
    s.players[3].name = wide;
    s.players[4].name = std::string(31, 'a') + "\xC3\xA9";
    Bytes long_ext;
    for (int i = 0; i < 10; ++i) {
        const Bytes rec = records_of(102, static_cast<std::uint8_t>(i + 1));
        long_ext.insert(long_ext.end(), rec.begin(), rec.end());
    }
    s.players[5].ext = long_ext;
    for (std::uint16_t i = 1; i <= 25; ++i) {
        s.vehicles.push_back(VehicleEntry{static_cast<std::uint16_t>(200 + i), i, i,
                                          some_vehicle_state(i),
                                          records_of(static_cast<std::size_t>(i) * 7 % 60, 8)});
    }
    s.vehicles[2].ext = long_ext;

    Snapshot expected = s;
    expected.players[3].name = wide.substr(0, 32);
    expected.players[4].name = std::string(31, 'a');
    expected.players[5].ext.resize(8 * 102);
    expected.vehicles[2].ext.resize(8 * 102);
    // The reader hands rotations back at unit length; these already are.
    for (auto& v : expected.vehicles) {
        v.state = v.state.normalised();
    }

    const auto datagrams = s.encode_split();
    ASSERT_GE(datagrams.size(), 4u);
    std::vector<PlayerEntry> players;
    std::vector<VehicleEntry> vehicles;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_LE(datagrams[i].size(), max_datagram);
        const auto decoded = Packet::decode(datagrams[i]);
        ASSERT_TRUE(decoded);
        const Snapshot* part = decoded.packet().get<Snapshot>();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->part, i);
        EXPECT_EQ(part->parts, datagrams.size());
        EXPECT_EQ(part->tick, s.tick);
        EXPECT_EQ(part->clock_ms, s.clock_ms);
        EXPECT_EQ(part->players_total, s.players_total);
        EXPECT_EQ(part->max_players, s.max_players);
        EXPECT_EQ(part->world, s.world);
        // Players never follow vehicles.
        if (!vehicles.empty()) {
            EXPECT_TRUE(part->players.empty());
        }
        players.insert(players.end(), part->players.begin(), part->players.end());
        vehicles.insert(vehicles.end(), part->vehicles.begin(), part->vehicles.end());
    }
    EXPECT_EQ(players, expected.players);
    EXPECT_EQ(vehicles, expected.vehicles);
}

TEST(SnapshotSplit, EntriesBeyond255PartsAreLeftOut) {
    Snapshot s = sample_head();
    for (std::uint16_t i = 1; i <= 256; ++i) {
        s.players.push_back(player_of_size(i, 984));
    }
    s.vehicles.push_back(vehicle_of_size(1, 100));
    const auto parts = s.encode_split();
    ASSERT_EQ(parts.size(), 255u);
    const auto last = Snapshot::decode(parts.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->part, 254);
    EXPECT_EQ(last->parts, 255);
    ASSERT_EQ(last->players.size(), 1u);
    EXPECT_EQ(last->players[0].id, 255);
    EXPECT_TRUE(last->vehicles.empty());
}

// The server writes each entry once a tick and hands every recipient's snapshot only views
// of those bytes, each entry in a buffer of its own and the snapshot's own lists empty. The
// parts must be what the head and the entries make, cut by the same rule, also where a part
// fills to exactly 1200 bytes.
TEST(SnapshotSplit, EntriesWrittenBeforehandGiveTheSameDatagrams) {
    struct Case {
        const char* what;
        std::vector<std::size_t> players;
        std::vector<std::size_t> vehicles;
        Layout layout;
        std::size_t first_part_size;
    };
    const Case cases[] = {
        {"a vehicle fills the first part to exactly 1200",
         {600, 300},
         {273, 100, 100},
         {{2, 1}, {0, 2}},
         1200},
        {"one byte more and it starts the next part",
         {600, 300},
         {274, 100, 100},
         {{2, 0}, {0, 3}},
         927},
        {"players fill a part to exactly 1200", {984, 189, 52}, {960}, {{2, 0}, {1, 1}}, 1200},
        {"nothing at all", {}, {}, {{0, 0}}, Snapshot::min_size},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Snapshot full = sample_head();
        full.world = World{7, 12, 30};
        std::vector<Bytes> player_bytes;
        std::vector<Bytes> vehicle_bytes;
        for (std::size_t i = 0; i < k.players.size(); ++i) {
            full.players.push_back(player_of_size(static_cast<std::uint16_t>(i + 1), k.players[i]));
            player_bytes.push_back(Snapshot::player_bytes(full.players.back()));
        }
        for (std::size_t i = 0; i < k.vehicles.size(); ++i) {
            full.vehicles.push_back(
                vehicle_of_size(static_cast<std::uint16_t>(i + 1), k.vehicles[i]));
            vehicle_bytes.push_back(Snapshot::vehicle_bytes(full.vehicles.back()));
        }
        const std::vector<ByteView> player_views(player_bytes.begin(), player_bytes.end());
        const std::vector<ByteView> vehicle_views(vehicle_bytes.begin(), vehicle_bytes.end());
        Snapshot head = full;
        head.players.clear();
        head.vehicles.clear();

        const std::vector<Bytes> parts = head.encode_split(player_views, vehicle_views);
        EXPECT_EQ(parts, full.encode_split());
        ASSERT_EQ(layout_of(parts), k.layout);
        std::size_t p = 0;
        std::size_t v = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            W w;
            full.write_head(w, static_cast<std::uint8_t>(i),
                            static_cast<std::uint8_t>(parts.size()));
            w.u8(static_cast<std::uint8_t>(k.layout[i].first));
            for (std::size_t n = 0; n < k.layout[i].first; ++n) {
                w.raw(player_bytes[p++]);
            }
            w.u8(static_cast<std::uint8_t>(k.layout[i].second));
            for (std::size_t n = 0; n < k.layout[i].second; ++n) {
                w.raw(vehicle_bytes[v++]);
            }
            EXPECT_EQ(parts[i], w.bytes()) << "part " << i;
        }
        EXPECT_EQ(parts[0].size(), k.first_part_size);
    }
}

TEST(SnapshotEncode, OneDatagramKeepsItsPartFieldsAndAtMost255EntriesEach) {
    Snapshot s = sample_head();
    s.part = 3;
    s.parts = 9;
    for (std::uint16_t i = 1; i <= 300; ++i) {
        s.players.push_back(player_of_size(i, 52));
        s.vehicles.push_back(vehicle_of_size(i, 60));
    }
    const Bytes d = s.encode();
    EXPECT_EQ(d.size(), Snapshot::min_size + 255 * 52 + 255 * 60);
    EXPECT_EQ(d[14], 3);
    EXPECT_EQ(d[15], 9);
    EXPECT_EQ(d[25], 255);
    // Past the decoder's datagram limit, but the body itself reads back.
    EXPECT_FALSE(Snapshot::decode(d));
    R r(ByteView(d).subspan(header_size));
    const auto back = Snapshot::read_body(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->players.size(), 255u);
    EXPECT_EQ(back->vehicles.size(), 255u);
    EXPECT_EQ(back->vehicles.back().id, 255);
}

// ---- Decoding --------------------------------------------------------------------------------

// Head, one player, one vehicle.
Bytes one_of_each() {
    Snapshot s = sample_head();
    s.players.push_back(PlayerEntry{4, 5, "Ann", some_player_state(4), Bytes{1, 1, 9}});
    s.vehicles.push_back(VehicleEntry{6, 4, 8, some_vehicle_state(6), Bytes{5, 0}});
    return s.encode();
}

TEST(SnapshotDecode, CountBytesAreRequired) {
    Bytes d = sample_head().encode();
    ASSERT_EQ(d.size(), 27u);
    EXPECT_TRUE(Snapshot::decode(d));
    d.pop_back();
    EXPECT_FALSE(Snapshot::decode(d));
    EXPECT_EQ(Packet::decode(d).error().kind, DecodeError::Kind::Malformed);
}

TEST(SnapshotDecode, EveryTruncationIsRefusedAndTrailingBytesAreIgnored) {
    Bytes d = one_of_each();
    const auto whole = Snapshot::decode(d);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->players[0].name, "Ann");
    EXPECT_EQ(whole->players[0].ext, (Bytes{1, 1, 9}));
    EXPECT_EQ(whole->vehicles[0].controller, 4);
    for (std::size_t n = 0; n < d.size(); ++n) {
        EXPECT_FALSE(Snapshot::decode(ByteView(d).first(n))) << n;
    }
    d.insert(d.end(), {0xDE, 0xAD});
    EXPECT_EQ(Snapshot::decode(d), whole);
}

TEST(SnapshotDecode, RefusesInvalidStatesAndHostileCounts) {
    const Bytes good = one_of_each();
    // Offsets in `good`: the player entry starts at 26, its state at 26 + 4 + 4; the vehicle
    // entry follows the player's 3 extension bytes and the vehicle count.
    const std::size_t player_state = 34;
    const std::size_t vehicle_entry = player_state + PlayerState::wire_size + 2 + 3 + 1;
    const std::size_t vehicle_rot = vehicle_entry + 6 + 8 + 12;
    const auto with_float = [&](std::size_t at, float v) {
        Bytes d = good;
        std::memcpy(&d[at], &v, 4);
        return d;
    };
    const auto with_byte = [&](std::size_t at, std::uint8_t v) {
        Bytes d = good;
        d[at] = v;
        return d;
    };
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"player at 100000", with_float(player_state, 100000.0f)},
        {"player heading NaN",
         with_float(player_state + 24, std::numeric_limits<float>::quiet_NaN())},
        {"vehicle rotation of length 0.49",
         [&] {
             Bytes d = with_float(vehicle_rot + 8, 0.0f);
             const float w = 0.49f;
             std::memcpy(&d[vehicle_rot + 12], &w, 4);
             return d;
         }()},
        {"player name longer than the datagram", with_byte(30, 250)},
        {"extension block longer than the datagram", with_byte(player_state + 45, 0xFF)},
        {"two players announced", with_byte(25, 2)},
        {"255 players announced", with_byte(25, 255)},
        {"two vehicles announced", with_byte(vehicle_entry - 1, 2)},
        {"another kind", with_byte(5, 8)},
        {"another version", with_byte(4, 1)},
    };
    for (const auto& k : cases) {
        EXPECT_FALSE(Snapshot::decode(k.datagram)) << k.what;
    }
    EXPECT_FALSE(Snapshot::decode(Bytes(max_datagram + 1, 0)));
}

TEST(SnapshotDecode, NormalisesRotationsAndReplacesInvalidText) {
    Snapshot s = sample_head();
    VehicleState v = some_vehicle_state(1);
    v.rot = {0, 0, 0, 1.2f};
    s.vehicles.push_back(VehicleEntry{1, 0, 0, v, {}});
    PlayerEntry p{2, 0, "", some_player_state(2), {}};
    s.players.push_back(p);
    Bytes d = s.encode();
    // The name "a", then an invalid byte in place of a second character.
    const std::size_t name_at = 26 + 4;
    d[name_at] = 2;
    const Bytes name = bytes_of("a\xFF");
    d.insert(d.begin() + name_at + 1, name.begin(), name.end());
    const auto back = Snapshot::decode(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->players[0].name, "a\xEF\xBF\xBD");
    EXPECT_FLOAT_EQ(back->vehicles[0].state.rot.w, 1.0f);
}

}  // namespace
}  // namespace halvard
