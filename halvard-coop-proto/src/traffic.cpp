// Traffic message bodies: the list body with its fitting into one datagram, the bodies of
// kinds 9 to 14, the cutting of a set into parts and their reassembly, the nearest-first order
// and the two traffic extension records.
#include "halvard/proto/traffic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include "halvard/proto/ext.hpp"

namespace halvard {

namespace {

constexpr std::uint8_t lists_has_peds = 0x01;
constexpr std::uint8_t lists_update = 0x02;
constexpr std::uint8_t lists_part = 0x04;

constexpr std::uint8_t caps_shares = 0x01;
constexpr std::uint8_t caps_sets = 0x02;
constexpr std::uint8_t caps_police = 0x04;

// A take-over record's data: the mode byte (1 for a server id) and the id.
constexpr std::size_t take_over_len = 3;

constexpr std::uint8_t role_feature0 = 0x01;
constexpr std::uint8_t role_feature1 = 0x02;
constexpr std::uint8_t role_has_stats = 0x04;

constexpr std::size_t list_limit = 255;
// Flags, part, parts and the two counts come on top of the records of a list body.
constexpr std::size_t list_overhead = 5;
// The shortest car and pedestrian records on the wire.
constexpr std::size_t min_car = 47;
constexpr std::size_t min_ped = 30;

// Only after the caller has checked that the bytes are there.
std::uint16_t take_u16(R& r) {
    return r.u16().value_or(0);
}

template <class T>
void reserve_for(std::vector<T>& v, std::size_t count, const R& r, std::size_t min_wire) {
    // A hostile count must not make us reserve for records that cannot be there.
    v.reserve(std::min(count, r.remaining() / min_wire));
}

// ---- One list layout and one split rule, over records and over records already written ----

std::size_t record_size(const TrafficCar& car) {
    return car.wire_size();
}
std::size_t record_size(const TrafficPed& ped) {
    return ped.wire_size();
}
std::size_t record_size(ByteView record) {
    return record.size();
}
void put_record(W& w, const TrafficCar& car) {
    car.write(w);
}
void put_record(W& w, const TrafficPed& ped) {
    ped.write(w);
}
void put_record(W& w, ByteView record) {
    w.raw(record);
}

// Record bytes one datagram holds behind `head` bytes of header and fixed fields.
std::size_t record_budget(std::size_t head) {
    return head + list_overhead > max_datagram ? 0 : max_datagram - head - list_overhead;
}

std::uint8_t list_flags(TrafficMode mode, bool has_peds) {
    std::uint8_t flags = has_peds ? lists_has_peds : 0;
    if (mode == TrafficMode::Update) {
        flags |= lists_update;
    } else if (mode == TrafficMode::Part) {
        flags |= lists_part;
    }
    return flags;
}

// How many records from the start of `list` fit into what `used` leaves of `budget`, at most
// `limit`; their bytes are added to `used`.
template <class Rec>
std::size_t fitting(std::span<const Rec> list, std::size_t limit, std::size_t budget,
                    std::size_t& used) {
    std::size_t count = 0;
    while (count < list.size() && count < limit && record_size(list[count]) <= budget - used) {
        used += record_size(list[count]);
        ++count;
    }
    return count;
}

template <class Rec>
void put_list(W& w, std::span<const Rec> list, std::size_t count) {
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        put_record(w, list[i]);
    }
}

// The list body: flags, the part bytes in mode Part, then the cars while the next one fits
// the datagram and the pedestrians in what remains; the first record that does not fit ends
// its list.
template <class Car, class Ped>
void write_layout(W& w, std::size_t head, TrafficMode mode, std::uint8_t part, std::uint8_t parts,
                  std::span<const Car> cars, std::optional<std::span<const Ped>> peds) {
    const std::size_t budget = record_budget(head);
    const bool whole = mode == TrafficMode::Whole;
    w.u8(list_flags(mode, peds.has_value()));
    if (mode == TrafficMode::Part) {
        w.u8(part);
        w.u8(parts);
    }
    std::size_t used = 0;
    put_list(w, cars, fitting(cars, whole ? traffic::whole_cars : list_limit, budget, used));
    if (peds) {
        put_list(w, *peds, fitting(*peds, whole ? traffic::whole_peds : list_limit, budget, used));
    }
}

// Where one part of a set ends in the cars and in the pedestrians.
struct PartEnd {
    std::size_t cars = 0;
    std::size_t peds = 0;
};

// The split rule: the pedestrians follow the cars, and a part closes before the record that
// would take it past the datagram's budget or once it holds 255 records of either kind; at
// most 255 parts. A set without records is one empty part.
template <class Car, class Ped>
std::vector<PartEnd> cut_set(std::span<const Car> cars, std::span<const Ped> peds,
                             std::size_t head) {
    const std::size_t budget = record_budget(head);
    std::vector<PartEnd> ends;
    std::size_t bytes = 0;
    std::size_t car_count = 0;
    std::size_t ped_count = 0;
    const auto place = [&](std::size_t size, PartEnd before) {
        if (bytes + size > budget || car_count >= list_limit || ped_count >= list_limit) {
            ends.push_back(before);
            bytes = 0;
            car_count = 0;
            ped_count = 0;
        }
        bytes += size;
    };
    for (std::size_t i = 0; i < cars.size(); ++i) {
        place(record_size(cars[i]), PartEnd{i, 0});
        ++car_count;
    }
    for (std::size_t i = 0; i < peds.size(); ++i) {
        place(record_size(peds[i]), PartEnd{cars.size(), i});
        ++ped_count;
    }
    ends.push_back(PartEnd{cars.size(), peds.size()});
    if (ends.size() > list_limit) {
        ends.resize(list_limit);
    }
    return ends;
}

std::optional<std::span<const TrafficPed>> ped_list(
    const std::optional<std::vector<TrafficPed>>& peds) {
    if (!peds) {
        return std::nullopt;
    }
    return std::span<const TrafficPed>(*peds);
}

void write_set_head(W& w, std::uint32_t clock_ms, std::uint16_t owner, std::uint16_t set_id) {
    w.u32(clock_ms);
    w.u16(owner);
    w.u16(set_id);
}

// A whole set as datagrams of `kind` (10 or 14), one per part of the split rule.
template <class Car, class Ped>
std::vector<Bytes> encode_parts(std::uint8_t kind, std::uint32_t clock_ms, std::uint16_t owner,
                                std::uint16_t set_id, std::span<const Car> cars,
                                std::optional<std::span<const Ped>> peds) {
    const std::vector<PartEnd> ends =
        cut_set(cars, peds.value_or(std::span<const Ped>()), traffic::set_head);
    const auto count = static_cast<std::uint8_t>(ends.size());
    std::vector<Bytes> out;
    out.reserve(ends.size());
    PartEnd from;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const PartEnd& to = ends[i];
        std::optional<std::span<const Ped>> part_peds;
        if (peds) {
            part_peds = peds->subspan(from.peds, to.peds - from.peds);
        }
        W w(max_datagram);
        w.header(kind);
        write_set_head(w, clock_ms, owner, set_id);
        write_layout(w, traffic::set_head, TrafficMode::Part, static_cast<std::uint8_t>(i), count,
                     cars.subspan(from.cars, to.cars - from.cars), part_peds);
        out.push_back(w.take());
        from = to;
    }
    return out;
}

}  // namespace

// ---- List bodies and messages ----------------------------------------------------------------

namespace traffic {

std::optional<ListBody> read_lists(R& r) {
    const auto flags = r.u8();
    if (!flags) {
        return std::nullopt;
    }
    ListBody body;
    if ((*flags & lists_part) != 0) {
        body.mode = TrafficMode::Part;
        const auto part = r.u8();
        const auto parts = r.u8();
        if (!part || !parts || *part >= *parts) {
            return std::nullopt;
        }
        body.part = *part;
        body.parts = *parts;
    } else if ((*flags & lists_update) != 0) {
        body.mode = TrafficMode::Update;
    }
    const auto cars = r.u8();
    if (!cars) {
        return std::nullopt;
    }
    reserve_for(body.cars, *cars, r, min_car);
    for (std::size_t i = 0; i < *cars; ++i) {
        auto car = TrafficCar::read(r);
        if (!car) {
            return std::nullopt;
        }
        body.cars.push_back(std::move(*car));
    }
    if ((*flags & lists_has_peds) != 0) {
        const auto peds = r.u8();
        if (!peds) {
            return std::nullopt;
        }
        auto& list = body.peds.emplace();
        reserve_for(list, *peds, r, min_ped);
        for (std::size_t i = 0; i < *peds; ++i) {
            const auto ped = TrafficPed::read(r);
            if (!ped) {
                return std::nullopt;
            }
            list.push_back(*ped);
        }
    }
    return body;
}

void write_lists(W& w, std::size_t head, TrafficMode mode, std::uint8_t part, std::uint8_t parts,
                 const std::vector<TrafficCar>& cars,
                 const std::optional<std::vector<TrafficPed>>& peds) {
    write_layout(w, head, mode, part, parts, std::span<const TrafficCar>(cars), ped_list(peds));
}

std::vector<TrafficLists> split_set(const std::vector<TrafficCar>& cars,
                                    const std::optional<std::vector<TrafficPed>>& peds,
                                    std::size_t head) {
    const std::vector<PartEnd> ends =
        cut_set(std::span<const TrafficCar>(cars),
                ped_list(peds).value_or(std::span<const TrafficPed>()), head);
    std::vector<TrafficLists> out;
    out.reserve(ends.size());
    PartEnd from;
    for (const PartEnd& to : ends) {
        TrafficLists part;
        part.cars.assign(cars.begin() + static_cast<std::ptrdiff_t>(from.cars),
                         cars.begin() + static_cast<std::ptrdiff_t>(to.cars));
        if (peds) {
            part.peds.emplace(peds->begin() + static_cast<std::ptrdiff_t>(from.peds),
                              peds->begin() + static_cast<std::ptrdiff_t>(to.peds));
        }
        out.push_back(std::move(part));
        from = to;
    }
    return out;
}

std::vector<std::size_t> order_by_distance(std::vector<float> squared) {
    // Keys that order like IEEE totalOrder; NaN has been replaced, so payloads do not matter.
    constexpr std::uint32_t sign_bit = 0x80000000U;
    std::vector<std::uint32_t> keys(squared.size());
    for (std::size_t i = 0; i < squared.size(); ++i) {
        const float d =
            std::isnan(squared[i]) ? std::numeric_limits<float>::infinity() : squared[i];
        const auto bits = std::bit_cast<std::uint32_t>(d);
        keys[i] = (bits & sign_bit) != 0 ? ~bits : bits | sign_bit;
    }
    std::vector<std::size_t> order(squared.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

Bytes Caps::record() const {
    std::uint8_t bits = 0;
    bits |= shares ? caps_shares : 0;
    bits |= sets_ok ? caps_sets : 0;
    bits |= police_ok ? caps_police : 0;
    return Bytes{ext::traffic_caps, 1, bits};
}

std::optional<Caps> read_caps(ByteView tail) {
    for (const ext::Record rec : ext::records(tail)) {
        if (rec.type != ext::traffic_caps) {
            continue;
        }
        Caps caps;
        if (!rec.data.empty()) {
            const std::uint8_t bits = rec.data[0];
            caps.shares = (bits & caps_shares) != 0;
            caps.sets_ok = (bits & caps_sets) != 0;
            caps.police_ok = caps.sets_ok && (bits & caps_police) != 0;
        }
        return caps;
    }
    return std::nullopt;
}

Bytes TakeOver::record() const {
    return Bytes{ext::take_over, static_cast<std::uint8_t>(take_over_len),
                 static_cast<std::uint8_t>(by_server_id ? 1 : 0),
                 static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
}

std::optional<TakeOver> read_take_over(ByteView tail) {
    for (const ext::Record rec : ext::records(tail)) {
        if (rec.type != ext::take_over) {
            continue;
        }
        if (rec.data.size() < take_over_len || rec.data[0] > 1) {
            return std::nullopt;
        }
        return TakeOver{rec.data[0] == 1,
                        static_cast<std::uint16_t>(rec.data[1] | (rec.data[2] << 8))};
    }
    return std::nullopt;
}

}  // namespace traffic

void TrafficReport::write_body(W& w) const {
    w.u32(session);
    w.u16(set_id);
    traffic::write_lists(w, traffic::report_head, mode, part, parts, cars, peds);
}

std::optional<TrafficReport> TrafficReport::read_body(R& r) {
    const auto session = r.u32();
    const auto set_id = r.u16();
    if (!session || !set_id) {
        return std::nullopt;
    }
    auto body = traffic::read_lists(r);
    if (!body) {
        return std::nullopt;
    }
    return TrafficReport{*session,
                         *set_id,
                         body->mode,
                         body->part,
                         body->parts,
                         std::move(body->cars),
                         std::move(body->peds)};
}

void TrafficMsg::write_body(W& w) const {
    write_set_head(w, clock_ms, owner, set_id);
    traffic::write_lists(w, traffic::set_head, mode, part, parts, cars, peds);
}

std::optional<TrafficMsg> TrafficMsg::read_body(R& r) {
    const auto clock = r.u32();
    const auto owner = r.u16();
    const auto set_id = r.u16();
    if (!clock || !owner || !set_id) {
        return std::nullopt;
    }
    auto body = traffic::read_lists(r);
    if (!body) {
        return std::nullopt;
    }
    return TrafficMsg{*clock,
                      *owner,
                      *set_id,
                      body->mode,
                      body->part,
                      body->parts,
                      std::move(body->cars),
                      std::move(body->peds)};
}

Bytes TrafficMsg::encode(std::uint8_t kind) const {
    W w(max_datagram);
    w.header(kind);
    write_body(w);
    return w.take();
}

std::vector<TrafficMsg> TrafficMsg::set_parts(std::uint32_t clock_ms, std::uint16_t owner,
                                              std::uint16_t set_id,
                                              const std::vector<TrafficCar>& cars,
                                              const std::optional<std::vector<TrafficPed>>& peds) {
    auto lists = traffic::split_set(cars, peds, traffic::set_head);
    const auto count = static_cast<std::uint8_t>(lists.size());
    std::vector<TrafficMsg> out;
    out.reserve(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        out.push_back(TrafficMsg{clock_ms, owner, set_id, TrafficMode::Part,
                                 static_cast<std::uint8_t>(i), count, std::move(lists[i].cars),
                                 std::move(lists[i].peds)});
    }
    return out;
}

std::vector<Bytes> TrafficMsg::encode_set(std::uint32_t clock_ms, std::uint16_t owner,
                                          std::uint16_t set_id, const std::vector<TrafficCar>& cars,
                                          const std::optional<std::vector<TrafficPed>>& peds) {
    return encode_parts(traffic::kind_set, clock_ms, owner, set_id,
                        std::span<const TrafficCar>(cars), ped_list(peds));
}

std::vector<Bytes> TrafficMsg::encode_dispatch_set(
    std::uint32_t clock_ms, std::uint16_t owner, std::uint16_t set_id,
    const std::vector<TrafficCar>& cars, const std::optional<std::vector<TrafficPed>>& peds) {
    return encode_parts(traffic::kind_dispatch_set, clock_ms, owner, set_id,
                        std::span<const TrafficCar>(cars), ped_list(peds));
}

std::vector<Bytes> TrafficMsg::encode_set(std::uint32_t clock_ms, std::uint16_t owner,
                                          std::uint16_t set_id,
                                          const traffic::WrittenLists& lists) {
    return encode_parts(traffic::kind_set, clock_ms, owner, set_id, lists.cars, lists.peds);
}

Bytes TrafficMsg::encode_update(std::uint32_t clock_ms, std::uint16_t owner, std::uint16_t set_id,
                                std::span<const ByteView> cars) {
    W w(max_datagram);
    w.header(traffic::kind_set);
    write_set_head(w, clock_ms, owner, set_id);
    write_layout(w, traffic::set_head, TrafficMode::Update, 0, 0, cars,
                 std::optional<std::span<const ByteView>>());
    return w.take();
}

void TrafficRole::write_body(W& w) const {
    w.u8(static_cast<std::uint8_t>(role));
    w.u16(owner);
    const std::size_t member_count = std::min(members.size(), max_members);
    w.u8(static_cast<std::uint8_t>(member_count));
    for (std::size_t i = 0; i < member_count; ++i) {
        w.u16(members[i]);
    }
    const std::size_t taken_count = std::min(taken.size(), max_taken);
    w.u8(static_cast<std::uint8_t>(taken_count));
    for (std::size_t i = 0; i < taken_count; ++i) {
        w.u16(taken[i].local);
        w.u16(taken[i].sid);
    }
    std::uint8_t flags = 0;
    flags |= feature0 ? role_feature0 : 0;
    flags |= feature1 ? role_feature1 : 0;
    flags |= stats ? role_has_stats : 0;
    w.u8(flags);
    if (stats) {
        stats->write(w);
    }
}

std::optional<TrafficRole> TrafficRole::read_body(R& r) {
    const auto role = r.u8();
    const auto owner = r.u16();
    if (!role || *role > static_cast<std::uint8_t>(Role::Follower) || !owner) {
        return std::nullopt;
    }
    TrafficRole out;
    out.role = static_cast<Role>(*role);
    out.owner = *owner;
    const auto member_count = r.u8();
    if (!member_count || r.remaining() < 2 * std::size_t{*member_count}) {
        return std::nullopt;
    }
    out.members.reserve(*member_count);
    for (std::size_t i = 0; i < *member_count; ++i) {
        out.members.push_back(take_u16(r));
    }
    const auto taken_count = r.u8();
    if (!taken_count || r.remaining() < 4 * std::size_t{*taken_count}) {
        return std::nullopt;
    }
    out.taken.reserve(*taken_count);
    for (std::size_t i = 0; i < *taken_count; ++i) {
        const std::uint16_t local = take_u16(r);
        out.taken.push_back(TakenPair{local, take_u16(r)});
    }
    const std::uint8_t flags = r.u8().value_or(0);
    out.feature0 = (flags & role_feature0) != 0;
    out.feature1 = (flags & role_feature1) != 0;
    if ((flags & role_has_stats) != 0) {
        out.stats = TrafficServerStats::read(r);
    }
    return out;
}

void TrafficHits::write_body(W& w) const {
    const std::size_t count = std::min(hits.size(), max_hits);
    w.u32(session);
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        hits[i].write(w);
    }
}

std::optional<TrafficHits> TrafficHits::read_body(R& r) {
    const auto session = r.u32();
    const auto count = r.u8();
    if (!session || !count) {
        return std::nullopt;
    }
    TrafficHits out;
    out.session = *session;
    reserve_for(out.hits, *count, r, TrafficHit::wire_size);
    for (std::size_t i = 0; i < *count; ++i) {
        const auto hit = TrafficHit::read(r);
        if (!hit) {
            return std::nullopt;
        }
        out.hits.push_back(*hit);
    }
    return out;
}

// ---- Reassembly ------------------------------------------------------------------------------

bool SetAssembler::takes(std::uint16_t id, std::uint8_t part, std::uint8_t parts) const {
    if (part >= parts) {
        return false;
    }
    if (active && id == set_id) {
        // Also refuses late copies of a set already completed, whose slots are gone.
        return parts == slots.size() && !slots[part];
    }
    // Only a newer id starts a set; one half way round is not newer, so it is refused.
    return !active || seq_newer(id, set_id);
}

std::optional<TrafficLists> SetAssembler::add(std::uint16_t id, std::uint8_t part,
                                              std::uint8_t parts, std::vector<TrafficCar> cars,
                                              std::optional<std::vector<TrafficPed>> peds) {
    if (!takes(id, part, parts)) {
        return std::nullopt;
    }
    if (!active || id != set_id) {
        active = true;
        set_id = id;
        slots.assign(parts, std::nullopt);
        any_peds = false;
    }
    auto& slot = slots[part];
    // Only a stored part counts: a duplicate must not turn "no word on pedestrians" into an
    // empty list, which would retire all of the owner's pedestrians.
    any_peds = any_peds || peds.has_value();
    slot = TrafficLists{std::move(cars), std::move(peds)};
    if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return !s.has_value(); })) {
        return std::nullopt;
    }
    TrafficLists whole;
    if (any_peds) {
        whole.peds.emplace();
    }
    for (auto& s : slots) {
        whole.cars.insert(whole.cars.end(), std::make_move_iterator(s->cars.begin()),
                          std::make_move_iterator(s->cars.end()));
        if (whole.peds && s->peds) {
            whole.peds->insert(whole.peds->end(), s->peds->begin(), s->peds->end());
        }
    }
    slots.clear();
    return whole;
}

}  // namespace halvard
