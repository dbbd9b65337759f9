// Traffic records and messages: exact bytes, quantisation, total readers, the fitting of lists
// into one datagram, look versions, and the traffic extension records.
#include "halvard/proto/traffic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "halvard/proto/packet.hpp"
#include "traffic_samples.hpp"

namespace halvard {
namespace {

using namespace traffic_samples;

// ---- Record layouts --------------------------------------------------------------------------

TEST(TrafficCar, WritesEveryFieldAtItsOffset) {
    // The field values are picked so that each lands as distinct bytes. In vel, 1.5 becomes 150 at
    // scale 100, -400 would be -40000 and is clamped to -32767 (01 80), and 0.125 gives 12.5,
    // which rounds to 13. With one look pair the record is 69 bytes, so the leading length byte,
    // which does not count itself, holds 68.
    TrafficCar c;
    c.id = 0x1234;
    c.ident = {1, 2, 3, 4, 5, 6, 7, 8};
    c.pos = {1.0f, -2.0f, 0.5f};
    c.rot = {0, 0, 0, 1};
    c.vel = {1.5f, -400.0f, 0.125f};
    c.kind = 7;
    c.flags = 0x80;
    c.aux = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    c.extras = {5, 6, 7, 8};
    c.level = 2;
    // The mark shares a byte with the pair count: the top bit is the mark and the low bits the
    // count, so a marked look with one pair gives 0x81.
    c.look = TrafficLook{{0x11223344, 0x55667788}, {{1, 2}}, true};
    const Bytes expected{
        68,   0x34, 0x12,                                      // L, id
        1,    2,    3,    4,    5,    6,    7,    8,           // ident
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0,        // pos x, y
        0x00, 0x00, 0x00, 0x3F,                                // pos z
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F,        // rot
        0x96, 0x00, 0x01, 0x80, 0x0D, 0x00,                    // vel 150, -32767, 13
        7,    0x80,                                            // kind, flags
        0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,        // aux
        5,    6,    7,    8,    2,                             // extras, level
        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x81,  // look head, mark | 1 pair
        1,    0,    0,    0,    2,    0,    0,    0,
    };
    EXPECT_EQ(car_bytes(c), expected);
    EXPECT_EQ(c.wire_size(), expected.size());
}

// A record ends after the last optional block it needs: 47 bytes for the fixed part, 51 with
// extras, 52 with level, 61 with a look head, then 8 per pair. A later block drags in the earlier
// ones, because a reader finds them by offset alone. The cap of 24 pairs keeps the length in one
// byte: 61 + 8 * 24 = 253 gives L = 252, while a 25th pair would need L = 260.
TEST(TrafficCar, PicksTheShortestFormThatHoldsIt) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 4> extras;
        std::uint8_t level;
        std::optional<std::size_t> look_pairs;
        std::size_t size;
    };
    const Case cases[] = {
        {"plain", {0, 1, 2, 3}, 0, std::nullopt, 47},
        {"extras", {4, 1, 2, 3}, 0, std::nullopt, 51},
        {"level", {0, 255, 255, 255}, 3, std::nullopt, 52},
        {"look, no pairs", {0, 255, 255, 255}, 0, 0, 61},
        {"look, 24 pairs", {0, 255, 255, 255}, 0, 24, 61 + 8 * 24},
        {"look, 30 pairs written as 24", {0, 255, 255, 255}, 0, 30, 61 + 8 * 24},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TrafficCar c = make_car(5);
        c.extras = k.extras;
        c.level = k.level;
        // The sample car replaces the whole of c, so the extras and level set just above count
        // only in rows without a look.
        if (k.look_pairs) {
            c = car_with_look(5, *k.look_pairs);
        }
        const Bytes b = car_bytes(c);
        ASSERT_EQ(b.size(), k.size);
        EXPECT_EQ(c.wire_size(), k.size);
        // L is the number of bytes after the length byte, hence one less than the record size.
        EXPECT_EQ(b[0], k.size - 1);
        const auto back = read_lists(raw_car_list({b}));
        ASSERT_TRUE(back);
        ASSERT_EQ(back->cars.size(), 1u);
        const TrafficCar& got = back->cars[0];
        // A first extra of 0 means there are none, so the other three are not sent. The plain row
        // writes {0, 1, 2, 3} and gets back {0, 255, 255, 255}; nothing may rely on the last three
        // surviving when the first is 0.
        if (k.extras[0] == 0 && !k.look_pairs && k.level == 0) {
            // The short form has no extras: they read as none.
            EXPECT_EQ(got.extras, (std::array<std::uint8_t, 4>{0, 255, 255, 255}));
        } else if (!k.look_pairs) {
            EXPECT_EQ(got.extras, k.extras);
        }
        EXPECT_EQ(got.look.has_value(), k.look_pairs.has_value());
        if (k.look_pairs) {
            EXPECT_EQ(got.look->pairs.size(), std::min<std::size_t>(*k.look_pairs, 24));
        }
    }
}

// Writer and reader treat an excess level differently: the writer lowers 9 to the maximum 5,
// whereas a 9 found on the wire reads as 0 and does not cause the list to be refused.
TEST(TrafficCar, LevelIsCappedOnWritingAndRefusedValuesReadAsZero) {
    TrafficCar c = make_car(1);
    c.level = 9;
    Bytes b = car_bytes(c);
    ASSERT_EQ(b.size(), 52u);
    // Without a look the level is the last byte of the 52-byte form, right after the 47 fixed
    // bytes and the 4 extras.
    EXPECT_EQ(b[51], 5);
    EXPECT_EQ(read_lists(raw_car_list({b}))->cars[0].level, 5);
    b[51] = 9;
    EXPECT_EQ(read_lists(raw_car_list({b}))->cars[0].level, 0);
}

// The length byte, not the set of known fields, decides where the next record starts. Optional
// blocks are read only when the record holds them completely, and what is left over is skipped.
TEST(TrafficCar, LongerRecordsFromNewerTrainersAreSkippedOver) {
    TrafficCar c = make_car(1);
    c.extras = {1, 2, 3, 4};
    c.level = 4;
    Bytes longer = car_bytes(c);  // L = 51
    // 51 known bytes plus 4 unknown ones. Those 4 sit where a look would begin, but a look needs
    // at least 9 bytes, so none is read.
    longer[0] = 55;
    longer.insert(longer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    Bytes between = car_bytes(make_car(2));  // L = 46, then 2 unknown bytes
    // 46 fixed bytes plus 2. The extras need 4 bytes, so the 2 are ignored and the extras take
    // their defaults, not 0xDD.
    between[0] = 48;
    between.insert(between.end(), {0xDD, 0xDD});
    const auto back = read_lists(raw_car_list({longer, between, car_bytes(make_car(3))}));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->cars.size(), 3u);
    EXPECT_EQ(back->cars[0].extras, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(back->cars[0].level, 4);
    EXPECT_FALSE(back->cars[0].look);
    EXPECT_EQ(back->cars[1].id, 2);
    EXPECT_EQ(back->cars[1].extras, (std::array<std::uint8_t, 4>{0, 255, 255, 255}));
    // The third car reads correctly only if the reader jumped to the exact end of both odd-sized
    // records before it.
    EXPECT_EQ(back->cars[2].id, 3);
}

// The reader rescales a rotation to unit length when its norm is large enough: 0.8 is accepted and
// becomes 1, but 0.42 and 0 are refused. One bad rotation makes the whole list unreadable, which
// is why the check is on back and not on the car.
TEST(TrafficCar, RotationIsNormalisedOrRefused) {
    struct Case {
        Quat written;
        std::optional<Quat> read;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, Quat{0, 0, 0, 1}},
        {{0, 0, 0, 0.8f}, Quat{0, 0, 0, 1}},
        {{0.6f, 0, 0, 0.8f}, Quat{0.6f, 0, 0, 0.8f}},
        {{0, 0, 0, 0}, std::nullopt},          // norm 0
        {{0, 0, 0.3f, 0.3f}, std::nullopt},    // norm 0.42
        {{nan_f, 0, 0, 1}, Quat{0, 0, 0, 1}},  // a non-finite component is sent as 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.written.x << " " << k.written.w);
        TrafficCar c = make_car(1);
        c.rot = k.written;
        const auto back = read_lists(raw_car_list({car_bytes(c)}));
        ASSERT_EQ(back.has_value(), k.read.has_value());
        if (k.read) {
            const Quat q = back->cars[0].rot;
            // The tolerance leaves room for the wire step of 1/32767, about 0.00003 per component.
            EXPECT_NEAR(q.x, k.read->x, 1e-4);
            EXPECT_NEAR(q.y, k.read->y, 1e-4);
            EXPECT_NEAR(q.z, k.read->z, 1e-4);
            EXPECT_NEAR(q.w, k.read->w, 1e-4);
        }
    }
    // A quaternion longer than 1 saturates each component at 32767 on the wire.
    TrafficCar c = make_car(1);
    // 1.2 * 32767 is about 39320, beyond a signed 16-bit value. The rotation starts at offset 23
    // with two bytes per component, which puts w at 29.
    c.rot = {0, 0, 0, 1.2f};
    const Bytes b = car_bytes(c);
    EXPECT_EQ(i16_at(b, 29), 32767);
    EXPECT_FLOAT_EQ(read_lists(raw_car_list({b}))->cars[0].rot.w, 1.0f);
}

// The pedestrian's fixed part is 30 bytes, with the heading at offset 23 and the two velocity
// components after it. The heading of 190 is sent as -170 * 100 = -17000, bytes 98 BD, and the
// velocity as 100 and -100.
TEST(TrafficPed, WritesEveryFieldAtItsOffset) {
    TrafficPed p;
    p.id = 0x0102;
    p.pos = {0, 0, 0};
    p.heading = 190;
    p.vel = {1, -1};
    p.flags = 0x02;
    p.extra = 3;
    p.extra_arg = 4;
    Bytes expected{31, 0x02, 0x01};
    expected.insert(expected.end(), 8 + 12, 0);  // ident, pos
    expected.insert(expected.end(), {0x98, 0xBD, 0x64, 0x00, 0x9C, 0xFF, 0x02, 3, 4});
    EXPECT_EQ(ped_bytes(p), expected);

    // extra decides the form for both trailing bytes: once it is 0, extra_arg is dropped as well,
    // although it still holds 4.
    p.extra = 0;
    const Bytes short_form = ped_bytes(p);
    ASSERT_EQ(short_form.size(), 30u);
    EXPECT_EQ(short_form[0], 29);
}

TEST(TrafficPed, RoundTripsAndSkipsUnknownTrailingBytes) {
    Bytes longer = ped_bytes(make_ped(1));  // L = 29
    // One byte past the fixed 29 is not enough for the pair of extra and extra_arg, so 0x77 must
    // not show up as extra; the defaults 0 and 255 are expected instead.
    longer[0] = 30;
    longer.push_back(0x77);
    Bytes body{0x01, 0x00, 0x03};  // pedestrians follow, no cars, three of them
    for (const Bytes& rec : {longer, ped_bytes(make_ped(2, 6)), ped_bytes(make_ped(3))}) {
        body.insert(body.end(), rec.begin(), rec.end());
    }
    const auto back = read_lists(body);
    ASSERT_TRUE(back && back->peds);
    ASSERT_EQ(back->peds->size(), 3u);
    const TrafficPed& a = (*back->peds)[0];
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.extra, 0);
    EXPECT_EQ(a.extra_arg, 255);
    EXPECT_FLOAT_EQ(a.heading, 45.0f);
    EXPECT_FLOAT_EQ(a.vel.x, 1.5f);
    EXPECT_FLOAT_EQ(a.vel.y, -2.25f);
    EXPECT_EQ(a.pos, (Vec3{10, 20, 30}));
    EXPECT_EQ((*back->peds)[1].extra, 6);
    EXPECT_EQ((*back->peds)[1].extra_arg, 9);
    EXPECT_EQ((*back->peds)[2].id, 3);
}

// The value is multiplied by the scale, rounded with halves going away from zero, and clamped to
// the symmetric range of -32767 to 32767. Thus 0.125 * 100 = 12.5 gives 13 and -12.5 gives -13.
// Infinity counts as non-finite and becomes 0, unlike a huge finite value such as 1e30, which
// saturates.
TEST(TrafficQuantise, RoundsHalfAwayAndNeverWritesMinus32768) {
    struct Case {
        float value;
        float scale;
        std::int16_t wire;
    };
    const Case cases[] = {
        {400.0f, 100, 32767},    {-400.0f, 100, -32767}, {0.125f, 100, 13},
        {-0.125f, 100, -13},     {0.124f, 100, 12},      {-1.0f, 32767, -32767},
        {-1.01f, 32767, -32767}, {nan_f, 100, 0},        {inf_f, 100, 0},
        {-inf_f, 32767, 0},      {1e30f, 100, 32767},    {-1e30f, 100, -32767},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(traffic::quantise(k.value, k.scale), k.wire) << k.value << " x " << k.scale;
    }
}

// Headings are brought into the range from -180 up to but not including 180, then multiplied by
// 100. Without the wrap 359.5 would be 35950 and saturate at 32767, a wrong direction; wrapped it
// is -0.5, sent as -50. Both 180 and 540 come out as -180, and a non-finite heading is sent as 0.
TEST(TrafficPed, HeadingIsWrappedBeforeQuantising) {
    struct Case {
        float heading;
        std::int16_t wire;
    };
    const Case cases[] = {
        {190, -17000}, {180, -18000}, {-180, -18000},  {540, -18000}, {-190, 17000},
        {0, 0},        {359.5f, -50}, {-720.25f, -25}, {nan_f, 0},    {inf_f, 0},
    };
    for (const Case& k : cases) {
        TrafficPed p = make_ped(1);
        p.heading = k.heading;
        const Bytes b = ped_bytes(p);
        EXPECT_EQ(i16_at(b, 23), k.wire) << k.heading;
    }
    TrafficPed p = make_ped(1);
    p.heading = 190;
    Bytes body{0x01, 0x00, 0x01};
    const Bytes rec = ped_bytes(p);
    body.insert(body.end(), rec.begin(), rec.end());
    // The receiver gets the wrapped angle, so a heading does not compare equal to the one set by
    // the sender unless that was already in range.
    EXPECT_FLOAT_EQ((*read_lists(body)->peds)[0].heading, -170.0f);
}

// ---- Looks -----------------------------------------------------------------------------------

TEST(TrafficLook, VersionIsTheFoldedHashOfItsWords) {
    // Literal values pin the hash itself: a changed algorithm or word order fails here even if the
    // code still agrees with itself. An empty look has a non-zero version too.
    EXPECT_EQ(TrafficLook{}.version(), 0xE8DF7BDCu);
    const TrafficLook look{{0x11223344, 0x55667788}, {{1, 2}, {3, 4}}, true};
    EXPECT_EQ(look.version(), 0x113C95C7u);

    TrafficLook unmarked = look;
    // The mark and the order of the pairs are part of the version, so looks that differ only in
    // these get different versions.
    unmarked.mark = false;
    EXPECT_NE(unmarked.version(), look.version());
    TrafficLook swapped = look;
    std::swap(swapped.pairs[0], swapped.pairs[1]);
    EXPECT_NE(swapped.version(), look.version());
    // Pairs past the 24 that go on the wire do not change the version.
    TrafficLook full{{1, 2}, std::vector<std::array<std::uint32_t, 2>>(24, {5, 6}), false};
    TrafficLook longer = full;
    // The 25th pair would be cut on writing, so hashing it would give the sender a version that
    // the receiver could not reproduce from the look it read.
    longer.pairs.push_back({9, 9});
    EXPECT_EQ(full.version(), longer.version());
}

TEST(TrafficLook, ReadRefusesMoreThan24PairsAndShortBytes) {
    const TrafficLook look{{1, 2}, {{3, 4}}, true};
    W w;
    look.write(w);
    Bytes b = w.take();
    // 8 bytes of head, 1 for mark and count, and 8 for the single pair.
    ASSERT_EQ(b.size(), 17u);
    {
        R r(b);
        EXPECT_EQ(TrafficLook::read(r), look);
        EXPECT_TRUE(r.at_end());
    }
    for (std::size_t n = 0; n < b.size(); ++n) {
        R r(ByteView(b).first(n));
        EXPECT_FALSE(TrafficLook::read(r)) << n;
    }
    // The count byte 25 has the mark bit clear, and all 200 bytes of pairs follow, so it is the
    // count that causes the refusal and not a lack of data.
    Bytes too_many{1, 0, 0, 0, 2, 0, 0, 0, 25};
    too_many.insert(too_many.end(), 25 * 8, 0);
    R r(too_many);
    EXPECT_FALSE(TrafficLook::read(r));
}

// ---- List bodies -----------------------------------------------------------------------------

TEST(TrafficLists, RoundTripEveryMode) {
    // The cars cover the three record forms at once: plain, with a look, and with extras, so
    // records of different length follow each other in a single body.
    std::vector<TrafficCar> cars{make_car(1), car_with_look(2, 3), make_car(3)};
    cars[0].vel = {12.34f, -5.0f, 0};
    cars[2].extras = {1, 2, 3, 4};
    const std::vector<TrafficPed> peds{make_ped(7), make_ped(8, 2)};
    struct Case {
        TrafficMode mode;
        bool with_peds;
    };
    for (const Case k : {Case{TrafficMode::Whole, true}, Case{TrafficMode::Part, false},
                         Case{TrafficMode::Update, false}, Case{TrafficMode::Part, true}}) {
        SCOPED_TRACE(static_cast<int>(k.mode));
        const auto peds_in = k.with_peds ? std::optional(peds) : std::nullopt;
        // Part 2 of 3 is passed in for each mode, but only Part mode puts the two numbers on the
        // wire; in the other modes they read back as 0.
        const Bytes b = lists_bytes(k.mode, cars, peds_in, 2, 3);
        const auto back = read_lists(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->mode, k.mode);
        EXPECT_EQ(back->part, k.mode == TrafficMode::Part ? 2 : 0);
        EXPECT_EQ(back->parts, k.mode == TrafficMode::Part ? 3 : 0);
        ASSERT_EQ(back->cars.size(), 3u);
        EXPECT_FLOAT_EQ(back->cars[0].vel.x, 12.34f);
        EXPECT_EQ(back->cars[1], cars[1]);
        EXPECT_EQ(back->cars[2], cars[2]);
        EXPECT_EQ(back->peds, peds_in);
    }
}

// A flag bit says whether a pedestrian list follows at all, and an empty list still sends its
// count of 0. Callers must keep the two apart: an unset optional says nothing about pedestrians,
// an empty vector says there are none.
TEST(TrafficLists, AnEmptyPedestrianListDiffersFromNone) {
    const auto none = read_lists(lists_bytes(TrafficMode::Whole, {}, std::nullopt));
    const auto empty = read_lists(lists_bytes(TrafficMode::Whole, {}, std::vector<TrafficPed>{}));
    ASSERT_TRUE(none && empty);
    EXPECT_FALSE(none->peds);
    ASSERT_TRUE(empty->peds);
    EXPECT_TRUE(empty->peds->empty());
}

// A single bad record refuses the entire body; the reader does not hand back the good records
// before it. Most car cases here start from a valid record and change one thing, so that the
// refusal has one cause.
TEST(TrafficLists, MalformedBodiesAreRefusedWhole) {
    const Bytes good_car = car_bytes(make_car(1));
    // The altered car comes second, after a good one, which shows that a correct first record does
    // not save the list.
    const auto with_car = [&](std::size_t at, std::uint8_t v) {
        Bytes rec = good_car;
        rec.at(at) = v;
        return raw_car_list({good_car, rec});
    };
    Bytes far = good_car;
    const float beyond = 100000.0f;
    // Positions start at offset 11 with 4 bytes per coordinate, in cars and pedestrians alike: 11
    // is x, 15 is y and 19 is z.
    std::memcpy(&far[11], &beyond, 4);
    Bytes nan_pos = good_car;
    std::memcpy(&nan_pos[15], &nan_f, 4);
    Bytes ped_short = ped_bytes(make_ped(1));
    // One less than the 29 bytes of the fixed part.
    ped_short[0] = 28;
    Bytes ped_far = ped_bytes(make_ped(1));
    std::memcpy(&ped_far[19], &beyond, 4);
    Bytes look_long = car_bytes(car_with_look(1, 0));
    // Offset 60 is the byte with mark and pair count, the last one of a look without pairs. The
    // length byte stays at 60, so the announced pair would lie outside the record.
    look_long[60] = 1;  // one pair announced, none inside the record
    const struct {
        const char* what;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"flags only", {0x00}},
        {"part without its numbers", {0x04, 0x00}},
        {"part index equal to parts", {0x04, 2, 2, 0}},
        {"part index above parts", {0x04, 3, 1, 0}},
        {"zero parts", {0x04, 0, 0, 0}},
        {"a car announced, none there", {0x00, 1}},
        {"second car cut short",
         [&] {
             Bytes b = raw_car_list({good_car, good_car});
             b.pop_back();
             return b;
         }()},
        {"car record shorter than its fixed part", with_car(0, 45)},
        {"car length beyond the body", with_car(0, 200)},
        {"car at 100000", raw_car_list({far})},
        {"car with NaN position", raw_car_list({nan_pos})},
        {"look pairs beyond the record", raw_car_list({look_long})},
        {"pedestrian list announced, no count", {0x01, 0}},
        {"pedestrian record too short",
         [&] {
             // The prefix reads as flags with the pedestrian bit, zero cars, one pedestrian.
             Bytes b{0x01, 0, 1};
             b.insert(b.end(), ped_short.begin(), ped_short.end());
             return b;
         }()},
        {"pedestrian at 100000",
         [&] {
             Bytes b{0x01, 0, 1};
             b.insert(b.end(), ped_far.begin(), ped_far.end());
             return b;
         }()},
    };
    for (const auto& k : cases) {
        EXPECT_FALSE(read_lists(k.body)) << k.what;
    }
}

// Counts and lengths come before the data they describe, so a cut at any point leaves something
// announced but absent. The body has part numbers, a look and a long pedestrian record, so that
// the cuts fall inside each of these.
TEST(TrafficLists, EveryTruncationOfAValidBodyIsRefused) {
    const Bytes b = lists_bytes(TrafficMode::Part, {make_car(1), car_with_look(2, 2)},
                                std::vector<TrafficPed>{make_ped(3, 1)}, 0, 2);
    ASSERT_TRUE(read_lists(b));
    for (std::size_t n = 0; n < b.size(); ++n) {
        EXPECT_FALSE(read_lists(ByteView(b).first(n))) << n;
    }
}

// The caps of 16 and 12 belong to Whole mode alone. The 17 cars take 17 * 47 = 799 bytes and the
// 13 pedestrians at most 13 * 32 = 416, so the datagram limit plays no part in these rows.
TEST(TrafficLists, WholeModeCarriesAtMost16CarsAnd12Pedestrians) {
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 0; i < 17; ++i) {
        cars.push_back(make_car(i));
    }
    const std::vector<TrafficPed> peds(13, make_ped(1));
    struct Case {
        TrafficMode mode;
        bool with_cars;
        std::size_t cars;
        std::size_t peds;
    };
    const Case cases[] = {
        {TrafficMode::Whole, true, 16, 0},  {TrafficMode::Part, true, 17, 0},
        {TrafficMode::Update, true, 17, 0}, {TrafficMode::Whole, false, 0, 12},
        {TrafficMode::Part, false, 0, 13},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(k.mode) << " " << k.with_cars);
        const auto back = k.with_cars ? read_lists(lists_bytes(k.mode, cars, std::nullopt))
                                      : read_lists(lists_bytes(k.mode, {}, peds));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->cars.size(), k.cars);
        EXPECT_EQ(back->peds ? back->peds->size() : 0, k.peds);
        if (k.cars > 0) {
            // Ids run from 0, so the last id shows that the list was cut at its end and the first
            // cars were kept.
            EXPECT_EQ(back->cars.back().id, k.cars - 1);
        }
    }
}

TEST(TrafficLists, RecordsThatDoNotFitTheDatagramAreLeftOut) {
    // Four 253-byte cars take 1012 of the 1181 bytes; the fifth does not fit, and neither does
    // the small car after it, because the first misfit ends the list.
    std::vector<TrafficCar> cars(5, car_with_look(1, 24));
    // At 47 bytes this car would fit into the 169 bytes left. Its absence from the result shows
    // that the writer stops at the first misfit and does not search for smaller records.
    cars.push_back(make_car(9));
    const std::vector<TrafficPed> peds(8, make_ped(2));  // 169 bytes left: five of them
    TrafficMsg msg{1, 2, 3, TrafficMode::Update, 0, 0, cars, peds};
    const Bytes d = msg.encode(traffic::kind_set);
    EXPECT_LE(d.size(), max_datagram);
    // 14 fixed bytes, the mode flags, the car count, four cars, the pedestrian count and five
    // pedestrians: 1179 bytes. The sixth pedestrian is left out because 6 * 30 = 180 exceeds 169.
    EXPECT_EQ(d.size(), 14u + 1 + 1 + 4 * 253 + 1 + 5 * 30);
    const auto back = Packet::decode(d);
    ASSERT_TRUE(back);
    const auto* set = back.packet().get<TrafficSet>();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->msg.cars.size(), 4u);
    EXPECT_EQ(set->msg.peds->size(), 5u);

    // Records that use the budget exactly make a datagram of exactly 1200 bytes.
    std::vector<TrafficCar> exact(4, car_with_look(1, 24));
    // The tail takes 47 + 61 + 61 = 169 bytes, which brings the records to 1012 + 169 = 1181. With
    // 14 fixed bytes, flags, two part numbers and two counts, 19 in all, that makes 1200.
    exact.insert(exact.end(), {make_car(2), car_with_look(3, 0), car_with_look(4, 0)});
    const TrafficMsg full{1, 2, 3, TrafficMode::Part, 0, 1, exact, std::vector<TrafficPed>{}};
    const Bytes full_bytes = full.encode(traffic::kind_set);
    EXPECT_EQ(full_bytes.size(), max_datagram);
    const auto full_back = Packet::decode(full_bytes);
    ASSERT_TRUE(full_back);
    // Equality means that nothing was dropped at the exact limit and that the empty pedestrian
    // list came back as present.
    EXPECT_EQ(full_back.packet().get<TrafficSet>()->msg, full);

    // The trainer's report has two bytes less of fixed fields, and the same limit.
    TrafficReport report{7,
                         8,
                         TrafficMode::Part,
                         0,
                         1,
                         std::vector<TrafficCar>(30, make_car(1)),
                         std::vector<TrafficPed>(30, make_ped(1))};
    W w;
    // The header is written first so that w.size() is the size of the whole datagram; the reader
    // below has to step over it again.
    w.header(traffic::kind_report);
    report.write_body(w);
    EXPECT_LE(w.size(), max_datagram);
    // 25 cars of 47 bytes (1175) leave 8 bytes: no pedestrian.
    R r(ByteView(w.bytes()).subspan(header_size));
    const auto read = TrafficReport::read_body(r);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cars.size(), 25u);
    // Even when no pedestrian fits, the list is still sent as present with a count of 0.
    EXPECT_TRUE(read->peds && read->peds->empty());
}

// ---- Roles, hits, statistics -----------------------------------------------------------------

TrafficServerStats sample_stats() {
    // All ten values differ, so two fields exchanged between writer and reader would break the
    // comparison.
    return TrafficServerStats{64, 48, 100, 10, 11, 12, 0x01020304, 5, 6, 0xFFFFFFFF};
}

TEST(TrafficRole, RoundTripsAndCapsItsLists) {
    TrafficRole role{Role::Owner, 3, {4, 5}, {{7, 700}, {8, 800}}, true, true, sample_stats()};
    W w;
    role.write_body(w);
    const Bytes b = w.take();
    // Role, owner, member count, two members of 2 bytes, taken count, two pairs of 4 bytes, flags,
    // then the statistics.
    EXPECT_EQ(b.size(), 1 + 2 + 1 + 4 + 1 + 8 + 1 + TrafficServerStats::wire_size);
    EXPECT_EQ(b.back(), 0xFF);  // budget_drops is the last field
    R r(b);
    EXPECT_EQ(TrafficRole::read_body(r), role);

    // Both lists are over their limits: 300 members are cut to the 255 that a one-byte count can
    // express, and 70 taken pairs to 64. The two features are set differently to show that each
    // has its own flag bit.
    TrafficRole big{Role::Follower,
                    1,
                    std::vector<std::uint16_t>(300, 2),
                    std::vector<TakenPair>(70, {1, 2}),
                    false,
                    true,
                    std::nullopt};
    W wb;
    big.write_body(wb);
    R rb(wb.bytes());
    const auto back = TrafficRole::read_body(rb);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->members.size(), 255u);
    EXPECT_EQ(back->taken.size(), 64u);
    EXPECT_FALSE(back->feature0);
    EXPECT_TRUE(back->feature1);
    EXPECT_FALSE(back->stats);
}

TEST(TrafficRole, ReadsOlderAndBrokenForms) {
    // role, owner, no members, no taken pairs.
    const Bytes base{2, 9, 0, 0, 0};
    {
        // A body that ends after the taken pairs is a complete older form: both features read as
        // off and the statistics as absent.
        R r(base);  // no flags byte
        const auto role = TrafficRole::read_body(r);
        ASSERT_TRUE(role);
        EXPECT_EQ(role->role, Role::Follower);
        EXPECT_EQ(role->owner, 9);
        EXPECT_FALSE(role->feature0 || role->feature1 || role->stats);
    }
    {
        Bytes b = base;
        // 27 is one less than the 28 bytes the statistics need. Unlike a fault in the fixed
        // fields, this does not refuse the message: role and flags are kept and only the
        // statistics are left unset.
        b.insert(b.end(), {0x07, 27});  // statistics announced, record too short
        b.insert(b.end(), 27, 0);
        R r(b);
        const auto role = TrafficRole::read_body(r);
        ASSERT_TRUE(role);
        EXPECT_TRUE(role->feature0 && role->feature1);
        EXPECT_FALSE(role->stats);
    }
    const Bytes refused[] = {
        {3, 0, 0, 0, 0},           // no such role
        {0, 0},                    // owner cut short
        {0, 0, 0},                 // no member count
        {0, 0, 0, 2, 1, 0},        // a member missing
        {0, 0, 0, 0},              // no taken count
        {0, 0, 0, 0, 1, 1, 0, 2},  // a taken pair cut short
    };
    // Each body is either an unknown role value or ends before a field that must be there. Only
    // the flags byte and what follows it may be missing.
    for (const Bytes& b : refused) {
        R r(b);
        EXPECT_FALSE(TrafficRole::read_body(r)) << b.size();
    }
}

TEST(TrafficServerStats, ReadSkipsLongerRecordsAndRefusesShortOnes) {
    W w;
    sample_stats().write(w);
    Bytes b = w.take();
    ASSERT_EQ(b.size(), 29u);
    EXPECT_EQ(b[0], 28);
    Bytes longer = b;
    // 28 known bytes plus 0xAA and 0xBB. 0x42 lies after the record, so reading it next shows that
    // the reader stopped exactly at the announced end.
    longer[0] = 30;
    longer.insert(longer.end(), {0xAA, 0xBB, 0x42});
    R r(longer);
    EXPECT_EQ(TrafficServerStats::read(r), sample_stats());
    EXPECT_EQ(r.u8(), 0x42);
    for (std::size_t n = 0; n < b.size(); ++n) {
        R cut(ByteView(b).first(n));
        EXPECT_FALSE(TrafficServerStats::read(cut)) << n;
    }
}

TEST(TrafficHits, RoundTripCapsAt32AndRefusesBadRecords) {
    TrafficHit hit{0x0102, 0x0304, 0x0506, {10, 11, 12, 13, 14}, true};
    W one;
    hit.write(one);
    // The wire order is not the member order: the flags and the first of the five array bytes come
    // before the second id, the other four between the second and the third. is_car is bit 0 of
    // the flags.
    EXPECT_EQ(one.bytes(), (Bytes{12, 0x02, 0x01, 1, 10, 0x04, 0x03, 11, 12, 13, 14, 0x06, 0x05}));

    TrafficHits many{0xAABBCCDD, std::vector<TrafficHit>(40, hit)};
    W w;
    many.write_body(w);
    const Bytes b = w.take();
    // 4 bytes of session and 1 of count, then 32 records of 13 bytes; the last 8 hits are dropped.
    EXPECT_EQ(b.size(), 5u + 32 * TrafficHit::wire_size);
    R r(b);
    const auto back = TrafficHits::read_body(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session, 0xAABBCCDDu);
    EXPECT_EQ(back->hits, std::vector<TrafficHit>(32, hit));

    // Flag bits other than bit 0 are ignored; a longer record is skipped to its end.
    Bytes longer{0, 0, 0, 0, 2, 14, 1, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x99};
    // The first record has length 14, two more than the usual 12, and flags 0xFE with bit 0 clear.
    // A normal hit follows it to show that the reader resumes at the right byte.
    longer.insert(longer.end(), one.bytes().begin(), one.bytes().end());
    R rl(longer);
    const auto read = TrafficHits::read_body(rl);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->hits.size(), 2u);
    EXPECT_FALSE(read->hits[0].is_car);
    EXPECT_EQ(read->hits[1], hit);

    // All 11 announced bytes are there; the record is refused because its length is below 12.
    Bytes short_record{0, 0, 0, 0, 1, 11};
    short_record.insert(short_record.end(), 11, 0);
    R rs(short_record);
    EXPECT_FALSE(TrafficHits::read_body(rs));
    // Two records are enough to try a cut at each position inside a record and on the border
    // between two. The count still says 32, so even a cut right after a whole record is refused.
    for (std::size_t n = 0; n < 5 + 2 * TrafficHit::wire_size; ++n) {
        R cut(ByteView(b).first(n));
        EXPECT_FALSE(TrafficHits::read_body(cut)) << n;
    }
}

// ---- Extension records -----------------------------------------------------------------------

TEST(TrafficCaps, ReadFromTheFirstType6Record) {
    struct Case {
        const char* what;
        Bytes tail;
        std::optional<traffic::Caps> caps;
    };
    const Case cases[] = {
        {"none", {1, 1, 0xFF}, std::nullopt},
        {"empty record: knows traffic, shares nothing", {6, 0}, traffic::Caps{}},
        {"share only", {1, 0, 6, 1, 0x01}, traffic::Caps{true, false, false}},
        {"all", {6, 1, 0x07}, traffic::Caps{true, true, true}},
        {"police without sets does not count", {6, 1, 0x05}, traffic::Caps{true, false, false}},
        {"first record wins", {6, 1, 0x03, 6, 1, 0x00}, traffic::Caps{true, true, false}},
        {"cut short", {6, 2, 0x07}, std::nullopt},
    };
    // The tail is a run of records, each with a type byte, a length byte and its data; other types
    // are skipped by length. Bit 0 is share, bit 1 sets and bit 2 police, which needs bit 1: 0x05
    // therefore reads as share alone. An empty record gives Caps with nothing set, which differs
    // from no record at all.
    for (const Case& k : cases) {
        EXPECT_EQ(traffic::read_caps(k.tail), k.caps) << k.what;
    }
    const traffic::Caps all{true, true, true};
    EXPECT_EQ(all.record(), (Bytes{6, 1, 0x07}));
    EXPECT_EQ(traffic::read_caps(all.record()), all);
}

TEST(TrafficTakeOver, OnlyTheFirstType7RecordCounts) {
    struct Case {
        const char* what;
        Bytes tail;
        std::optional<traffic::TakeOver> take;
    };
    const Case cases[] = {
        {"local id", {5, 0, 7, 3, 0, 0x34, 0x12}, traffic::TakeOver{false, 0x1234}},
        {"server id, longer record", {7, 4, 1, 9, 0, 0xEE}, traffic::TakeOver{true, 9}},
        {"too short ends the scan", {7, 2, 1, 9, 7, 3, 1, 9, 0}, std::nullopt},
        {"unknown mode ends the scan", {7, 3, 2, 9, 0, 7, 3, 1, 9, 0}, std::nullopt},
        {"none", {6, 0}, std::nullopt},
        {"cut short", {7, 3, 1, 9}, std::nullopt},
    };
    // A faulty type 7 record ends the search, even where a valid one follows it, as in the rows
    // with length 2 and mode 2. Other types before it are skipped, and data beyond the 3 known
    // bytes is ignored.
    for (const Case& k : cases) {
        EXPECT_EQ(traffic::read_take_over(k.tail), k.take) << k.what;
    }
    const traffic::TakeOver t{true, 0xBEEF};
    // The mode byte is 1 for a server id, and the id goes out low byte first.
    EXPECT_EQ(t.record(), (Bytes{7, 3, 1, 0xEF, 0xBE}));
}

}  // namespace
}  // namespace halvard
