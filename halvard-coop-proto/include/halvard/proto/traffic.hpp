// Shared AI traffic on the wire: car, pedestrian, look, hit and statistics records, the list
// body of the report and set messages, the bodies of message kinds 9 to 14, the cutting of a
// large set into datagram-sized parts and its reassembly, and the nearest-first ordering the
// server uses to choose what it sends.
//
// The owner's trainer defines most fields; the server stores and relays them byte for byte.
// Rotations, velocities and pedestrian headings are quantised to 16 bits on the wire.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "halvard/proto/wire.hpp"

namespace halvard {

// Horizontal velocity of a pedestrian.
struct Vec2 {
    float x = 0;
    float y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// An appearance record a car may carry (the console calls them police looks). Opaque words.
struct TrafficLook {
    static constexpr std::size_t max_pairs = 24;

    std::array<std::uint32_t, 2> head{};
    // Only the first `max_pairs` are written and hashed.
    std::vector<std::array<std::uint32_t, 2>> pairs;
    bool mark = false;

    std::size_t pair_count() const { return std::min(pairs.size(), max_pairs); }
    // Bytes on the wire: both head words, the count byte and the pairs.
    std::size_t wire_size() const { return 9 + 8 * pair_count(); }
    void write(W& w) const;
    // Fails when the bytes run out or the count exceeds `max_pairs`.
    static std::optional<TrafficLook> read(R& r);
    // Never 0, so 0 can stand for "no look" in ledgers.
    std::uint32_t version() const;

    friend bool operator==(const TrafficLook&, const TrafficLook&) = default;
};

struct TrafficCar {
    static constexpr std::uint8_t flag_adopted = 0x02;     // `id` is a server id
    static constexpr std::uint8_t flag_fast_looks = 0x60;  // either bit shortens look resends
    static constexpr std::uint8_t flag_has_look = 0x80;
    static constexpr std::uint8_t max_level = 5;

    // A trainer's local id in its reports (or a server id when adopted); a server id otherwise.
    std::uint16_t id = 0;
    std::array<std::uint8_t, 8> ident{};
    Vec3 pos;
    Quat rot;  // unit length after reading
    Vec3 vel;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 8> aux{};
    // Byte 0 equal to 0 means none; the other bytes then read as 255.
    std::array<std::uint8_t, 4> extras{0, 255, 255, 255};
    std::uint8_t level = 0;
    std::optional<TrafficLook> look;

    bool adopted() const { return (flags & flag_adopted) != 0; }
    // 47, 51, 52 or 61 + 8 per look pair: the shortest form that holds the car.
    std::size_t wire_size() const;
    void write(W& w) const;
    // One length-prefixed record; validates and normalises the rotation.
    static std::optional<TrafficCar> read(R& r);

    friend bool operator==(const TrafficCar&, const TrafficCar&) = default;
};

struct TrafficPed {
    std::uint16_t id = 0;
    std::array<std::uint8_t, 8> ident{};
    Vec3 pos;
    float heading = 0;  // degrees
    Vec2 vel;
    std::uint8_t flags = 0;
    std::uint8_t extra = 0;  // 0 means none
    std::uint8_t extra_arg = 255;

    bool adopted() const { return (flags & TrafficCar::flag_adopted) != 0; }
    // 30, or 32 with an extra.
    std::size_t wire_size() const { return extra != 0 ? 32 : 30; }
    void write(W& w) const;
    static std::optional<TrafficPed> read(R& r);

    friend bool operator==(const TrafficPed&, const TrafficPed&) = default;
};

// A trainer hit a traffic car or pedestrian that it only displays.
struct TrafficHit {
    static constexpr std::size_t wire_size = 13;

    // From a follower: the server id; from the server to the owner: the owner's local id.
    std::uint16_t target = 0;
    std::uint16_t value = 0;
    std::uint16_t attacker = 0;  // set by the server when it passes the hit on
    std::array<std::uint8_t, 5> detail{};
    bool is_car = false;

    void write(W& w) const;
    static std::optional<TrafficHit> read(R& r);

    friend bool operator==(const TrafficHit&, const TrafficHit&) = default;
};

// The server's traffic figures, sent inside each role record.
struct TrafficServerStats {
    static constexpr std::size_t wire_size = 29;

    std::uint16_t cars_cap = 0;
    std::uint16_t peds_cap = 0;
    std::uint16_t kbps = 0;
    std::uint16_t live_cars = 0;
    std::uint16_t live_peds = 0;
    std::uint16_t in_grace = 0;
    std::uint32_t rescued = 0;
    std::uint32_t evicted = 0;
    std::uint32_t cap_dropped = 0;
    std::uint32_t budget_drops = 0;

    void write(W& w) const;
    // Nothing when the bytes run out or the record is too short.
    static std::optional<TrafficServerStats> read(R& r);

    friend bool operator==(const TrafficServerStats&, const TrafficServerStats&) = default;
};

// How a list message relates to the sender's earlier ones.
enum class TrafficMode : std::uint8_t {
    Whole,   // the complete list (older trainers), at most 16 cars and 12 pedestrians
    Part,    // one part of a set cut by `traffic::split_set`
    Update,  // changed entities only; nothing is retired
};

// A set's cars and pedestrians; no pedestrian list means "says nothing about pedestrians",
// which differs from an empty list.
struct TrafficLists {
    std::vector<TrafficCar> cars;
    std::optional<std::vector<TrafficPed>> peds;

    friend bool operator==(const TrafficLists&, const TrafficLists&) = default;
};

// Kinds 9 (ordinary traffic) and 13 (police dispatch units): what a trainer simulates.
struct TrafficReport {
    std::uint32_t session = 0;
    std::uint16_t set_id = 0;  // compared with wrap-around
    TrafficMode mode = TrafficMode::Whole;
    std::uint8_t part = 0;  // in mode Part only; part < parts
    std::uint8_t parts = 0;
    std::vector<TrafficCar> cars;
    std::optional<std::vector<TrafficPed>> peds;

    // Everything after the kind byte; records that do not fit a datagram are left out.
    void write_body(W& w) const;
    static std::optional<TrafficReport> read_body(R& r);

    friend bool operator==(const TrafficReport&, const TrafficReport&) = default;
};

namespace traffic {

// Records already written by `TrafficCar::write` and `TrafficPed::write`, one view each, in
// sending order; no pedestrian list means what it means in `TrafficLists`.
struct WrittenLists {
    std::span<const ByteView> cars;
    std::optional<std::span<const ByteView>> peds;
};

}  // namespace traffic

// Kinds 10 (ordinary traffic) and 14 (dispatch units): an owner's traffic sent to a follower.
struct TrafficMsg {
    std::uint32_t clock_ms = 0;
    std::uint16_t owner = 0;  // player id of the owner whose traffic this is
    std::uint16_t set_id = 0;
    TrafficMode mode = TrafficMode::Whole;
    std::uint8_t part = 0;
    std::uint8_t parts = 0;
    std::vector<TrafficCar> cars;
    std::optional<std::vector<TrafficPed>> peds;

    void write_body(W& w) const;
    static std::optional<TrafficMsg> read_body(R& r);
    // One whole datagram of the given kind (10 or 14).
    Bytes encode(std::uint8_t kind) const;

    // One message per part of `traffic::split_set`, each in mode Part.
    static std::vector<TrafficMsg> set_parts(std::uint32_t clock_ms, std::uint16_t owner,
                                             std::uint16_t set_id,
                                             const std::vector<TrafficCar>& cars,
                                             const std::optional<std::vector<TrafficPed>>& peds);
    // `set_parts` encoded as kind 10, and as kind 14.
    static std::vector<Bytes> encode_set(std::uint32_t clock_ms, std::uint16_t owner,
                                         std::uint16_t set_id, const std::vector<TrafficCar>& cars,
                                         const std::optional<std::vector<TrafficPed>>& peds);
    static std::vector<Bytes> encode_dispatch_set(
        std::uint32_t clock_ms, std::uint16_t owner, std::uint16_t set_id,
        const std::vector<TrafficCar>& cars, const std::optional<std::vector<TrafficPed>>& peds);
    // The same kind-10 datagrams from records already written. A record that goes to many
    // followers in one step is then written once, not once per follower.
    static std::vector<Bytes> encode_set(std::uint32_t clock_ms, std::uint16_t owner,
                                         std::uint16_t set_id, const traffic::WrittenLists& lists);
    // One kind-10 datagram in mode Update of car records already written: those that fit, in
    // order, as `encode` writes a message in mode Update without pedestrians.
    static Bytes encode_update(std::uint32_t clock_ms, std::uint16_t owner, std::uint16_t set_id,
                               std::span<const ByteView> cars);

    friend bool operator==(const TrafficMsg&, const TrafficMsg&) = default;
};

// A trainer's part in traffic sharing.
enum class Role : std::uint8_t {
    Own = 0,       // simulates its own traffic and shares it with nobody
    Owner = 1,     // simulates traffic that the server shares with `members`
    Follower = 2,  // shows the traffic of `owner`
};

// A traffic car a player took over: the former owner's local id and the car's server id.
struct TakenPair {
    std::uint16_t local = 0;
    std::uint16_t sid = 0;
    friend bool operator==(const TakenPair&, const TakenPair&) = default;
};

// Kind 11: the server tells a trainer its role.
struct TrafficRole {
    static constexpr std::size_t max_members = 255;
    static constexpr std::size_t max_taken = 64;

    Role role = Role::Own;
    std::uint16_t owner = 0;  // 0 when in no group
    std::vector<std::uint16_t> members;
    std::vector<TakenPair> taken;
    bool feature0 = false;
    bool feature1 = false;
    std::optional<TrafficServerStats> stats;

    void write_body(W& w) const;
    static std::optional<TrafficRole> read_body(R& r);

    friend bool operator==(const TrafficRole&, const TrafficRole&) = default;
};

// Kind 12: hits, from a trainer (with its session) or from the server (session 0).
struct TrafficHits {
    static constexpr std::size_t max_hits = 32;

    std::uint32_t session = 0;
    std::vector<TrafficHit> hits;

    // At most `max_hits` are written.
    void write_body(W& w) const;
    // Every counted hit must read, or the whole message is refused.
    static std::optional<TrafficHits> read_body(R& r);

    friend bool operator==(const TrafficHits&, const TrafficHits&) = default;
};

// Collects the parts of one set while they arrive; one per player and per list kind. It has no
// timer: an unfinished set stays until a newer set id arrives.
struct SetAssembler {
    std::vector<std::optional<TrafficLists>> slots;  // one per part; empty when none pending
    bool active = false;
    std::uint16_t set_id = 0;
    bool any_peds = false;  // some stored part carried a pedestrian list

    // Whether `add` would store this part: false for older sets, duplicates and parts that
    // disagree about the number of parts, which `add` drops without a change. A caller that
    // still needs a part it hands over can ask first.
    bool takes(std::uint16_t set_id, std::uint8_t part, std::uint8_t parts) const;
    // The whole set once its last missing part arrives; nothing for older sets, duplicates and
    // parts that disagree about the number of parts.
    std::optional<TrafficLists> add(std::uint16_t set_id, std::uint8_t part, std::uint8_t parts,
                                    std::vector<TrafficCar> cars,
                                    std::optional<std::vector<TrafficPed>> peds);
};

namespace traffic {

inline constexpr std::uint8_t kind_report = 9;
inline constexpr std::uint8_t kind_set = 10;
inline constexpr std::uint8_t kind_role = 11;
inline constexpr std::uint8_t kind_hits = 12;
inline constexpr std::uint8_t kind_dispatch_report = 13;
inline constexpr std::uint8_t kind_dispatch_set = 14;

// Bytes before the list body: header and fixed fields of kinds 9/13 and of kinds 10/14.
inline constexpr std::size_t report_head = 12;
inline constexpr std::size_t set_head = 14;
// Most records one datagram carries in mode Whole.
inline constexpr std::size_t whole_cars = 16;
inline constexpr std::size_t whole_peds = 12;

// A decoded list body.
struct ListBody {
    TrafficMode mode = TrafficMode::Whole;
    std::uint8_t part = 0;
    std::uint8_t parts = 0;
    std::vector<TrafficCar> cars;
    std::optional<std::vector<TrafficPed>> peds;
};

// A single bad record refuses the whole body.
std::optional<ListBody> read_lists(R& r);

// Writes a list body behind `head` bytes of header and fixed fields: cars in order while the
// next one fits the datagram, then pedestrians from what remains; the first record that does
// not fit ends its list. Records left out are lost, so callers that must keep them split first.
void write_lists(W& w, std::size_t head, TrafficMode mode, std::uint8_t part, std::uint8_t parts,
                 const std::vector<TrafficCar>& cars,
                 const std::optional<std::vector<TrafficPed>>& peds);

// Cuts a set into at most 255 parts that each fit one datagram behind `head` bytes; an empty set
// gives one empty part.
std::vector<TrafficLists> split_set(const std::vector<TrafficCar>& cars,
                                    const std::optional<std::vector<TrafficPed>>& peds,
                                    std::size_t head);

// Round half away from zero, clamped to ±32767; a non-finite value becomes 0.
std::int16_t quantise(float value, float scale);
// A car's rotation as it goes out: each component quantised to 16 bits.
std::array<std::int16_t, 4> rotation_on_wire(const Quat& q);
// A car's rotation as a reader takes it from those components: scaled to unit length, or
// nothing when its length is outside [0.5, 1.5) and it is no rotation.
std::optional<Quat> rotation_from_wire(const std::array<std::int16_t, 4>& q);
// Into [-180, 180); a non-finite heading becomes 0.
float wrap_heading(float degrees);

// Indices ordered by the squared 3D distance of each item to `point`, NaN last, ties by index.
std::vector<std::size_t> order_by_distance(std::vector<float> squared);

template <class Item, class PosOf>
std::vector<std::size_t> nearest_first(const std::vector<Item>& items, PosOf pos_of,
                                       const Vec3& point) {
    std::vector<float> squared;
    squared.reserve(items.size());
    for (const Item& item : items) {
        const Vec3 p = pos_of(item);
        const float dx = p.x - point.x;
        const float dy = p.y - point.y;
        const float dz = p.z - point.z;
        squared.push_back(dx * dx + dy * dy + dz * dz);
    }
    return order_by_distance(std::move(squared));
}

// The trainer's traffic capabilities (extension record type 6 in a State tail).
struct Caps {
    bool shares = false;     // takes part in grouping
    bool sets_ok = false;    // understands parted sets, updates and hits
    bool police_ok = false;  // understands looks, sirens and dispatch; only with sets_ok

    // The extension record (type, length, data).
    Bytes record() const;
    friend bool operator==(const Caps&, const Caps&) = default;
};

// The first type-6 record of an extension tail; nothing when the tail has none.
std::optional<Caps> read_caps(ByteView tail);

// A take-over of a traffic car (extension record type 7 in a VehicleUpdate tail).
struct TakeOver {
    bool by_server_id = false;  // else the sender's own local id of a car it owns
    std::uint16_t id = 0;

    Bytes record() const;
    friend bool operator==(const TakeOver&, const TakeOver&) = default;
};

// The first type-7 record of a tail if it is valid; a short one or an unknown mode ends the scan.
std::optional<TakeOver> read_take_over(ByteView tail);

}  // namespace traffic

}  // namespace halvard
