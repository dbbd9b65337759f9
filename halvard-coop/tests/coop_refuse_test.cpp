// Every value that coop.h lists under "What the encoders refuse" is refused with the argument
// error, and the same struct with that one value put right encodes, and the server's decoder
// takes it. The traffic report splitter's parts, put back together, are the report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"

namespace halvard {
namespace {

// NaN compares false with every number, so a range check such as "x >= limit" lets it through;
// that is why NaN and infinity get rows of their own next to the plain out-of-range values.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Valid messages of every kind the list names, kept off the stack.
struct Messages {
    // The braces zero every field, so the constructor sets only the kind and those fields whose
    // zero would be refused or would leave a later row nothing to spoil.
    halvard_coop_message state{}, update{}, player_update{}, snapshot{}, report{}, set{}, life{},
        hits{}, role{}, hello{}, leave{}, dispatch{};

    Messages() {
        state.kind = HALVARD_COOP_STATE;
        state.body.state.session = 9;
        update.kind = HALVARD_COOP_VEHICLE_UPDATE;
        update.body.vehicle_update.session = 9;
        update.body.vehicle_update.handle = 1;
        // A rotation of length 0 is refused, so each vehicle and car that is counted needs this
        // identity rotation before its message is valid.
        update.body.vehicle_update.state.rot.w = 1;
        player_update.kind = HALVARD_COOP_PLAYER_UPDATE;
        snapshot.kind = HALVARD_COOP_SNAPSHOT;
        snapshot.body.snapshot.parts = 1;
        // One player and one vehicle are counted so that the rows that spoil players[0] and
        // vehicles[0] change entries that are really encoded. The zeroed player is valid as it
        // stands.
        snapshot.body.snapshot.player_count = 1;
        snapshot.body.snapshot.vehicle_count = 1;
        snapshot.body.snapshot.vehicles[0].state.rot.w = 1;
        report.kind = HALVARD_COOP_TRAFFIC_REPORT;
        report.body.traffic_report.session = 9;
        report.body.traffic_report.lists.car_count = 1;
        report.body.traffic_report.lists.cars[0].rot.w = 1;
        report.body.traffic_report.lists.has_peds = 1;
        report.body.traffic_report.lists.ped_count = 1;
        // The copy has to come after the report is filled in. Session, cars and pedestrians are
        // not set again for the dispatch report, so this relies on both bodies lying over each
        // other with the same layout.
        dispatch = report;
        dispatch.kind = HALVARD_COOP_DISPATCH_REPORT;
        // A dispatch report is taken in mode part alone; rows below refuse whole and update. The
        // part number stays 0, which is valid because it is below the 1 set for parts.
        dispatch.body.dispatch_report.lists.mode = HALVARD_COOP_MODE_PART;
        dispatch.body.dispatch_report.lists.parts = 1;
        set.kind = HALVARD_COOP_TRAFFIC_SET;
        set.body.traffic_set.lists = report.body.traffic_report.lists;
        life.kind = HALVARD_COOP_LIFE_EVENTS;
        life.body.life_events.event_count = 1;
        // The type, 1, lies between the refused 0 and 4, and the ident, 5, is not the refused 0.
        life.body.life_events.events[0] = {0, 1, 5, {1, 2, 3}};
        hits.kind = HALVARD_COOP_TRAFFIC_HITS;
        // 32 is the most that is taken, so the unspoilt message also tests the upper bound, and 33
        // in the table is the first count beyond it. The 64 taken pairs below work the same way
        // against 65.
        hits.body.traffic_hits.hit_count = 32;
        role.kind = HALVARD_COOP_TRAFFIC_ROLE;
        role.body.traffic_role.taken_count = 64;
        hello.kind = HALVARD_COOP_HELLO;
        hello.body.hello.token = 1;
        leave.kind = HALVARD_COOP_LEAVE;
        leave.body.leave.session = 9;
    }
};

// One row of the table: a valid message and the change that must make the encoder refuse it. The
// text serves only to name the row when a check fails.
struct Refusal {
    const char* what;
    // A pointer to member names the message without needing a Messages object, so the table can be
    // built before the test creates one.
    halvard_coop_message Messages::*message;
    std::function<void(halvard_coop_message&)> spoil;
};

// Reaches into the body of a State only; a relayed player lies in another body, so its rows spell
// out the path themselves.
halvard_coop_player_state& player(halvard_coop_message& m) {
    return m.body.state.state;
}
halvard_coop_vehicle_state& vehicle(halvard_coop_message& m) {
    return m.body.vehicle_update.state;
}
// For rows that use the traffic report; the dispatch report and traffic set rows name their own
// bodies.
halvard_coop_traffic_lists& lists(halvard_coop_message& m) {
    return m.body.traffic_report.lists;
}

// Each row must break exactly one rule, or a refusal would not show which rule caused it. Other
// fields change only where the refused value needs them to count. The limits themselves are out of
// range: 100000 for a position and 1000 for a velocity are already refused, in either direction.
const std::vector<Refusal> refusals = {
    {"player position NaN", &Messages::state, [](auto& m) { player(m).pos.y = nan; }},
    {"player position infinite", &Messages::state, [](auto& m) { player(m).pos.x = -inf; }},
    {"player position 100000", &Messages::state, [](auto& m) { player(m).pos.z = 100000.0f; }},
    {"player velocity 1000", &Messages::state, [](auto& m) { player(m).vel.x = -1000.0f; }},
    {"player velocity NaN", &Messages::state, [](auto& m) { player(m).vel.z = nan; }},
    {"player heading infinite", &Messages::state, [](auto& m) { player(m).heading = inf; }},
    {"seat 16 in a vehicle", &Messages::state,
     [](auto& m) {
         // The flag and a vehicle other than 0 give the seat its meaning. The same three fields
         // with seat 15 are sent in the boundary test, so the seat number alone is at fault here.
         player(m).flags = HALVARD_COOP_PLAYER_IN_VEHICLE;
         player(m).vehicle = 4;
         player(m).seat = 16;
     }},
    {"State session 0", &Messages::state, [](auto& m) { m.body.state.session = 0; }},
    {"relayed player position 1e6", &Messages::player_update,
     [](auto& m) { m.body.player_update.state.pos.x = 1e6f; }},
    {"snapshot player velocity infinite", &Messages::snapshot,
     [](auto& m) { m.body.snapshot.players[0].state.vel.y = inf; }},
    {"snapshot vehicle rotation zero", &Messages::snapshot,
     [](auto& m) { m.body.snapshot.vehicles[0].state.rot.w = 0; }},
    {"snapshot part 1 of 1", &Messages::snapshot, [](auto& m) { m.body.snapshot.part = 1; }},
    {"snapshot of 0 parts", &Messages::snapshot, [](auto& m) { m.body.snapshot.parts = 0; }},
    {"vehicle rotation zero", &Messages::update, [](auto& m) { vehicle(m).rot.w = 0; }},
    {"vehicle rotation 1.5 long", &Messages::update, [](auto& m) { vehicle(m).rot.w = 1.5f; }},
    {"vehicle rotation 0.49 long", &Messages::update, [](auto& m) { vehicle(m).rot.w = 0.49f; }},
    {"vehicle rotation NaN", &Messages::update, [](auto& m) { vehicle(m).rot.x = nan; }},
    {"vehicle position infinite", &Messages::update, [](auto& m) { vehicle(m).pos.y = inf; }},
    {"vehicle velocity 1000", &Messages::update, [](auto& m) { vehicle(m).vel.z = 1000.0f; }},
    {"vehicle 0 with handle 0", &Messages::update,
     [](auto& m) { m.body.vehicle_update.handle = 0; }},
    {"VehicleUpdate session 0", &Messages::update,
     [](auto& m) { m.body.vehicle_update.session = 0; }},
    {"traffic car rotation zero", &Messages::report, [](auto& m) { lists(m).cars[0].rot.w = 0; }},
    {"traffic car rotation NaN", &Messages::report, [](auto& m) { lists(m).cars[0].rot.w = nan; }},
    {"traffic car rotation below 0.5 once quantised", &Messages::report,
     [](auto& m) { lists(m).cars[0].rot.w = 0.49f; }},
    {"traffic car position 100000", &Messages::report,
     [](auto& m) { lists(m).cars[0].pos.x = 100000.0f; }},
    {"traffic car position NaN", &Messages::report, [](auto& m) { lists(m).cars[0].pos.z = nan; }},
    {"pedestrian position infinite", &Messages::report,
     [](auto& m) { lists(m).peds[0].pos.y = -inf; }},
    {"part 2 of 2", &Messages::report,
     [](auto& m) {
         // Parts count from 0, so a report in 2 parts has parts 0 and 1, and 2 is the first number
         // past the end.
         lists(m).mode = HALVARD_COOP_MODE_PART;
         lists(m).part = 2;
         lists(m).parts = 2;
     }},
    {"part 0 of 0", &Messages::report,
     [](auto& m) {
         // The part number is still 0 from the valid message, and with 0 parts not even that is
         // below the total.
         lists(m).mode = HALVARD_COOP_MODE_PART;
         lists(m).parts = 0;
     }},
    {"17 cars in mode whole", &Messages::report,
     [](auto& m) {
         lists(m).car_count = 17;
         // The valid message gives a rotation to its first car only. Without this loop the other
         // 16 would be refused for a zero rotation, and the row would pass without testing the
         // count.
         for (auto& car : lists(m).cars) {
             car.rot.w = 1;
         }
     }},
    {"more cars than one datagram carries", &Messages::report,
     [](auto& m) {
         // Five cars with the longest look, 253 bytes each: 1265 bytes.
         lists(m).mode = HALVARD_COOP_MODE_UPDATE;
         // Five is well under the 16 cars that mode whole takes, so it is the size of the looks
         // and not the number of cars that is refused.
         lists(m).car_count = 5;
         for (auto& car : lists(m).cars) {
             car.rot.w = 1;
             car.has_look = 1;
             car.look.pair_count = HALVARD_COOP_MAX_LOOK_PAIRS;
         }
     }},
    {"TrafficReport session 0", &Messages::report,
     [](auto& m) { m.body.traffic_report.session = 0; }},
    {"DispatchReport session 0", &Messages::dispatch,
     [](auto& m) { m.body.dispatch_report.session = 0; }},
    {"DispatchReport in mode whole", &Messages::dispatch,
     [](auto& m) { m.body.dispatch_report.lists.mode = HALVARD_COOP_MODE_WHOLE; }},
    {"DispatchReport in mode update", &Messages::dispatch,
     [](auto& m) { m.body.dispatch_report.lists.mode = HALVARD_COOP_MODE_UPDATE; }},
    {"traffic set car rotation zero", &Messages::set,
     [](auto& m) { m.body.traffic_set.lists.cars[0].rot.w = 0; }},
    {"life event type 0", &Messages::life,
     [](auto& m) { m.body.life_events.events[0].event_type = 0; }},
    {"life event type 4", &Messages::life,
     [](auto& m) { m.body.life_events.events[0].event_type = 4; }},
    {"life event ident 0", &Messages::life,
     [](auto& m) { m.body.life_events.events[0].ident = 0; }},
    {"life event position 100000", &Messages::life,
     [](auto& m) { m.body.life_events.events[0].pos.x = -100000.0f; }},
    {"life event position NaN", &Messages::life,
     [](auto& m) { m.body.life_events.events[0].pos.y = nan; }},
    {"33 hits", &Messages::hits, [](auto& m) { m.body.traffic_hits.hit_count = 33; }},
    {"65 taken pairs", &Messages::role, [](auto& m) { m.body.traffic_role.taken_count = 65; }},
    {"Hello token 0", &Messages::hello, [](auto& m) { m.body.hello.token = 0; }},
    {"Leave session 0", &Messages::leave, [](auto& m) { m.body.leave.session = 0; }},
};

// Encodes into 64 KiB, more than a UDP datagram can hold, so a buffer that is too small can't be
// the reason for an error. The output is then cut to the length the encoder reported; that starts
// at 0, so a refusal that writes nothing leaves it empty.
halvard_coop_result encode(const halvard_coop_message& m, Bytes& out) {
    out.assign(64 * 1024, 0);
    std::size_t written = 0;
    const halvard_coop_result r = halvard_coop_encode(&m, out.data(), out.size(), &written);
    out.resize(written);
    return r;
}

TEST(CoopRefuse, EveryListedValueIsRefusedAndTheSameStructWithoutItIsSent) {
    auto messages = std::make_unique<Messages>();
    for (const Refusal& r : refusals) {
        // Many rows share one valid message, so it is only read here. The spoiling is done on a
        // copy, which keeps the rows independent of their order.
        halvard_coop_message& valid = (*messages).*(r.message);
        Bytes bytes;
        // A message that is invalid before it is spoilt would make its refusal meaningless, so
        // this ends the test, while a wrong refusal below is noted and the remaining rows still
        // run.
        ASSERT_EQ(encode(valid, bytes), HALVARD_COOP_OK) << r.what << " (unspoilt)";
        EXPECT_TRUE(Packet::decode(bytes).ok()) << r.what << " (unspoilt)";

        auto spoilt = std::make_unique<halvard_coop_message>(valid);
        r.spoil(*spoilt);
        EXPECT_EQ(encode(*spoilt, bytes), HALVARD_COOP_ERR_ARGUMENT) << r.what;
        // The buffer still held the valid encoding before this call, so finding it empty shows
        // that a refusal reports no bytes.
        EXPECT_TRUE(bytes.empty()) << r.what;
    }
}

TEST(CoopRefuse, BoundaryValuesJustInsideAreSent) {
    auto messages = std::make_unique<Messages>();
    halvard_coop_message& m = messages->state;
    // The nearest float below the limit: floats near 100000 are 1/128 apart, so this is
    // 99999.9921875. The velocity on the next line is about -999.99994 by the same step towards
    // zero.
    player(m).pos.x = std::nextafter(100000.0f, 0.0f);
    player(m).vel.y = std::nextafter(-1000.0f, 0.0f);
    // A heading has no range and need only be finite, so even this one is sent.
    player(m).heading = 1e30f;
    player(m).flags = HALVARD_COOP_PLAYER_IN_VEHICLE;
    player(m).vehicle = 4;
    player(m).seat = 15;
    Bytes bytes;
    EXPECT_EQ(encode(m, bytes), HALVARD_COOP_OK);
    vehicle(messages->update).rot.w = 1.2f;  // rescaled by the reader, not refused
    EXPECT_EQ(encode(messages->update, bytes), HALVARD_COOP_OK);
    // The most cars that mode whole takes, one fewer than the refused 17. Each needs a rotation,
    // as only the first has one.
    lists(messages->report).car_count = 16;
    for (auto& car : lists(messages->report).cars) {
        car.rot.w = 1;
    }
    EXPECT_EQ(encode(messages->report, bytes), HALVARD_COOP_OK);
}

// A set of `cars` cars (every third with a look of a few pairs) and `peds` pedestrians.
std::unique_ptr<halvard_coop_traffic_whole> traffic_set(std::size_t cars, std::size_t peds) {
    auto set = std::make_unique<halvard_coop_traffic_whole>();
    std::memset(set.get(), 0, sizeof *set);
    set->car_count = static_cast<std::uint16_t>(cars);
    for (std::size_t i = 0; i < cars; ++i) {
        auto& car = set->cars[i];
        // Ids follow the index, so the split test can tell a lost, repeated or misplaced car from
        // its id alone.
        car.id = static_cast<std::uint16_t>(i + 1);
        car.pos = {static_cast<float>(i), 2, 3};
        car.rot.w = 1;
        car.level = static_cast<std::uint8_t>(i % 6);
        // Looks of differing length make the cars differ in encoded size, so parts need not all
        // hold the same number of them. Car 3 has a look of 3 pairs and car 6 one of 1 pair, while
        // car 4 has a pair count but no look.
        car.has_look = i % 3 == 0;
        car.look.pair_count = static_cast<std::uint8_t>(i % 5);
    }
    // Set even when there are no pedestrians, so the list is then present but empty, which is not
    // the same as absent.
    set->has_peds = 1;
    set->ped_count = static_cast<std::uint16_t>(peds);
    for (std::size_t i = 0; i < peds; ++i) {
        set->peds[i].id = static_cast<std::uint16_t>(500 + i);
        set->peds[i].pos = {1, static_cast<float>(i), 3};
        set->peds[i].extra = static_cast<std::uint8_t>(i % 2);
    }
    return set;
}

TEST(CoopSplit, ThePartsPutTogetherAreTheReport) {
    // Runs once for each kind of message the splitter can produce: 0 gives traffic reports and 1
    // gives dispatch reports.
    for (const int dispatch : {0, 1}) {
        const auto set = traffic_set(HALVARD_COOP_SET_MAX_CARS, 100);
        std::vector<halvard_coop_datagram> parts(HALVARD_COOP_MAX_PARTS);
        std::size_t count = 0;
        ASSERT_EQ(halvard_coop_split_traffic_report(dispatch, 9, 77, set.get(), parts.data(),
                                                    parts.size(), &count),
                  HALVARD_COOP_OK);
        // With a single part there would be nothing to put together, and the checks below would
        // prove little.
        ASSERT_GT(count, 1u);
        std::vector<std::uint16_t> car_ids;
        std::vector<std::uint16_t> ped_ids;
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_LE(parts[i].size, HALVARD_COOP_MAX_DATAGRAM);
            auto decoded = Packet::decode(ByteView(parts[i].bytes, parts[i].size));
            ASSERT_TRUE(decoded.ok()) << "part " << i;
            // A dispatch report wraps an ordinary traffic report, so both kinds come down to the
            // same type and share the checks that follow.
            const TrafficReport* r = dispatch != 0 ? &decoded.packet().get<DispatchReport>()->report
                                                   : decoded.packet().get<TrafficReport>();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->session, 9u);
            EXPECT_EQ(r->set_id, 77u);
            EXPECT_EQ(r->mode, TrafficMode::Part);
            // The parts come out in order, numbered from 0, and each one carries the total.
            EXPECT_EQ(r->part, i);
            EXPECT_EQ(r->parts, count);
            for (const auto& car : r->cars) {
                car_ids.push_back(car.id);
            }
            // The pedestrian list must be present in every part, even in one that brings no
            // pedestrians.
            ASSERT_TRUE(r->peds.has_value());
            for (const auto& ped : *r->peds) {
                ped_ids.push_back(ped.id);
            }
        }
        // The sizes must agree before the loops index the set by position. Equal sizes and equal
        // ids at each place then show that nothing was lost, doubled or reordered across the
        // parts.
        ASSERT_EQ(car_ids.size(), set->car_count);
        ASSERT_EQ(ped_ids.size(), set->ped_count);
        for (std::size_t i = 0; i < car_ids.size(); ++i) {
            EXPECT_EQ(car_ids[i], set->cars[i].id);
        }
        for (std::size_t i = 0; i < ped_ids.size(); ++i) {
            EXPECT_EQ(ped_ids[i], set->peds[i].id);
        }
    }
}

TEST(CoopSplit, SaysHowManyPartsItNeedsAndRefusesWhatTheEncodersRefuse) {
    const auto set = traffic_set(60, 20);
    // Room for one part only, though 60 cars and 20 pedestrians need more.
    std::vector<halvard_coop_datagram> parts(1);
    std::size_t count = 0;
    EXPECT_EQ(
        halvard_coop_split_traffic_report(0, 9, 1, set.get(), parts.data(), parts.size(), &count),
        HALVARD_COOP_ERR_BUFFER);
    // The count is filled in even though the call failed, so a caller can learn how many datagrams
    // to provide and call again.
    EXPECT_GT(count, 1u);

    // A report with no cars or pedestrians still makes one part, not none.
    const auto empty = traffic_set(0, 0);
    EXPECT_EQ(halvard_coop_split_traffic_report(0, 9, 1, empty.get(), parts.data(), 1, &count),
              HALVARD_COOP_OK);
    EXPECT_EQ(count, 1u);

    set->cars[7].rot.w = 0;
    // With room for the largest number of parts, the error can only come from the zero rotation of
    // the one car and not from the buffer.
    std::vector<halvard_coop_datagram> many(HALVARD_COOP_MAX_PARTS);
    EXPECT_EQ(
        halvard_coop_split_traffic_report(0, 9, 1, set.get(), many.data(), many.size(), &count),
        HALVARD_COOP_ERR_ARGUMENT);
    // The car is put right again, so that session 0 is the only thing left to refuse in the next
    // call.
    set->cars[7].rot.w = 1;
    EXPECT_EQ(
        halvard_coop_split_traffic_report(0, 0, 1, set.get(), many.data(), many.size(), &count),
        HALVARD_COOP_ERR_ARGUMENT);
}

TEST(CoopVersion, TheLibrarySaysItsVersionAsTheHeaderDoes) {
    halvard_coop_version_info info{};
    ASSERT_EQ(halvard_coop_version_get(&info), HALVARD_COOP_OK);
    // The macros are compiled into this test while the values come from the library, so a header
    // and a library of different versions fail here.
    EXPECT_EQ(info.major, HALVARD_COOP_VERSION_MAJOR);
    EXPECT_EQ(info.minor, HALVARD_COOP_VERSION_MINOR);
    EXPECT_EQ(info.patch, HALVARD_COOP_VERSION_PATCH);
    EXPECT_EQ(info.protocol, HALVARD_COOP_PROTOCOL_VERSION);
    EXPECT_STREQ(info.text, HALVARD_COOP_VERSION_STRING);
    EXPECT_STREQ(halvard_coop_version(), HALVARD_COOP_VERSION_STRING);
    // A null pointer is answered with the argument error instead of being written through.
    EXPECT_EQ(halvard_coop_version_get(nullptr), HALVARD_COOP_ERR_ARGUMENT);
}

}  // namespace
}  // namespace halvard
