// The traffic wire records and the set machinery. The first input byte picks the mode:
//  - 0 mod 2: the second byte picks a reader (list body, the bodies of kinds 9 to 14, role,
//    hits, a single car, pedestrian or look, the capability and take-over records) for the
//    rest; what reads writes back and reads again to the same value;
//  - 1 mod 2: the rest describes a set of cars and pedestrians, which is cut into parts,
//    encoded, decoded and put back together in a fuzzed order with duplicates and stale parts
//    mixed in; the set that comes out must be the set that went in, nothing lost or doubled.
//    A set and an update written from records already written must be the same bytes as
//    those written from the records.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/traffic.hpp>

#include "fuzz_common.hpp"
#include "traffic_compare.hpp"

namespace halvard {
namespace {

using fuzz::same_car;
using fuzz::same_cars;

// Gives `write` a fresh writer and returns its bytes. The callback lets one helper serve both the
// records with `write` and the message bodies with `write_body`.
template <class T, class Write>
Bytes written(const T& value, Write write) {
    W w;
    write(w, value);
    return w.take();
}

// Compares the frame of two list bodies, not their records. Because presence of the pedestrian
// list is matched here, check_list_body can dereference the second list after testing only the
// first.
void check_lists_again(const traffic::ListBody& a, const traffic::ListBody& b) {
    FUZZ_CHECK(a.mode == b.mode && a.part == b.part && a.parts == b.parts);
    FUZZ_CHECK(a.peds.has_value() == b.peds.has_value());
}

// Input that does not read is simply dropped. The first read may leave bytes over, but the second
// read works on the writer's own output and has to use all of it.
void check_list_body(R& r) {
    const auto body = traffic::read_lists(r);
    if (!body) {
        return;
    }
    // Part numbers start at 0, so the last part of three is 2, and a Part body with `parts` of 0
    // cannot pass. The other modes carry no such rule here.
    FUZZ_CHECK(body->mode != TrafficMode::Part || body->part < body->parts);
    W w;
    traffic::write_lists(w, traffic::set_head, body->mode, body->part, body->parts, body->cars,
                         body->peds);
    // `w` holds the lists alone. The header size given to write_lists is added back here, so the
    // limit is tested for the whole datagram.
    FUZZ_CHECK(w.size() + traffic::set_head <= max_datagram);
    R again_r(w.bytes());
    const auto again = traffic::read_lists(again_r);
    FUZZ_CHECK(again && again_r.at_end());
    check_lists_again(*body, *again);
    FUZZ_CHECK(fuzz::same_prefix(body->cars, again->cars, same_car));
    if (body->peds) {
        FUZZ_CHECK(fuzz::same_prefix(*body->peds, *again->peds, fuzz::same_ped));
    }
}

// Session, set id, mode and cars are compared after the second read; part, parts and pedestrians
// are not part of the comparison.
void check_report(R& r) {
    const auto rep = TrafficReport::read_body(r);
    if (!rep) {
        return;
    }
    const Bytes b = written(*rep, [](W& w, const TrafficReport& t) { t.write_body(w); });
    R rr(b);
    const auto again = TrafficReport::read_body(rr);
    FUZZ_CHECK(again && again->session == rep->session && again->set_id == rep->set_id &&
               again->mode == rep->mode && fuzz::same_prefix(rep->cars, again->cars, same_car));
}

void check_message(R& r) {
    const auto msg = TrafficMsg::read_body(r);
    if (!msg) {
        return;
    }
    // The same body is encoded under both set kinds, so whatever reads as a message has to fit a
    // datagram and decode under either. Only the kind is compared; field values are left to the
    // set side.
    for (std::uint8_t kind : {traffic::kind_set, traffic::kind_dispatch_set}) {
        const Bytes b = msg->encode(kind);
        FUZZ_CHECK(b.size() <= max_datagram);
        const DecodeResult p = Packet::decode(b);
        FUZZ_CHECK(p && p.packet().kind() == kind);
    }
}

// A message body that reads writes back and reads again to what it was, less what `cut`
// takes off as the writer does.
template <class Body, class Cut>
void check_body_round_trip(R& r, Cut cut) {
    const auto body = Body::read_body(r);
    if (!body) {
        return;
    }
    const Bytes b = written(*body, [](W& w, const Body& t) { t.write_body(w); });
    R rr(b);
    const auto again = Body::read_body(rr);
    // `cut` works on a copy made after writing, so the bytes come from the uncut body and the
    // writer has to do its own trimming. `cut` may also hold checks on what was read, as in
    // check_role.
    Body want = *body;
    cut(want);
    FUZZ_CHECK(again && *again == want && rr.at_end());
}

void check_role(R& r) {
    check_body_round_trip<TrafficRole>(r, [](TrafficRole& want) {
        // Members are checked rather than trimmed: a reader that lets through more than the
        // maximum fails here, whereas surplus taken pairs are allowed in and dropped by the
        // writer.
        FUZZ_CHECK(want.members.size() <= TrafficRole::max_members);
        // The writer keeps at most 64 taken pairs; everything else comes back as it was.
        if (want.taken.size() > TrafficRole::max_taken) {
            want.taken.resize(TrafficRole::max_taken);
        }
    });
}

void check_hits(R& r) {
    check_body_round_trip<TrafficHits>(r, [](TrafficHits& want) {
        if (want.hits.size() > TrafficHits::max_hits) {
            want.hits.resize(TrafficHits::max_hits);
        }
    });
}

void check_car(R& r) {
    const auto car = TrafficCar::read(r);
    if (!car) {
        return;
    }
    FUZZ_CHECK(car->level <= TrafficCar::max_level && is_position(car->pos));
    const float norm = std::sqrt(car->rot.x * car->rot.x + car->rot.y * car->rot.y +
                                 car->rot.z * car->rot.z + car->rot.w * car->rot.w);
    // A NaN in any component makes this comparison false, so the check also rules out rotations
    // that are not numbers.
    FUZZ_CHECK(std::fabs(norm - 1.0f) < 1e-4f);
    const Bytes b = written(*car, [](W& w, const TrafficCar& c) { c.write(w); });
    // wire_size() must match the written length exactly, optional parts included. A field added to
    // the writer needs the same change there.
    FUZZ_CHECK(b.size() == car->wire_size());
    R rr(b);
    const auto again = TrafficCar::read(rr);
    FUZZ_CHECK(again && same_car(*car, *again) && rr.at_end());
}

void check_ped(R& r) {
    const auto ped = TrafficPed::read(r);
    if (!ped) {
        return;
    }
    // The heading is not part of the position, so it needs its own test for infinity and NaN.
    FUZZ_CHECK(is_position(ped->pos) && std::isfinite(ped->heading));
    const Bytes b = written(*ped, [](W& w, const TrafficPed& p) { p.write(w); });
    FUZZ_CHECK(b.size() == ped->wire_size());
    R rr(b);
    const auto again = TrafficPed::read(rr);
    FUZZ_CHECK(again && rr.at_end() && fuzz::same_ped(*ped, *again));
}

void check_look(R& r) {
    const auto look = TrafficLook::read(r);
    if (!look) {
        return;
    }
    // A look that reads never has version 0, and the version must also survive the round trip
    // below.
    FUZZ_CHECK(look->pairs.size() <= TrafficLook::max_pairs && look->version() != 0);
    const Bytes b = written(*look, [](W& w, const TrafficLook& l) { l.write(w); });
    FUZZ_CHECK(b.size() == look->wire_size());
    R rr(b);
    const auto again = TrafficLook::read(rr);
    FUZZ_CHECK(again && *again == *look && again->version() == look->version());
}

// Both readers get the same bytes, since one tail can hold both records. The comparisons are
// between optionals, so a record that fails to read back counts as a mismatch too.
void check_tail_records(ByteView d) {
    if (const auto caps = traffic::read_caps(d)) {
        // Police capability implies set capability; a reader that returns the first without the
        // second fails.
        FUZZ_CHECK(!caps->police_ok || caps->sets_ok);
        FUZZ_CHECK(traffic::read_caps(caps->record()) == caps);
    }
    if (const auto take = traffic::read_take_over(d)) {
        FUZZ_CHECK(traffic::read_take_over(take->record()) == take);
    }
}

void read_side(std::uint8_t which, ByteView d) {
    // Selectors 1 and 2 both read a report, as the seeds have it.
    constexpr void (*readers[])(R&) = {check_list_body, check_report, check_report,
                                       check_message,   check_role,   check_hits,
                                       check_car,       check_ped,    check_look};
    // One selector more than the table has entries, for the tail records. With nine readers there
    // are ten: 13 gives 3, check_message, and 29 gives 9, the tail records. Adding or moving an
    // entry changes what existing inputs mean, and the tags in fuzz_seeds must follow.
    constexpr std::size_t selectors = std::size(readers) + 1;
    const std::size_t pick = which % selectors;
    // The tail check takes the raw view instead of a reader, so it cannot sit in the table.
    if (pick == std::size(readers)) {
        check_tail_records(d);
        return;
    }
    R r(d);
    readers[pick](r);
}

// ---- sets ----

TrafficCar make_car(fuzz::Input& in, std::uint16_t id) {
    TrafficCar car;
    car.id = id;
    // Braced initialisers are evaluated left to right, so the input bytes land in a fixed order.
    // The same list as function arguments would not promise that.
    car.ident = {in.u8(), in.u8(), in.u8(), in.u8(), in.u8(), in.u8(), in.u8(), in.u8()};
    // The first coordinate is a signed 16-bit whole number, so 0xFFFF gives -1. Every such value
    // is exact in a float.
    car.pos = {static_cast<float>(static_cast<std::int16_t>(in.u16())), 1.5f,
               static_cast<float>(in.u8())};
    // All four have length 1, for example 0.36 + 0.64 for the third. check_car demands unit
    // rotations from the reader, so any other length could not come back unchanged.
    static constexpr Quat rotations[] = {
        {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0.6f, 0, 0.8f}, {0.5f, 0.5f, 0.5f, 0.5f}};
    car.rot = rotations[in.u8() % 4];
    // Quarter steps from -32 to 31.75, all exact in binary: byte 0xF6 is -10 and gives -2.5.
    car.vel = {static_cast<float>(static_cast<std::int8_t>(in.u8())) / 4.0f, 0.0f, 0.0f};
    car.kind = in.u8();
    car.flags = in.u8();
    // Each bit adds an optional part: 1 extras, 2 level, 4 look, and 8 the look's mark, which has
    // no effect without 4. A shape of 13 gives extras and a marked look but no level.
    const std::uint8_t shape = in.u8();
    if (shape & 1) {
        // The forced low bit keeps the extras from being all zero.
        car.extras = {static_cast<std::uint8_t>(in.u8() | 1), in.u8(), in.u8(), in.u8()};
    }
    if (shape & 2) {
        car.level = static_cast<std::uint8_t>(1 + in.u8() % TrafficCar::max_level);
    }
    if (shape & 4) {
        TrafficLook look;
        look.head = {in.u32(), in.u32()};
        // The extra one in the modulus makes a full look of max_pairs reachable, as well as an
        // empty one.
        look.pairs.resize(in.u8() % (TrafficLook::max_pairs + 1));
        for (auto& p : look.pairs) {
            p = {in.u32(), in.u32()};
        }
        look.mark = (shape & 8) != 0;
        car.look = look;
    }
    return car;
}

TrafficPed make_ped(fuzz::Input& in, std::uint16_t id) {
    TrafficPed ped;
    ped.id = id;
    ped.pos = {static_cast<float>(in.u8()), -4.0f, 2.0f};
    ped.heading = static_cast<float>(static_cast<std::int8_t>(in.u8()));
    ped.flags = in.u8();
    ped.extra = in.u8() & 3;
    // The argument is drawn only when `extra` is set, so a pedestrian takes four input bytes or
    // five.
    if (ped.extra != 0) {
        ped.extra_arg = in.u8();
    }
    return ped;
}

// Every record of the lists written once into one buffer, and a view of each, in order.
struct WrittenRecords {
    W bytes;
    // The leading 0 lets record k run from ends[k] to ends[k + 1]. Records of 10 and 7 bytes give
    // 0, 10, 17, and record 1 is the 7 bytes from offset 10.
    std::vector<std::size_t> ends{0};

    template <class Rec>
    void add(const std::vector<Rec>& records) {
        for (const Rec& rec : records) {
            rec.write(bytes);
            ends.push_back(bytes.size());
        }
    }
    // The views point into the writer's bytes, so take them after the last add, which may move the
    // buffer, and keep this object alive while they are used.
    std::vector<ByteView> views(std::size_t first, std::size_t count) const {
        std::vector<ByteView> out;
        for (std::size_t k = first; k < first + count; ++k) {
            out.push_back(ByteView(bytes.bytes()).subspan(ends[k], ends[k + 1] - ends[k]));
        }
        return out;
    }
};

// Kind 10 from records already written must be the same bytes as from the records.
void check_written_set(const std::vector<Bytes>& datagrams, std::uint16_t set_id,
                       const std::vector<TrafficCar>& cars,
                       const std::optional<std::vector<TrafficPed>>& peds) {
    WrittenRecords records;
    records.add(cars);
    if (peds) {
        records.add(*peds);
    }
    const std::vector<ByteView> car_views = records.views(0, cars.size());
    // Pedestrians were added after the cars, so their first index is the number of cars.
    const std::vector<ByteView> ped_views = records.views(cars.size(), peds ? peds->size() : 0);
    // Stays empty when the set has no pedestrian list, which is different from a list with nobody
    // in it.
    std::optional<std::span<const ByteView>> ped_list;
    if (peds) {
        ped_list = ped_views;
    }
    // The 1000 and 3 must be the values set_side encodes with, or the bytes differ for that reason
    // alone.
    FUZZ_CHECK(TrafficMsg::encode_set(1000, 3, set_id,
                                      traffic::WrittenLists{car_views, ped_list}) == datagrams);
    const TrafficMsg update{1000, 3, set_id, TrafficMode::Update, 0, 0, cars, std::nullopt};
    FUZZ_CHECK(TrafficMsg::encode_update(1000, 3, set_id, car_views) ==
               update.encode(traffic::kind_set));
}

// The parts of a set as the follower decodes them, each checked against its place.
std::vector<TrafficMsg> decoded_parts(const std::vector<Bytes>& datagrams, std::uint16_t set_id,
                                      bool dispatch) {
    // Even a set with no cars and no pedestrians has to produce one datagram, or the receiver
    // would never learn of it.
    FUZZ_CHECK(!datagrams.empty() && datagrams.size() <= 255);
    std::vector<TrafficMsg> parts;
    for (const Bytes& d : datagrams) {
        FUZZ_CHECK(d.size() <= max_datagram);
        const DecodeResult decoded = Packet::decode(d);
        FUZZ_CHECK(decoded);
        const TrafficMsg* msg =
            dispatch
                ? (decoded.packet().get<DispatchSet>() ? &decoded.packet().get<DispatchSet>()->msg
                                                       : nullptr)
                : (decoded.packet().get<TrafficSet>() ? &decoded.packet().get<TrafficSet>()->msg
                                                      : nullptr);
        // parts.size() is the number accepted so far, so the datagrams must carry parts 0, 1, 2
        // and on in that order. A packet of the wrong kind leaves `msg` null and fails here.
        FUZZ_CHECK(msg && msg->mode == TrafficMode::Part && msg->parts == datagrams.size() &&
                   msg->part == parts.size() && msg->set_id == set_id);
        parts.push_back(*msg);
    }
    return parts;
}

// Delivers in an order the input chooses, with repeats and an older set interleaved; the
// assembler must hand out the set exactly once, when its last part arrives.
std::optional<TrafficLists> reassembled(fuzz::Input& in, const std::vector<TrafficMsg>& parts,
                                        std::uint16_t set_id) {
    SetAssembler assembler;
    std::vector<bool> delivered(parts.size(), false);
    std::size_t missing = parts.size();
    bool stale_taken = false;
    std::optional<TrafficLists> whole;
    // After the fuzzed steps the loop allows one more step per part, enough to deliver all that is
    // missing. Three parts get up to 20 fuzzed steps and 23 in total.
    const std::size_t fuzzed_steps = 4 * parts.size() + 8;
    for (std::size_t step = 0; missing > 0 && step < fuzzed_steps + parts.size(); ++step) {
        const bool fuzzed = step < fuzzed_steps && !in.empty();
        const std::uint8_t pick = fuzzed ? in.u8() : 0;
        // 0xFF is kept for the stale set. The values 0 to 254 still reach every part, as there are
        // at most 255.
        if (fuzzed && pick == 0xFF) {
            // A one-part set older than this one: complete only while nothing newer has come.
            const auto stale =
                assembler.add(static_cast<std::uint16_t>(set_id - 1), 0, 1, {}, std::nullopt);
            // Once taken, the stale set must not come out a second time. The id wraps, so for set
            // 0 the stale one is 65535 and still has to count as older.
            FUZZ_CHECK(stale.has_value() == (missing == parts.size() && !stale_taken));
            stale_taken = stale_taken || stale.has_value();
            continue;
        }
        std::size_t k = pick % parts.size();
        if (!fuzzed) {
            k = 0;
            // The loop condition guarantees a missing part, so this search stops inside the
            // vector.
            while (delivered[k]) {
                ++k;
            }
        }
        const TrafficMsg& m = parts[k];
        auto got = assembler.add(m.set_id, m.part, m.parts, m.cars, m.peds);
        if (!delivered[k]) {
            delivered[k] = true;
            --missing;
        }
        // The loop ends with the last missing part, so a repeat always meets an unfinished set and
        // must yield nothing.
        FUZZ_CHECK(got.has_value() == (missing == 0));
        if (got) {
            whole = std::move(got);
        }
    }
    FUZZ_CHECK(missing == 0);
    return whole;
}

void set_side(fuzz::Input& in) {
    const std::uint16_t set_id = in.u16();
    // At most 599 cars. Ids are the index plus one, so they start at 1 and never repeat within the
    // list.
    const std::size_t n_cars = in.u16() % 600;
    const std::uint8_t ped_mode = in.u8();
    std::vector<TrafficCar> cars;
    for (std::size_t i = 0; i < n_cars; ++i) {
        cars.push_back(make_car(in, static_cast<std::uint16_t>(i + 1)));
    }
    std::optional<std::vector<TrafficPed>> peds;
    if (ped_mode & 1) {
        // The list exists from here on even if its count is 0, so an empty list and no list are
        // both tried.
        peds.emplace();
        const std::size_t n_peds = in.u16() % 600;
        for (std::size_t i = 0; i < n_peds; ++i) {
            peds->push_back(make_ped(in, static_cast<std::uint16_t>(i + 1)));
        }
    }
    // Bit 2 picks the dispatch kind, independently of bit 1 for pedestrians.
    const bool dispatch = (ped_mode & 2) != 0;

    const std::vector<Bytes> datagrams =
        dispatch ? TrafficMsg::encode_dispatch_set(1000, 3, set_id, cars, peds)
                 : TrafficMsg::encode_set(1000, 3, set_id, cars, peds);
    // The comparison is with encode_set's bytes, so it only applies to plain sets.
    if (!dispatch) {
        check_written_set(datagrams, set_id, cars, peds);
    }
    const std::optional<TrafficLists> whole =
        reassembled(in, decoded_parts(datagrams, set_id, dispatch), set_id);
    FUZZ_CHECK(whole);
    FUZZ_CHECK(same_cars(whole->cars, cars));
    FUZZ_CHECK(whole->peds.has_value() == peds.has_value());
    if (peds) {
        FUZZ_CHECK(fuzz::same_prefix(*peds, *whole->peds, fuzz::same_ped, true));
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    // Bodies of real messages, each behind its reader's selector.
    TrafficCar car;
    car.id = 7;
    car.pos = {10, 20, 30};
    car.level = 2;
    TrafficLook look;
    look.head = {1, 2};
    look.pairs = {{3, 4}, {5, 6}};
    car.look = look;
    TrafficPed ped;
    ped.id = 9;
    ped.extra = 1;
    ped.extra_arg = 4;
    TrafficReport rep;
    rep.session = 0x1234;
    rep.set_id = 5;
    rep.mode = TrafficMode::Part;
    rep.part = 0;
    rep.parts = 2;
    rep.cars = {car, car};
    rep.peds = std::vector<TrafficPed>{ped};
    TrafficMsg msg{4000, 2, 5, TrafficMode::Update, 0, 0, {car}, std::nullopt};
    TrafficRole role{Role::Owner, 2, {3, 4}, {{11, 301}}, true, false, TrafficServerStats{}};
    TrafficHits hits{0x42, {TrafficHit{301, 500, 0, {1, 2, 3, 4, 5}, true}}};
    // The leading 0 selects the reading side, and `which` is the index into the table in
    // read_side.
    const auto tagged = [&out](std::uint8_t which, const Bytes& body) {
        fuzz::Seed s = {0, which};
        s.insert(s.end(), body.begin(), body.end());
        out.push_back(std::move(s));
    };
    W lists;
    traffic::write_lists(lists, traffic::set_head, rep.mode, rep.part, rep.parts, rep.cars,
                         rep.peds);
    tagged(0, lists.take());
    tagged(1, written(rep, [](W& w, const TrafficReport& t) { t.write_body(w); }));
    tagged(3, written(msg, [](W& w, const TrafficMsg& t) { t.write_body(w); }));
    tagged(4, written(role, [](W& w, const TrafficRole& t) { t.write_body(w); }));
    tagged(5, written(hits, [](W& w, const TrafficHits& t) { t.write_body(w); }));
    tagged(6, written(car, [](W& w, const TrafficCar& c) { c.write(w); }));
    tagged(7, written(ped, [](W& w, const TrafficPed& p) { p.write(w); }));
    tagged(8, written(look, [](W& w, const TrafficLook& l) { l.write(w); }));
    // Both records go into one seed, so a single run can reach both readers in check_tail_records.
    Bytes tails = traffic::Caps{true, true, true}.record();
    const Bytes take = traffic::TakeOver{true, 301}.record();
    tails.insert(tails.end(), take.begin(), take.end());
    tagged(9, tails);
    // Sets: 40 cars of mixed shapes with pedestrians; 23 cars that fill a part to the byte.
    fuzz::Seed set = {1, 9, 0, 40, 0, 1};
    // 37 is odd, so the truncated bytes pass through all 256 values before repeating, which varies
    // the shapes.
    for (int i = 0; i < 40 * 12; ++i) {
        set.push_back(static_cast<std::uint8_t>(i * 37));
    }
    set.insert(set.end(), {30, 0});
    for (int i = 0; i < 30 * 5; ++i) {
        set.push_back(static_cast<std::uint8_t>(i * 11));
    }
    out.push_back(std::move(set));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reading side needs both a mode byte and a selector.
    if (size < 2) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        halvard::read_side(data[1], halvard::ByteView(data + 2, size - 2));
    } else {
        // Only the mode byte is skipped here; the set side has no selector, so its set id starts
        // at the second byte.
        halvard::fuzz::Input in(data + 1, size - 1);
        halvard::set_side(in);
    }
    return 0;
}
