// Cutting a traffic set into datagram-sized parts, putting the parts together again, and the
// nearest-first order used to choose what a follower is sent.
#include "halvard/proto/traffic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "halvard/proto/packet.hpp"
#include "traffic_samples.hpp"

namespace halvard {
namespace {

using namespace traffic_samples;

// ---- Splitting and reassembly ----------------------------------------------------------------

std::vector<std::size_t> car_counts(const std::vector<TrafficLists>& parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) {
        out.push_back(p.cars.size());
    }
    return out;
}

TEST(TrafficSplit, CutsAtTheDatagramBudget) {
    const std::vector<TrafficCar> looks(30, car_with_look(1, 0));  // 61 bytes each
    EXPECT_EQ(car_counts(traffic::split_set(looks, std::nullopt, 14)),
              (std::vector<std::size_t>{19, 11}));

    const auto empty = traffic::split_set({}, std::nullopt, 14);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].cars.empty());
    EXPECT_FALSE(empty[0].peds);
    const auto empty_peds = traffic::split_set({}, std::vector<TrafficPed>{}, 14);
    ASSERT_EQ(empty_peds.size(), 1u);
    EXPECT_TRUE(empty_peds[0].peds && empty_peds[0].peds->empty());

    // 19 cars (1159) leave 22 bytes: the pedestrians start a new part, which carries an empty
    // pedestrian list in the first part too.
    const auto mixed = traffic::split_set(std::vector<TrafficCar>(19, car_with_look(1, 0)),
                                          std::vector<TrafficPed>(40, make_ped(1)), 14);
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(car_counts(mixed), (std::vector<std::size_t>{19, 0, 0}));
    EXPECT_EQ(mixed[0].peds->size(), 0u);
    EXPECT_EQ(mixed[1].peds->size(), 39u);  // 39 * 30 = 1170
    EXPECT_EQ(mixed[2].peds->size(), 1u);

    // Records that fill the 1181 bytes exactly still share one part.
    std::vector<TrafficCar> exact(4, car_with_look(1, 24));                              // 4 * 253
    exact.insert(exact.end(), {make_car(2), car_with_look(3, 0), car_with_look(4, 0)});  // 169
    exact.push_back(make_car(5));
    EXPECT_EQ(car_counts(traffic::split_set(exact, std::nullopt, 14)),
              (std::vector<std::size_t>{7, 1}));
    std::vector<TrafficPed> exact_peds(12, make_ped(1, 3));                 // 12 * 32
    exact_peds.insert(exact_peds.end(), 26, make_ped(2));                   // 25 * 30 fit
    const auto filled = traffic::split_set({make_car(1)}, exact_peds, 14);  // 47 + 384 + 750
    ASSERT_EQ(filled.size(), 2u);
    EXPECT_EQ(filled[0].peds->size(), 37u);
    EXPECT_EQ(filled[1].peds->size(), 1u);

    // A larger header leaves a smaller budget.
    EXPECT_EQ(car_counts(traffic::split_set(looks, std::nullopt, 1195 - 122)),
              (std::vector<std::size_t>(15, 2)));
}

TEST(TrafficSplit, KeepsAtMost255Parts) {
    // 253-byte cars go four to a part.
    const std::vector<TrafficCar> cars(4 * 256, car_with_look(1, 24));
    const auto parts = traffic::split_set(cars, std::nullopt, 14);
    ASSERT_EQ(parts.size(), 255u);
    EXPECT_EQ(parts.back().cars.size(), 4u);
}

// Cars of ids from 0, every `look_every`-th with a look of fewer than `pair_kinds` pairs, the
// others a metre apart.
std::vector<TrafficCar> mixed_cars(std::uint16_t count, std::uint16_t look_every,
                                   std::uint16_t pair_kinds) {
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 0; i < count; ++i) {
        cars.push_back(i % look_every == 0 ? car_with_look(i, i % pair_kinds)
                                           : make_car(i, {float(i), 0, 0}));
    }
    return cars;
}

// Pedestrians of ids from `first` with extras 0 to `extra_kinds - 1` in turn.
std::vector<TrafficPed> mixed_peds(std::uint16_t count, std::uint16_t first,
                                   std::uint16_t extra_kinds) {
    std::vector<TrafficPed> peds;
    for (std::uint16_t i = 0; i < count; ++i) {
        peds.push_back(make_ped(static_cast<std::uint16_t>(first + i),
                                static_cast<std::uint8_t>(i % extra_kinds)));
    }
    return peds;
}

TEST(TrafficSplit, EncodedSetPartsDecodeAndReassemble) {
    const std::vector<TrafficCar> cars = mixed_cars(40, 3, 5);
    const std::vector<TrafficPed> peds = mixed_peds(50, 100, 2);
    for (const bool dispatch : {false, true}) {
        SCOPED_TRACE(dispatch);
        const auto datagrams = dispatch ? TrafficMsg::encode_dispatch_set(1000, 4, 77, cars, peds)
                                        : TrafficMsg::encode_set(1000, 4, 77, cars, peds);
        ASSERT_GE(datagrams.size(), 3u);
        SetAssembler sets;
        std::optional<TrafficLists> whole;
        // Last part first: nothing completes until every part is in.
        for (std::size_t k = 0; k < datagrams.size(); ++k) {
            const Bytes& d = datagrams[datagrams.size() - 1 - k];
            ASSERT_LE(d.size(), max_datagram);
            ASSERT_EQ(d[5], dispatch ? traffic::kind_dispatch_set : traffic::kind_set);
            const auto p = Packet::decode(d);
            ASSERT_TRUE(p);
            const TrafficMsg& m =
                dispatch ? p.packet().get<DispatchSet>()->msg : p.packet().get<TrafficSet>()->msg;
            EXPECT_EQ(m.clock_ms, 1000u);
            EXPECT_EQ(m.owner, 4);
            EXPECT_EQ(m.mode, TrafficMode::Part);
            EXPECT_EQ(m.part, datagrams.size() - 1 - k);
            EXPECT_EQ(m.parts, datagrams.size());
            EXPECT_FALSE(whole);
            whole = sets.add(m.set_id, m.part, m.parts, m.cars, m.peds);
        }
        ASSERT_TRUE(whole);
        // These records survive quantisation unchanged.
        EXPECT_EQ(whole->cars, cars);
        EXPECT_EQ(whole->peds, peds);
    }
}

// Records written one after another into one buffer, and a view of each.
struct Written {
    Bytes bytes;
    std::vector<ByteView> cars;
    std::vector<ByteView> peds;

    Written(const std::vector<TrafficCar>& car_list, const std::vector<TrafficPed>& ped_list) {
        W w;
        std::vector<std::size_t> ends{0};
        for (const TrafficCar& c : car_list) {
            c.write(w);
            ends.push_back(w.size());
        }
        for (const TrafficPed& p : ped_list) {
            p.write(w);
            ends.push_back(w.size());
        }
        bytes = w.take();
        for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
            const ByteView view = ByteView(bytes).subspan(ends[k], ends[k + 1] - ends[k]);
            (k < car_list.size() ? cars : peds).push_back(view);
        }
    }
};

TEST(TrafficSplit, WrittenRecordsMakeTheSameDatagramsAsTheRecords) {
    const std::vector<TrafficCar> cars = mixed_cars(300, 4, 25);
    const std::vector<TrafficPed> peds = mixed_peds(400, 0, 3);
    // Many parts, a part full of 255 small records, one record, none.
    const std::vector<TrafficPed> small(600, make_ped(1));
    struct Case {
        std::vector<TrafficCar> cars;
        std::optional<std::vector<TrafficPed>> peds;
    };
    const Case cases[] = {{cars, peds},
                          {cars, std::nullopt},
                          {{}, small},
                          {{make_car(9)}, std::vector<TrafficPed>{}},
                          {{}, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cars.size() << " cars, "
                                        << (c.peds ? c.peds->size() : 0) << " pedestrians");
        const Written written(c.cars, c.peds.value_or(std::vector<TrafficPed>{}));
        std::optional<std::span<const ByteView>> ped_views;
        if (c.peds) {
            ped_views = written.peds;
        }
        EXPECT_EQ(TrafficMsg::encode_set(9, 2, 300, traffic::WrittenLists{written.cars, ped_views}),
                  TrafficMsg::encode_set(9, 2, 300, c.cars, c.peds));
        // An update holds what fits one datagram, as the message writer cuts it.
        const TrafficMsg update{9, 2, 300, TrafficMode::Update, 0, 0, c.cars, std::nullopt};
        EXPECT_EQ(TrafficMsg::encode_update(9, 2, 300, written.cars),
                  update.encode(traffic::kind_set));
    }
}

// Parts whose content tells which (set, part) they came from.
std::vector<TrafficCar> tagged(std::uint16_t set, std::uint8_t part) {
    return {make_car(static_cast<std::uint16_t>(set * 10 + part))};
}

std::vector<std::uint16_t> ids(const std::vector<TrafficCar>& cars) {
    std::vector<std::uint16_t> out;
    for (const auto& c : cars) {
        out.push_back(c.id);
    }
    return out;
}

TEST(SetAssembler, CompletesOnTheLastMissingPartInAnyOrder) {
    SetAssembler a;
    EXPECT_FALSE(a.add(1, 1, 2, tagged(1, 1), std::nullopt));
    EXPECT_FALSE(a.add(1, 1, 2, tagged(1, 1), std::nullopt));  // duplicate
    const auto whole = a.add(1, 0, 2, tagged(1, 0), std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ids(whole->cars), (std::vector<std::uint16_t>{10, 11}));
    EXPECT_FALSE(whole->peds);
    // Late copies of a finished set are dropped, and so is a disagreeing part count.
    EXPECT_FALSE(a.add(1, 0, 2, tagged(1, 0), std::nullopt));
    EXPECT_FALSE(a.add(1, 0, 1, tagged(1, 0), std::nullopt));
    EXPECT_TRUE(a.slots.empty());
    EXPECT_TRUE(a.active);
}

TEST(SetAssembler, ANewerSetReplacesAnUnfinishedOneAndOlderSetsAreDropped) {
    SetAssembler a;
    EXPECT_FALSE(a.add(5, 0, 3, tagged(5, 0), std::nullopt));  // part 1 of set 5 is lost
    EXPECT_FALSE(a.add(5, 2, 3, tagged(5, 2), std::nullopt));
    EXPECT_FALSE(a.add(6, 1, 2, tagged(6, 1), std::nullopt));
    EXPECT_FALSE(a.add(5, 1, 3, tagged(5, 1), std::nullopt));  // too late: set 6 started
    EXPECT_FALSE(a.add(6, 1, 3, tagged(6, 1), std::nullopt));  // disagrees on the count
    EXPECT_FALSE(a.add(6, 2, 2, tagged(6, 2), std::nullopt));  // no such part
    const auto whole = a.add(6, 0, 2, tagged(6, 0), std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ids(whole->cars), (std::vector<std::uint16_t>{60, 61}));
}

// `takes` answers beforehand what `add` will do with a part: keep it, or drop it unchanged.
TEST(SetAssembler, TakesTellsWhetherAddKeepsThePart) {
    struct Part {
        std::uint16_t set_id;
        std::uint8_t part, parts;
        bool kept;
    };
    const Part parts[] = {
        {5, 0, 3, true},  {5, 0, 3, false},  // duplicate
        {5, 3, 3, false},                    // no such part
        {5, 1, 2, false},                    // disagrees on the count
        {4, 1, 3, false},                    // older set
        {6, 1, 2, true},  {5, 1, 3, false},  // set 6 replaced set 5
        {6, 0, 2, true},                     // completes set 6
        {6, 0, 2, false},                    // late copy of a finished set
        {7, 0, 1, true},                     // a newer set of one part
    };
    SetAssembler a;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        const Part& p = parts[i];
        const SetAssembler before = a;
        const bool takes = a.takes(p.set_id, p.part, p.parts);
        a.add(p.set_id, p.part, p.parts, tagged(p.set_id, p.part), std::nullopt);
        EXPECT_EQ(takes, p.kept) << "part " << i;
        if (!takes) {
            EXPECT_EQ(a.slots, before.slots) << "part " << i;
            EXPECT_EQ(a.set_id, before.set_id) << "part " << i;
        }
    }
}

TEST(SetAssembler, SetIdsCompareWithWrapAround) {
    struct Case {
        std::uint16_t first;
        std::uint16_t second;
        bool second_taken;
    };
    const Case cases[] = {
        {65535, 0, true}, {0, 65535, false}, {10, 11, true},
        {11, 10, false},  {0, 32767, true},  {0, 32768, false},  // half way round counts as older
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.first << " then " << k.second);
        SetAssembler a;
        EXPECT_FALSE(a.add(k.first, 0, 2, tagged(1, 0), std::nullopt));
        EXPECT_EQ(a.add(k.second, 0, 1, tagged(2, 0), std::nullopt).has_value(), k.second_taken);
        EXPECT_EQ(a.set_id, k.second_taken ? k.second : k.first);
    }
}

TEST(SetAssembler, PedestrianListsJoinWhenAnyStoredPartHasOne) {
    const std::vector<TrafficPed> two{make_ped(1), make_ped(2)};
    SetAssembler a;
    EXPECT_FALSE(a.add(3, 0, 3, {}, std::nullopt));
    EXPECT_FALSE(a.add(3, 1, 3, {}, two));
    auto whole = a.add(3, 2, 3, {}, std::vector<TrafficPed>{make_ped(3)});
    ASSERT_TRUE(whole && whole->peds);
    ASSERT_EQ(whole->peds->size(), 3u);
    EXPECT_EQ((*whole->peds)[2].id, 3);

    // A set whose parts carry only empty lists still says "no pedestrians".
    EXPECT_FALSE(a.add(4, 0, 2, {}, std::vector<TrafficPed>{}));
    whole = a.add(4, 1, 2, {}, std::nullopt);
    ASSERT_TRUE(whole && whole->peds);
    EXPECT_TRUE(whole->peds->empty());

    // A dropped duplicate does not add a pedestrian list that no stored part had.
    EXPECT_FALSE(a.add(5, 0, 2, {}, std::nullopt));
    EXPECT_FALSE(a.add(5, 0, 2, {}, two));
    whole = a.add(5, 1, 2, {}, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->peds);
}

// ---- Nearest first ---------------------------------------------------------------------------

TEST(TrafficNearest, OrdersByDistanceThenIndexWithNaNLast) {
    const std::vector<Vec3> points{
        {10, 0, 0}, {0, 0, 3}, {nan_f, 0, 0}, {-3, 0, 0}, {0, 1, 0}, {0, 0, -3}, {100, 100, 100},
    };
    const auto order = traffic::nearest_first(
        points, [](const Vec3& p) { return p; }, Vec3{});
    EXPECT_EQ(order, (std::vector<std::size_t>{4, 1, 3, 5, 0, 6, 2}));

    std::vector<TrafficCar> cars{make_car(1, {50, 0, 0}), make_car(2, {5, 5, 5})};
    const auto by_car = traffic::nearest_first(
        cars, [](const TrafficCar& c) { return c.pos; }, Vec3{50, 1, 0});
    EXPECT_EQ(by_car, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(traffic::nearest_first(
                    std::vector<Vec3>{}, [](const Vec3& p) { return p; }, Vec3{})
                    .empty());
}

}  // namespace
}  // namespace halvard
