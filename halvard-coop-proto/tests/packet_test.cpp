// The packet codec: layouts, the three error classes, the rules of single kinds and round trips.
#include "halvard/proto/packet.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "packet_samples.hpp"

namespace halvard {
namespace {

// Six bytes open a datagram: the magic, the version at offset 4 and the kind at offset 5. Tests
// patch b[5] to change the kind, and the first body byte is b[6].
Bytes header(std::uint8_t kind, std::uint8_t version = 2) {
    return {'M', 'Y', 'C', 'P', version, kind};
}

// Takes ints so that characters, numbers and parameters mix in one list without casts; each is cut
// to its low 8 bits.
void append(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes) {
        b.push_back(static_cast<std::uint8_t>(v));
    }
}

// Writes the float's bit pattern with the lowest byte first: 1.0f is 0x3F800000 and becomes 00 00
// 80 3F.
void append_f32(Bytes& b, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    append(b,
           {int(bits & 0xFF), int((bits >> 8) & 0xFF), int((bits >> 16) & 0xFF), int(bits >> 24)});
}

// Uses the library's own writer, so tests built on it pin where a state lies in a datagram and not
// how its fields are laid out inside.
Bytes player_state_bytes() {
    W w;
    samples::player_state().write(w);
    return w.take();
}

// A State of exactly 63 bytes with the given clock bytes.
Bytes state_datagram(std::uint8_t hour, std::uint8_t minute) {
    Bytes b = header(2);
    // Session (4 bytes), seq (2), clock (2) and weather (4) follow the 6-byte header, which puts
    // the state at offset 18. Its 45 bytes end the datagram at 63. Numbers are little-endian, so
    // the weather reads 0x80000005.
    append(b, {0x04, 0x03, 0x02, 0x01, 0x01, 0x02, hour, minute, 0x05, 0x00, 0x00, 0x80});
    const Bytes s = player_state_bytes();
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// One wire event of 23 bytes: detail 0x1234 (2), type (1), ident (8) and position (12). Type,
// ident and x are the parts the tests vary; y and z stay at 2 and 3.
Bytes life_event(int event_type, std::uint64_t ident, float x) {
    Bytes b;
    append(b, {0x34, 0x12, event_type});
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<std::uint8_t>(ident >> (8 * i)));
    }
    append_f32(b, x);
    append_f32(b, 2.0f);
    append_f32(b, 3.0f);
    return b;
}

// The count is passed apart from the events so that a test can announce more entries than it
// supplies. Session is 9 and player is 2.
Bytes life_events(std::initializer_list<Bytes> events, int count) {
    Bytes b = header(16);
    append(b, {0x09, 0, 0, 0, 0x02, 0x00, count});
    for (const Bytes& e : events) {
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// An unexpected success is recorded as a failure and answered with a default error, because a
// successful result has no error to read. The calling test then carries on.
DecodeError error_of(const Bytes& datagram) {
    const DecodeResult r = Packet::decode(datagram);
    EXPECT_FALSE(r.ok());
    return r.ok() ? DecodeError{} : r.error();
}

// Decodes and returns the body as T. A refused datagram or a body of another kind records a
// failure and yields a default T, so callers need no check of their own.
template <class T>
T decoded(const Bytes& datagram) {
    DecodeResult r = Packet::decode(datagram);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) {
        return T{};
    }
    // This points into the packet held by `r`, so the body is returned as a copy before `r` goes
    // away.
    const T* body = r.packet().get<T>();
    EXPECT_NE(body, nullptr);
    return body != nullptr ? *body : T{};
}

TEST(Packet, ErrorClasses) {
    using K = DecodeError::Kind;
    // Far over the size limit, yet the expected error is Version: a foreign version is recognised
    // before the length is judged.
    Bytes long_v1 = header(1, 1);
    long_v1.resize(2000);
    // One byte above the 1200 that a datagram of our version may have.
    Bytes long_v2 = state_datagram(1, 1);
    long_v2.resize(1201);
    // A complete Leave, so the two copies below can be refused for nothing but their kind byte.
    Bytes leave = header(3);
    append(leave, {1, 2, 3, 4});
    Bytes kind0 = leave;
    kind0[5] = 0;
    Bytes kind17 = leave;
    kind17[5] = 17;
    struct Case {
        const char* what;
        Bytes datagram;
        DecodeError error;
    };
    // NotOurs covers input too short for a header or with another magic. Version carries the
    // number that was read, and Malformed, for a datagram of our version, carries 0.
    const Case cases[] = {
        {"5 bytes", {'M', 'Y', 'C', 'P', 2}, {K::NotOurs, 0}},
        {"empty", {}, {K::NotOurs, 0}},
        {"other magic", {'M', 'Y', 'C', 'Q', 2, 3, 1, 2, 3, 4}, {K::NotOurs, 0}},
        {"version 1, 2000 bytes", long_v1, {K::Version, 1}},
        {"version 3, header only", header(1, 3), {K::Version, 3}},
        {"1201 bytes", long_v2, {K::Malformed, 0}},
        {"kind 0", kind0, {K::Malformed, 0}},
        {"kind 17", kind17, {K::Malformed, 0}},
        {"header only", header(3), {K::Malformed, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.datagram), c.error) << c.what;
    }
}

TEST(Packet, HelloNameCountAndOptionalFlags) {
    Bytes ten = header(1);
    // The header and token make ten bytes; the name's length byte is still absent, and it is
    // required even for an empty name.
    append(ten, {0x01, 0, 0, 0});
    EXPECT_EQ(error_of(ten).kind, DecodeError::Kind::Malformed);

    Bytes bare = ten;
    bare.push_back(0);
    const Hello h = decoded<Hello>(bare);
    EXPECT_EQ(h.token, 1u);
    EXPECT_EQ(h.name, "");
    EXPECT_EQ(h.flags, 0);

    Bytes with_flags = ten;
    // The value 2 announces life events and leaves player updates off, so the two bits are told
    // apart.
    append(with_flags, {3, 'B', 'o', 'b', 0x02});
    const Hello f = decoded<Hello>(with_flags);
    EXPECT_EQ(f.name, "Bob");
    EXPECT_FALSE(f.takes_player_updates());
    EXPECT_TRUE(f.takes_life_events());

    // The encoder always writes the flags byte.
    EXPECT_EQ(Packet(Hello{0x01020304, "Al", 0}).encode(),
              (Bytes{'M', 'Y', 'C', 'P', 2, 1, 4, 3, 2, 1, 2, 'A', 'l', 0}));
}

TEST(Packet, StateLayoutClockClampsAndTail) {
    // An hour of 30 and a minute of 75 are pulled to 23 and 59 and the rest of the datagram is
    // still used; a bad clock is no reason for refusal.
    const State s = decoded<State>(state_datagram(30, 75));
    EXPECT_EQ(s.session, 0x01020304u);
    EXPECT_EQ(s.seq, 0x0201);
    EXPECT_EQ(s.hour, 23);
    EXPECT_EQ(s.minute, 59);
    EXPECT_EQ(s.weather, 0x80000005u);
    EXPECT_FALSE(s.weather_known());
    EXPECT_EQ(s.state, samples::player_state());
    EXPECT_TRUE(s.ext.empty());

    const State in_range = decoded<State>(state_datagram(23, 59));
    EXPECT_EQ(in_range.hour, 23);
    EXPECT_EQ(in_range.minute, 59);

    // 62 bytes leave the state record one byte short.
    Bytes short_one = state_datagram(1, 1);
    short_one.pop_back();
    EXPECT_EQ(error_of(short_one).kind, DecodeError::Kind::Malformed);

    // The tail is taken as it is, whole records or not.
    Bytes tailed = state_datagram(1, 1);
    append(tailed, {0x01, 0x05, 0xAA});
    // The record announces five data bytes and has one, yet the decoder keeps all three tail
    // bytes. Cutting back to whole records happens on the encoding side, as the round trips show.
    EXPECT_EQ(decoded<State>(tailed).ext, (Bytes{0x01, 0x05, 0xAA}));

    // A datagram of exactly 1200 bytes is still ours.
    Bytes full = state_datagram(1, 1);
    full.resize(1200, 0x00);
    // The 1137 bytes exceed the 900 that the State writer would send: a tail is limited on reading
    // by the datagram size alone.
    EXPECT_EQ(decoded<State>(full).ext.size(), 1200u - 63u);
}

TEST(Packet, InvalidStateRecordsMakeTheDatagramMalformed) {
    Bytes far = state_datagram(1, 1);
    // pos.x starts at offset 18.
    Bytes x;
    // 100000 itself is already out of range, while the samples use 99999 as a valid coordinate.
    append_f32(x, 100000.0f);
    std::memcpy(far.data() + 18, x.data(), 4);
    EXPECT_EQ(error_of(far).kind, DecodeError::Kind::Malformed);

    VehicleUpdate v;
    v.state = samples::vehicle_state();
    // The encoder raises no objection to a rotation of length 0.49 and still gives a datagram; the
    // refusal comes from the decoder.
    v.state.rot = {0, 0, 0, 0.49f};
    EXPECT_EQ(error_of(Packet(v).encode()).kind, DecodeError::Kind::Malformed);
}

TEST(Packet, WelcomeOptionalTrailingBytes) {
    Welcome w;
    w.token = 1;
    w.session = 2;
    w.player = 3;
    w.clock_ms = 4;
    w.players = 5;
    w.max_players = 8;
    w.stream_radius = 0x0102;
    w.server_name = "S";
    w.flags = 1;
    w.player_rate = 25;
    const Bytes full = Packet(w).encode();
    // snapshot_hz is not set above, so the 20 after the player id is its default. The 2, 1 before
    // the name length is the radius 0x0102 in little-endian order.
    const Bytes expected = {'M', 'Y', 'C', 'P', 2, 5, 1, 0, 0, 0, 2, 0,   0, 0, 3,
                            0,   20,  4,   0,   0, 0, 5, 8, 2, 1, 1, 'S', 1, 25};
    ASSERT_EQ(full, expected);

    struct Case {
        std::size_t length;
        std::uint8_t flags;
        std::uint8_t rate;
    };
    // Length 27 ends after the name, 28 adds the flags and 29 the rate. A byte that is absent
    // reads as 0, so shorter forms of the message remain valid.
    for (const Case c : {Case{27, 0, 0}, Case{28, 1, 0}, Case{29, 1, 25}}) {
        const Welcome got = decoded<Welcome>(Bytes(full.begin(), full.begin() + c.length));
        EXPECT_EQ(got.server_name, "S");
        EXPECT_EQ(got.flags, c.flags) << c.length;
        EXPECT_EQ(got.player_rate, c.rate) << c.length;
    }
    // Here the name length says 1 but the name byte is gone, and unlike the two trailing bytes the
    // name is required.
    EXPECT_EQ(error_of(Bytes(full.begin(), full.begin() + 26)).kind, DecodeError::Kind::Malformed);
}

TEST(Packet, ByeReasons) {
    struct Case {
        int wire;
        ByeReason reason;
    };
    // Codes without a reason of their own, such as 7 and 255, become Unknown, so a Bye still
    // counts as one when its reason is not understood.
    const Case cases[] = {{0, ByeReason::Unknown},  {1, ByeReason::Stopping},
                          {5, ByeReason::Version},  {6, ByeReason::TimedOut},
                          {7, ByeReason::Unknown},  {9, ByeReason::Unknown},
                          {255, ByeReason::Unknown}};
    for (const Case& c : cases) {
        Bytes b = header(6);
        append(b, {c.wire});
        EXPECT_EQ(decoded<Bye>(b).reason, c.reason) << c.wire;
    }
    EXPECT_EQ(Packet(Bye{ByeReason::Kicked}).encode(), (Bytes{'M', 'Y', 'C', 'P', 2, 6, 2}));
}

TEST(Packet, FixedLengthKindsIgnoreTrailingBytes) {
    Bytes leave = header(3);
    append(leave, {0xEF, 0xBE, 0xAD, 0xDE, 0x99, 0x98});
    EXPECT_EQ(decoded<Leave>(leave).session, 0xDEADBEEFu);
    Bytes id = header(8);
    append(id, {0x21, 0x43, 0x29, 0x00, 0x77});
    const VehicleId v = decoded<VehicleId>(id);
    EXPECT_EQ(v.handle, 0x4321);
    EXPECT_EQ(v.vehicle, 41);
    // Nine bytes hold the handle but just half of the vehicle id. Bytes beyond the fixed length
    // are ignored; missing ones are not.
    id.resize(9);
    EXPECT_EQ(error_of(id).kind, DecodeError::Kind::Malformed);
}

TEST(Packet, LifeEventCountsAndInvalidEntries) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    using K = DecodeError::Kind;
    const Bytes good = life_event(1, 5, 1.0f);

    EXPECT_EQ(error_of(life_events({}, 17)).kind, K::Malformed);
    // Count above the entries present.
    EXPECT_EQ(error_of(life_events({good}, 2)).kind, K::Malformed);
    // A non-finite position is malformed, not dropped.
    EXPECT_EQ(error_of(life_events({good, life_event(2, 5, nan)}, 2)).kind, K::Malformed);

    struct Case {
        const char* what;
        Bytes second;
        std::size_t kept;
    };
    // These entries are finite but not usable, so they are dropped singly. That differs from the
    // NaN above, which costs the whole datagram.
    const Case cases[] = {
        {"valid", life_event(3, 9, -4.0f), 2},
        {"event type 7", life_event(7, 9, 1.0f), 1},
        {"event type 0", life_event(0, 9, 1.0f), 1},
        {"ident 0", life_event(2, 0, 1.0f), 1},
        {"position at the limit", life_event(2, 9, -100000.0f), 1},
    };
    for (const Case& c : cases) {
        // The varied event goes first so that the good one follows it. The good one is read
        // correctly only if a dropped entry's 23 bytes are still consumed.
        const LifeEvents l = decoded<LifeEvents>(life_events({c.second, good}, 2));
        EXPECT_EQ(l.session, 9u) << c.what;
        EXPECT_EQ(l.player, 2) << c.what;
        ASSERT_EQ(l.events.size(), c.kept) << c.what;
        EXPECT_EQ(l.events.back(), (LifeEvent{0x1234, 1, 5, {1.0f, 2.0f, 3.0f}})) << c.what;
    }
    EXPECT_TRUE(decoded<LifeEvents>(life_events({}, 0)).events.empty());
}

TEST(Packet, TrafficRoleOfThreeOrMoreIsMalformed) {
    TrafficRole role;
    role.role = Role::Follower;
    role.owner = 2;
    Bytes b = Packet(role).encode();
    // Shows that the datagram is valid before its role byte, the first after the header, is
    // changed; the error below then stems from that byte.
    ASSERT_TRUE(Packet::decode(b).ok());
    b[6] = 3;
    EXPECT_EQ(error_of(b).kind, DecodeError::Kind::Malformed);
}

// A block of `count` records with `len` data bytes each.
Bytes records(int count, int len) {
    // Each record takes 2 + len bytes, so records(10, 98) is 1000 bytes long.
    Bytes b;
    for (int i = 0; i < count; ++i) {
        b.push_back(static_cast<std::uint8_t>(i + 1));
        b.push_back(static_cast<std::uint8_t>(len));
        b.resize(b.size() + static_cast<std::size_t>(len), 0x5A);
    }
    return b;
}

TEST(Packet, EveryKindRoundTrips) {
    struct Case {
        std::string what;
        Packet in;
        Packet out;
    };
    std::vector<Case> cases;
    // A sample is expected to come back as it was, so samples must not contain anything that a
    // writer cuts or normalises.
    for (const samples::Named& s : samples::packets()) {
        cases.push_back({s.name, s.packet, s.packet});
    }
    // What the writers cut or normalise.
    {
        // Entry 2 is the sample named "state". The temporary list lives until the end of this
        // statement, long enough for the State to be copied out of it.
        State in = *samples::packets()[2].packet.get<State>();
        in.ext = records(10, 98);  // 1000 bytes
        State out = in;
        // Nine records of 100 bytes fill the limit exactly; the tenth goes as a whole.
        out.ext.resize(900);
        cases.push_back({"state with 1000 bytes of records", in, out});
        in.ext = records(2, 3);
        // Announces four data bytes and has one, so the writer keeps the two records before it and
        // nothing of this one.
        in.ext.insert(in.ext.end(), {0x09, 0x04, 0x01});
        out.ext = records(2, 3);
        cases.push_back({"state with a cut record", in, out});
    }
    {
        VehicleUpdate in;
        in.state = samples::vehicle_state();
        in.state.rot = {0, 0, 0, 1.2f};
        VehicleUpdate out = in;
        out.state.rot = {0, 0, 0, 1.0f};
        cases.push_back({"vehicle rotation normalised", in, out});
    }
    {
        // 40 letters are cut to 32, the limit in bytes.
        Hello in{5, std::string(40, 'n'), 1};
        Hello out{5, std::string(32, 'n'), 1};
        cases.push_back({"hello name cut", in, out});
        Welcome w;
        // 31 letters and a two-byte character make 33 bytes. A plain cut at 32 would leave half of
        // the character, so it goes entirely and 31 bytes remain.
        w.server_name = std::string(31, 's') + "\xC3\xA9";
        Welcome wout = w;
        wout.server_name = std::string(31, 's');
        cases.push_back({"welcome name cut before a character", w, wout});
    }
    {
        LifeEvents in;
        // Idents start at 1 because the decoder drops an event with ident 0, which would hide
        // whether the cap of 16 did the cutting.
        for (int i = 0; i < 20; ++i) {
            in.events.push_back(LifeEvent{
                static_cast<std::uint16_t>(i), 2, static_cast<std::uint64_t>(i + 1), {1, 1, 1}});
        }
        LifeEvents out = in;
        out.events.resize(16);
        cases.push_back({"life events capped at 16", in, out});
    }
    for (const Case& c : cases) {
        const Bytes datagram = c.in.encode();
        // Must come first, since the next check slices six bytes off the front.
        ASSERT_GE(datagram.size(), header_size) << c.what;
        EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 6), header(c.in.kind())) << c.what;
        EXPECT_LE(datagram.size(), max_datagram) << c.what;
        DecodeResult r = Packet::decode(datagram);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(r.packet().kind(), c.out.kind()) << c.what;
        EXPECT_EQ(r.packet(), c.out) << c.what;
    }
}

TEST(Packet, TailLayoutsSitAtTheirOffsets) {
    // PlayerUpdate: clock at 6, player at 10, seq at 12, state at 14, tail at 59.
    PlayerUpdate u;
    u.clock_ms = 0x0A0B0C0D;
    u.player = 0x0102;
    u.seq = 0x0304;
    u.state = samples::player_state();
    u.ext = {0x09, 0x00};
    const Bytes b = Packet(u).encode();
    // 59 bytes up to the tail and one empty record of two bytes.
    ASSERT_EQ(b.size(), 61u);
    EXPECT_EQ((Bytes(b.begin() + 6, b.begin() + 14)),
              (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ((Bytes(b.begin() + 14, b.begin() + 59)), player_state_bytes());
    EXPECT_EQ((Bytes(b.begin() + 59, b.end())), (Bytes{0x09, 0x00}));

    // VehicleUpdate: state at 16, tail at 68.
    VehicleUpdate v;
    v.session = 1;
    v.seq = 2;
    v.vehicle = 3;
    v.handle = 4;
    v.state = samples::vehicle_state();
    v.ext = {0x05, 0x00};
    const Bytes vb = Packet(v).encode();
    // Ten bytes of ids after the header, 52 of vehicle state and a two-byte record: 6 + 10 + 52 +
    // 2.
    ASSERT_EQ(vb.size(), 70u);
    EXPECT_EQ((Bytes(vb.begin() + 6, vb.begin() + 16)), (Bytes{1, 0, 0, 0, 2, 0, 3, 0, 4, 0}));
    EXPECT_EQ(vb[68], 0x05);
}

}  // namespace
}  // namespace halvard
