// Validation and layout of the fixed player and vehicle records.
#include "halvard/proto/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvard {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

PlayerState sample_player() {
    PlayerState s;
    s.pos = {1.5f, -2.25f, 30.0f};
    s.vel = {0.0f, 12.0f, -3.0f};
    s.heading = 271.0f;
    s.ident = 0x1122334455667788ULL;
    s.aux = 0xDEADBEEF;
    s.flags = 0x8001;
    s.vehicle = 42;
    s.seat = 3;
    return s;
}

VehicleState sample_vehicle() {
    VehicleState v;
    v.ident = 0xCAFEF00DULL;
    v.pos = {-500.0f, 99999.0f, 1.0f};
    v.rot = {0.0f, 0.0f, 0.0f, 1.0f};
    v.vel = {999.0f, 0.0f, -999.0f};
    v.aux = 0xBEEF;
    v.aux_a = 7;
    v.aux_b = 250;
    return v;
}

// Writes a record and reads it back, as a receiver of its bytes would.
template <class Record>
std::optional<Record> round_trip(const Record& record) {
    W w;
    record.write(w);
    R r(w.bytes());
    return Record::read(r);
}

TEST(State, PlayerLayoutIsFortyFiveBytesInFieldOrder) {
    W w;
    sample_player().write(w);
    const Bytes& b = w.bytes();
    ASSERT_EQ(b.size(), PlayerState::wire_size);
    // heading at 24, ident at 28, aux at 36, flags at 40, vehicle at 42, seat at 44
    EXPECT_EQ((Bytes(b.begin() + 28, b.begin() + 36)),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ((Bytes(b.begin() + 36, b.begin() + 40)), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
    EXPECT_EQ((Bytes(b.begin() + 40, b.end())), (Bytes{0x01, 0x80, 42, 0, 3}));
    EXPECT_EQ(round_trip(sample_player()), sample_player());
}

TEST(State, PlayerRanges) {
    struct Case {
        const char* what;
        void (*change)(PlayerState&);
        bool accepted;
    };
    const Case cases[] = {
        {"pos x at the limit", [](PlayerState& s) { s.pos.x = 100000.0f; }, false},
        {"pos z at minus the limit", [](PlayerState& s) { s.pos.z = -100000.0f; }, false},
        {"pos just below the limit",
         [](PlayerState& s) { s.pos.y = std::nextafter(100000.0f, 0.0f); }, true},
        {"vel at the limit", [](PlayerState& s) { s.vel.y = 1000.0f; }, false},
        {"vel just below", [](PlayerState& s) { s.vel.x = -999.99f; }, true},
        {"heading infinite", [](PlayerState& s) { s.heading = inf; }, false},
        {"heading NaN", [](PlayerState& s) { s.heading = nan; }, false},
        {"heading huge", [](PlayerState& s) { s.heading = 1e30f; }, true},
        {"pos NaN", [](PlayerState& s) { s.pos.x = nan; }, false},
        {"seat beyond passengers", [](PlayerState& s) { s.seat = 200; }, true},
    };
    for (const Case& c : cases) {
        PlayerState s = sample_player();
        c.change(s);
        EXPECT_EQ(s.is_valid(), c.accepted) << c.what;
        const auto back = round_trip(s);
        EXPECT_EQ(back.has_value(), c.accepted) << c.what;
        if (back) {
            EXPECT_EQ(*back, s) << c.what;
        }
    }
}

TEST(State, VehicleLayoutIsFiftyTwoBytesInFieldOrder) {
    W w;
    sample_vehicle().write(w);
    const Bytes& b = w.bytes();
    ASSERT_EQ(b.size(), VehicleState::wire_size);
    EXPECT_EQ((Bytes(b.begin(), b.begin() + 8)), (Bytes{0x0D, 0xF0, 0xFE, 0xCA, 0, 0, 0, 0}));
    // rot.w = 1.0 at offset 32
    EXPECT_EQ((Bytes(b.begin() + 32, b.begin() + 36)), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ((Bytes(b.begin() + 48, b.end())), (Bytes{0xEF, 0xBE, 7, 250}));
    EXPECT_EQ(round_trip(sample_vehicle()), sample_vehicle());
}

TEST(State, VehicleRotationIsValidatedAndNormalised) {
    struct Case {
        Quat rot;
        bool accepted;
        Quat read_back;
    };
    const Case cases[] = {
        {{0, 0, 0, 1.2f}, true, {0, 0, 0, 1}},
        {{0, 0, 0, 1.00005f}, true, {0, 0, 0, 1.00005f}},
        {{0, 0, 0, 1.5f}, false, {}},
        {{0, 0, 0, 0.49f}, false, {}},
        {{0, 0, 0, 0.5f}, true, {0, 0, 0, 1}},
        {{0.6f, 0, 0.8f, 0}, true, {0.6f, 0, 0.8f, 0}},
        {{0, 0, 0, 0}, false, {}},
        {{0, inf, 0, 1}, false, {}},
        {{0, 0, nan, 1}, false, {}},
        // Squares overflow: the length is not finite.
        {{3e38f, 0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        VehicleState v = sample_vehicle();
        v.rot = c.rot;
        const auto back = round_trip(v);
        ASSERT_EQ(back.has_value(), c.accepted) << c.rot.x << " " << c.rot.w;
        if (back) {
            EXPECT_FLOAT_EQ(back->rot.x, c.read_back.x);
            EXPECT_FLOAT_EQ(back->rot.y, c.read_back.y);
            EXPECT_FLOAT_EQ(back->rot.z, c.read_back.z);
            EXPECT_FLOAT_EQ(back->rot.w, c.read_back.w);
            EXPECT_EQ(back->pos, v.pos);
            EXPECT_EQ(back->ident, v.ident);
        }
    }
    VehicleState unchanged = sample_vehicle();
    unchanged.rot = {0, 0, 0, 1.00005f};
    EXPECT_EQ(unchanged.normalised().rot.w, 1.00005f);
}

TEST(State, VehicleRanges) {
    VehicleState fast = sample_vehicle();
    fast.vel.z = -1000.0f;
    EXPECT_FALSE(round_trip(fast));
    VehicleState far = sample_vehicle();
    far.pos.x = 100000.0f;
    EXPECT_FALSE(round_trip(far));
}

TEST(State, RecordsOneByteShortFailToRead) {
    for (const bool vehicle : {false, true}) {
        W w;
        if (vehicle) {
            sample_vehicle().write(w);
        } else {
            sample_player().write(w);
        }
        Bytes b = w.bytes();
        b.pop_back();
        R r(b);
        EXPECT_FALSE(vehicle ? VehicleState::read(r).has_value()
                             : PlayerState::read(r).has_value());
    }
}

}  // namespace
}  // namespace halvard
