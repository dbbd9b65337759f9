// The snapshot and traffic set assemblers of the C interface, fed with the parts the protocol
// library cuts: parts in any order give the whole in order, stale, repeated and disagreeing
// parts are dropped, and a whole beyond the fixed capacity is given up without harm to the
// next one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"
#include "packet_samples.hpp"

namespace {

using halvard::Bytes;

// Gives a C struct on the heap with all its bytes zero, which is also how an assembler is made
// ready here: no other call sets one up. The memset is valid for plain C structs and not for types
// with constructors of their own.
template <class T>
std::unique_ptr<T> zeroed() {
    auto p = std::make_unique<T>();
    std::memset(p.get(), 0, sizeof(T));
    return p;
}

// The C decoding of each datagram.
std::vector<std::unique_ptr<halvard_coop_message>> decode_all(const std::vector<Bytes>& wire) {
    std::vector<std::unique_ptr<halvard_coop_message>> out;
    for (const Bytes& d : wire) {
        out.push_back(zeroed<halvard_coop_message>());
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(halvard_coop_decode(d.data(), d.size(), out.back().get()), HALVARD_COOP_OK);
    }
    return out;
}

// Adds the parts of a whole with more entries (as `entries` counts them in a part) than the
// assembler's `capacity`: each part is pending until one passes the capacity, which overflows,
// and the part after it is dropped.
template <class Parts, class Entries, class Add>
void expect_given_up(const Parts& parts, std::size_t capacity, Entries entries, Add add) {
    std::size_t stored = 0;
    std::size_t i = 0;
    for (; i < parts.parts.size(); ++i) {
        stored += entries(parts[i]);
        // Filling the capacity exactly is still allowed. With room for 10 and parts of 4, the
        // totals 4 and 8 are pending and 12 is the one that overflows.
        if (stored > capacity) {
            break;
        }
        EXPECT_EQ(add(parts[i]), HALVARD_COOP_PENDING) << i;
    }
    // There must be a part after the one that overflows, to show that it is dropped. This also
    // catches a whole that stayed within the capacity, where i ends at the number of parts. The
    // failure is fatal to this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_LT(i + 1, parts.parts.size());
    EXPECT_EQ(add(parts[i]), HALVARD_COOP_OVERFLOW);
    EXPECT_EQ(add(parts[i + 1]), HALVARD_COOP_DROPPED);
}

// Adds every part of a whole in order: pending until the last, which completes it.
template <class Parts, class Add>
void expect_completed(const Parts& parts, Add add) {
    // Written as k + 1 < size so that the unsigned subtraction cannot wrap. The whole needs at
    // least one part for the last call below.
    for (std::size_t k = 0; k + 1 < parts.parts.size(); ++k) {
        EXPECT_EQ(add(parts[k]), HALVARD_COOP_PENDING);
    }
    EXPECT_EQ(add(parts[parts.parts.size() - 1]), HALVARD_COOP_COMPLETE);
}

// ---- Snapshots -------------------------------------------------------------------------------

// A snapshot of `players` players with 100-byte extension blocks and `vehicles` vehicles,
// which the server cuts into several parts.
halvard::Snapshot big_snapshot(std::uint32_t tick, std::size_t players, std::size_t vehicles) {
    // The sample supplies what is not replaced below, such as the clock and the world that the
    // tests compare.
    halvard::Snapshot s = halvard::samples::snapshot();
    s.tick = tick;
    // The templates are copied, since references to the front entries would dangle once the lists
    // are cleared.
    const halvard::PlayerEntry player = s.players.front();
    const halvard::VehicleEntry vehicle = s.vehicles.front();
    s.players.clear();
    s.vehicles.clear();
    for (std::size_t i = 0; i < players; ++i) {
        halvard::PlayerEntry p = player;
        p.id = static_cast<std::uint16_t>(i + 1);
        p.name = "player " + std::to_string(i);
        // One record with a header of 2 bytes that announces 98 bytes of data, which makes the 100
        // bytes a complete block.
        p.ext = Bytes{0x01, 98};
        // The filler is the player's index, so the last byte of a block tells whose block it is.
        p.ext.resize(100, static_cast<std::uint8_t>(i));
        s.players.push_back(p);
    }
    for (std::size_t i = 0; i < vehicles; ++i) {
        halvard::VehicleEntry v = vehicle;
        // Vehicle ids start at 1000, apart from the player ids, which start at 1.
        v.id = static_cast<std::uint16_t>(1000 + i);
        s.vehicles.push_back(v);
    }
    return s;
}

// Owns the decoded messages and hands out pointers into them, which are valid as long as this
// object lives. An index out of range throws through at() instead of reading past the end.
struct SnapshotParts {
    std::vector<std::unique_ptr<halvard_coop_message>> parts;
    const halvard_coop_snapshot_part* operator[](std::size_t i) const {
        return &parts.at(i)->body.snapshot;
    }
};

// The parts pass through the real encoder and decoder, so the assembler gets what a client would
// decode from the wire.
SnapshotParts parts_of(const halvard::Snapshot& s) {
    return SnapshotParts{decode_all(s.encode_split())};
}

// The test framework builds a new fixture for each test, so each begins with a zeroed assembler
// and no tick seen.
class SnapshotAssembly : public ::testing::Test {
protected:
    halvard_coop_assembly add(const halvard_coop_snapshot_part* part) {
        return halvard_coop_snapshot_add(assembler.get(), part);
    }
    std::unique_ptr<halvard_coop_snapshot_assembler> assembler =
        zeroed<halvard_coop_snapshot_assembler>();
};

TEST_F(SnapshotAssembly, PartsInAnyOrderGiveTheEntriesInOrder) {
    const halvard::Snapshot whole = big_snapshot(500, 30, 5);
    const SnapshotParts parts = parts_of(whole);
    const std::size_t n = parts.parts.size();
    // With at least three parts, the first, the last and the one before the last are different
    // parts, which the order below relies on.
    ASSERT_GE(n, 3u);
    // The last part first, then the first one twice, then the rest.
    EXPECT_EQ(add(parts[n - 1]), HALVARD_COOP_PENDING);
    EXPECT_EQ(add(parts[0]), HALVARD_COOP_PENDING);
    // A repeat must not be counted as progress, or the snapshot would be complete one part too
    // early.
    EXPECT_EQ(add(parts[0]), HALVARD_COOP_DROPPED);
    // Covers the parts from 1 to n - 3. For five parts the full order is 4, 0, 0, 1, 2 and then 3,
    // which completes; for three parts the loop does not run.
    for (std::size_t i = 1; i + 2 < n; ++i) {
        EXPECT_EQ(add(parts[i]), HALVARD_COOP_PENDING) << i;
    }
    EXPECT_EQ(add(parts[n - 2]), HALVARD_COOP_COMPLETE);

    // The result lives inside the assembler, so this reference is read before another snapshot is
    // added.
    const halvard_coop_snapshot& s = assembler->snapshot;
    EXPECT_EQ(s.head.tick, 500u);
    EXPECT_EQ(s.head.clock_ms, whole.clock_ms);
    ASSERT_EQ(s.head.has_world, 1);
    EXPECT_EQ(s.head.world.minute, 30);
    ASSERT_EQ(s.player_count, 30);
    for (std::size_t i = 0; i < 30; ++i) {
        // Entries are compared by position, so a part stored in the order of arrival would show
        // here.
        EXPECT_EQ(s.players[i].id, whole.players[i].id);
        EXPECT_EQ(std::string(s.players[i].name.text), whole.players[i].name);
        // Byte 99 is the last of the 100, so the whole block has to have come through.
        EXPECT_EQ(s.players[i].ext.bytes[99], static_cast<std::uint8_t>(i));
    }
    ASSERT_EQ(s.vehicle_count, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s.vehicles[i].id, whole.vehicles[i].id);
    }
    // A late copy of a part of the finished snapshot changes nothing.
    EXPECT_EQ(add(parts[1]), HALVARD_COOP_DROPPED);
    EXPECT_EQ(assembler->snapshot.player_count, 30);
}

TEST_F(SnapshotAssembly, OlderTicksAndDisagreeingPartsAreDropped) {
    const SnapshotParts first = parts_of(big_snapshot(0xFFFFFFFFu, 20, 0));
    const SnapshotParts wrapped = parts_of(big_snapshot(0, 20, 0));
    const SnapshotParts other_count = parts_of(big_snapshot(0, 40, 0));
    // The exact count matters further down, where 3 is used as the first part index out of range.
    ASSERT_EQ(first.parts.size(), 3u);
    // The two snapshots of tick 0 have to differ in their number of parts, or the assembler would
    // have nothing to disagree with.
    ASSERT_NE(other_count.parts.size(), 3u);

    EXPECT_EQ(add(first[0]), HALVARD_COOP_PENDING);
    // Tick 0 after 0xFFFFFFFF is newer: the unfinished snapshot is given up for it.
    EXPECT_EQ(add(wrapped[1]), HALVARD_COOP_PENDING);
    // Part of the tick given up above; it must not bring the old snapshot back.
    EXPECT_EQ(add(first[1]), HALVARD_COOP_DROPPED);
    // The right tick but another number of parts. It is dropped without disturbing what has been
    // gathered for tick 0.
    EXPECT_EQ(add(other_count[0]), HALVARD_COOP_DROPPED);
    EXPECT_EQ(add(wrapped[0]), HALVARD_COOP_PENDING);
    // Parts 1, 0 and 2 complete the snapshot, which shows that the two dropped parts in between
    // left it intact.
    EXPECT_EQ(add(wrapped[2]), HALVARD_COOP_COMPLETE);
    EXPECT_EQ(assembler->snapshot.head.tick, 0u);
    EXPECT_EQ(assembler->snapshot.player_count, 20);

    auto bad_index = zeroed<halvard_coop_snapshot_part>();
    std::memcpy(bad_index.get(), wrapped[0], sizeof(halvard_coop_snapshot_part));
    // Tick 5 is newer than the finished tick 0, so the part cannot be dropped for its age and the
    // bad index is what is tested.
    bad_index->head.tick = 5;
    bad_index->part = 3;
    EXPECT_EQ(add(bad_index.get()), HALVARD_COOP_DROPPED);
    // A null argument has its own answer, distinct from a part that was merely dropped.
    EXPECT_EQ(halvard_coop_snapshot_add(nullptr, wrapped[0]), HALVARD_COOP_BAD_ARGUMENT);
    EXPECT_EQ(add(nullptr), HALVARD_COOP_BAD_ARGUMENT);
}

TEST_F(SnapshotAssembly, ASnapshotBeyondCapacityIsGivenUp) {
    const auto add_part = [this](const halvard_coop_snapshot_part* part) { return add(part); };
    // The helper needs the entries of one part, not of the whole, because it adds them up itself.
    const auto players = [](const halvard_coop_snapshot_part* part) { return part->player_count; };
    ASSERT_NO_FATAL_FAILURE(expect_given_up(parts_of(big_snapshot(10, 40, 0)),
                                            HALVARD_COOP_SNAPSHOT_MAX_PLAYERS, players, add_part));

    // The next tick, filled to exactly the limit, has to complete: giving up tick 10 must not
    // block the assembler, and the capacity itself is still allowed.
    expect_completed(parts_of(big_snapshot(11, HALVARD_COOP_SNAPSHOT_MAX_PLAYERS, 0)), add_part);
    EXPECT_EQ(assembler->snapshot.player_count, HALVARD_COOP_SNAPSHOT_MAX_PLAYERS);
}

// ---- Traffic sets ----------------------------------------------------------------------------

std::vector<halvard::TrafficCar> cars(std::size_t n, std::uint16_t first_id) {
    std::vector<halvard::TrafficCar> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The ids run upward from first_id without gaps, so a misplaced car is visible by its id.
        out.push_back(halvard::samples::car(static_cast<std::uint16_t>(first_id + i), true));
    }
    return out;
}

std::vector<halvard::TrafficPed> peds(std::size_t n) {
    std::vector<halvard::TrafficPed> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The ids start at 500, so the tenth pedestrian has id 509.
        out.push_back(halvard::samples::ped(static_cast<std::uint16_t>(500 + i)));
    }
    return out;
}

// The counterpart of SnapshotParts for traffic sets; it owns the messages in the same way and
// reads another member of the body.
struct SetParts {
    std::vector<std::unique_ptr<halvard_coop_message>> parts;
    const halvard_coop_traffic_msg* operator[](std::size_t i) const {
        return &parts.at(i)->body.traffic_set;
    }
};

SetParts set_parts(std::uint16_t set_id, const std::vector<halvard::TrafficCar>& c,
                   const std::optional<std::vector<halvard::TrafficPed>>& p) {
    // The first two arguments are the same for all sets made here, so sets differ in their id and
    // their lists. An absent pedestrian list and an empty one are passed on as different things.
    return SetParts{decode_all(halvard::TrafficMsg::encode_set(1000, 3, set_id, c, p))};
}

class SetAssembly : public ::testing::Test {
protected:
    halvard_coop_assembly add(const halvard_coop_traffic_msg* msg) {
        return halvard_coop_set_add(assembler.get(), msg);
    }
    std::unique_ptr<halvard_coop_set_assembler> assembler = zeroed<halvard_coop_set_assembler>();
};

TEST_F(SetAssembly, PartsInAnyOrderGiveTheSetInOrder) {
    const auto all_cars = cars(30, 100);
    const SetParts parts = set_parts(7, all_cars, peds(10));
    const std::size_t n = parts.parts.size();
    // Two parts are the least that leave a last one to repeat and a first one to complete the set.
    ASSERT_GE(n, 2u);
    // From the last part to the first, with one repeat.
    EXPECT_EQ(add(parts[n - 1]), HALVARD_COOP_PENDING);
    EXPECT_EQ(add(parts[n - 1]), HALVARD_COOP_DROPPED);
    // The test comes before the decrement, so the body sees n - 2 down to 1. With four parts that
    // is 2 and then 1; with two parts the loop does not run, and part 0 is left for the end either
    // way.
    for (std::size_t i = n - 1; i-- > 1;) {
        EXPECT_EQ(add(parts[i]), HALVARD_COOP_PENDING) << i;
    }
    EXPECT_EQ(add(parts[0]), HALVARD_COOP_COMPLETE);

    const halvard_coop_traffic_whole& set = assembler->set;
    ASSERT_EQ(set.car_count, 30);
    for (std::size_t i = 0; i < 30; ++i) {
        // The cars arrived last part first, yet ids 100 to 129 must stand in ascending order.
        EXPECT_EQ(set.cars[i].id, all_cars[i].id);
    }
    // Looks inside the last car, so that a copy of the ids alone would not pass.
    EXPECT_EQ(set.cars[29].look.pairs[1][1], 4u);
    ASSERT_EQ(set.has_peds, 1);
    ASSERT_EQ(set.ped_count, 10);
    EXPECT_EQ(set.peds[9].id, 509);
    // A late copy of the finished set is dropped.
    EXPECT_EQ(add(parts[0]), HALVARD_COOP_DROPPED);
}

TEST_F(SetAssembly, PedestrianListsFollowThePartsThatCarriedThem) {
    const SetParts without = set_parts(1, cars(30, 1), std::nullopt);
    // The set has to span two parts, so that the missing pedestrian list is seen across more than
    // one.
    ASSERT_EQ(without.parts.size(), 2u);
    EXPECT_EQ(add(without[0]), HALVARD_COOP_PENDING);
    EXPECT_EQ(add(without[1]), HALVARD_COOP_COMPLETE);
    EXPECT_EQ(assembler->set.has_peds, 0);

    // An empty pedestrian list says "none left", which is not the same as saying nothing.
    const SetParts empty = set_parts(2, cars(1, 1), std::vector<halvard::TrafficPed>{});
    // A set of one part is complete with its first call.
    ASSERT_EQ(empty.parts.size(), 1u);
    EXPECT_EQ(add(empty[0]), HALVARD_COOP_COMPLETE);
    // The flag and the count are checked together: has_peds says that a list was sent, and
    // ped_count that it was empty.
    EXPECT_EQ(assembler->set.has_peds, 1);
    EXPECT_EQ(assembler->set.ped_count, 0);
    EXPECT_EQ(assembler->set.car_count, 1);
}

TEST_F(SetAssembly, OlderSetsAndOtherModesAreDropped) {
    const SetParts at_end = set_parts(65535, cars(30, 1), std::nullopt);
    const SetParts wrapped = set_parts(0, cars(30, 1), std::nullopt);
    EXPECT_EQ(add(at_end[0]), HALVARD_COOP_PENDING);
    // Set 0 after 65535 is newer and replaces the unfinished one.
    EXPECT_EQ(add(wrapped[1]), HALVARD_COOP_PENDING);
    // Would have completed set 65535 had set 0 not replaced it.
    EXPECT_EQ(add(at_end[1]), HALVARD_COOP_DROPPED);
    // Part 1 came before the late part, and part 0 now finishes the set, so the drop in between
    // cost nothing.
    EXPECT_EQ(add(wrapped[0]), HALVARD_COOP_COMPLETE);
    EXPECT_EQ(assembler->set_id, 0);

    auto update = zeroed<halvard_coop_message>();
    const Bytes wire =
        halvard::Packet(halvard::TrafficSet{halvard::samples::traffic_msg()}).encode();
    ASSERT_EQ(halvard_coop_decode(wire.data(), wire.size(), update.get()), HALVARD_COOP_OK);
    // Confirms that the sample is an update before the next line expects the set assembler to turn
    // it away.
    ASSERT_EQ(update->body.traffic_set.lists.mode, HALVARD_COOP_MODE_UPDATE);
    EXPECT_EQ(add(&update->body.traffic_set), HALVARD_COOP_DROPPED);
    EXPECT_EQ(add(nullptr), HALVARD_COOP_BAD_ARGUMENT);
}

TEST_F(SetAssembly, ASetBeyondCapacityIsGivenUp) {
    const auto add_part = [this](const halvard_coop_traffic_msg* msg) { return add(msg); };
    // Counts cars alone, as these sets carry no pedestrians.
    const auto cars_in = [](const halvard_coop_traffic_msg* msg) { return msg->lists.car_count; };
    ASSERT_NO_FATAL_FAILURE(expect_given_up(set_parts(4, cars(200, 1), std::nullopt),
                                            HALVARD_COOP_SET_MAX_CARS, cars_in, add_part));

    // A later set with exactly the most cars completes after set 4 was given up. The three
    // pedestrians show that a full car list does not use up their room.
    expect_completed(set_parts(5, cars(HALVARD_COOP_SET_MAX_CARS, 1), peds(3)), add_part);
    EXPECT_EQ(assembler->set.car_count, HALVARD_COOP_SET_MAX_CARS);
    EXPECT_EQ(assembler->set.ped_count, 3);
}

}  // namespace
