// The test vectors of docs/protocol.md, checked against the library both ways: every datagram
// in the document decodes to exactly the fields stated beside it, and those fields encode to
// exactly that datagram. The document therefore cannot drift from the code.
//
// A vector is a fenced block of the language "vector":
//
//   name: hello            a name, used in failure messages
//   kind: Hello            a message kind, "Legacy", "Snapshot parts", "TrafficSet parts" or
//                          "Rejected"
//   hex: 4d 59 43 50 ...   a datagram; indented lines continue it; "aa*12" is 12 bytes of aa;
//                          repeated for the parts of a split snapshot or set
//   fields:                one "key = value" per line, every field of the decoded message
//   encodes to: ...        optional: what encoding the fields gives when it differs from hex
//   also from:             optional, may repeat: other field values that encode to the same
//
// Keys are the field names of the document's tables: "state.pos", "players[0].name",
// "cars[1].look.pairs". A list states its length under its own key ("cars = 2"); an absent
// optional part is "none".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "halvard/proto/packet.hpp"
#include "halvard/proto/v1.hpp"
#include "protocol_doc_vectors.hpp"

namespace halvard {
namespace {

using namespace vectors;

// ---- The field lists: one per wire structure, shared by printing and filling -------------------

// The fixed fields of a set that the server cuts into parts; the parts add mode and index.
struct SetInput {
    // These three values are repeated in each part, and check_set_parts holds every decoded part
    // to them.
    std::uint32_t clock_ms = 0;
    std::uint16_t owner = 0;
    std::uint16_t set_id = 0;
    std::vector<TrafficCar> cars;
    // An absent list is stated as "peds = none" and an empty one as "peds = 0"; the two compare as
    // different.
    std::optional<std::vector<TrafficPed>> peds;
    friend bool operator==(const SetInput&, const SetInput&) = default;
};

// A fields overload calls the visitor once per field with its document key and a reference.
// Printer reads through that reference and Filler writes through it, which is why it is not const.
// A member added to a structure has to be added to its list too: otherwise the document cannot
// state it, and a difference in it is found by operator== but cannot be named.
template <class V>
void fields(V& v, PlayerState& s) {
    v("pos", s.pos), v("vel", s.vel), v("heading", s.heading), v("ident", s.ident);
    v("aux", s.aux), v("flags", s.flags), v("vehicle", s.vehicle), v("seat", s.seat);
}
template <class V>
void fields(V& v, VehicleState& s) {
    v("ident", s.ident), v("pos", s.pos), v("rot", s.rot), v("vel", s.vel);
    v("aux", s.aux), v("aux_a", s.aux_a), v("aux_b", s.aux_b);
}
template <class V>
void fields(V& v, Hello& h) {
    v("token", h.token), v("name", h.name), v("flags", h.flags);
}
template <class V>
void fields(V& v, State& s) {
    v("session", s.session), v("seq", s.seq), v("hour", s.hour), v("minute", s.minute);
    v("weather", s.weather), v("state", s.state), v("ext", s.ext);
}
template <class V>
void fields(V& v, Leave& l) {
    v("session", l.session);
}
template <class V>
void fields(V& v, VehicleUpdate& u) {
    v("session", u.session), v("seq", u.seq), v("vehicle", u.vehicle), v("handle", u.handle);
    v("state", u.state), v("ext", u.ext);
}
template <class V>
void fields(V& v, Welcome& w) {
    v("token", w.token), v("session", w.session), v("player", w.player);
    v("snapshot_hz", w.snapshot_hz), v("clock_ms", w.clock_ms), v("players", w.players);
    v("max_players", w.max_players), v("stream_radius", w.stream_radius);
    v("server_name", w.server_name), v("flags", w.flags), v("player_rate", w.player_rate);
}
template <class V>
void fields(V& v, Bye& b) {
    v("reason", b.reason);
}
template <class V>
void fields(V& v, World& w) {
    v("weather", w.weather), v("hour", w.hour), v("minute", w.minute);
}
template <class V>
void fields(V& v, PlayerEntry& e) {
    v("id", e.id), v("seq", e.seq), v("name", e.name), v("state", e.state), v("ext", e.ext);
}
template <class V>
void fields(V& v, VehicleEntry& e) {
    v("id", e.id), v("controller", e.controller), v("seq", e.seq), v("state", e.state);
    v("ext", e.ext);
}
template <class V>
void fields(V& v, Snapshot& s) {
    // For a split snapshot the document states part and parts as well; check_snapshot_parts
    // compares with those stated values after checking each datagram's own index.
    v("tick", s.tick), v("clock_ms", s.clock_ms), v("part", s.part), v("parts", s.parts);
    v("players_total", s.players_total), v("max_players", s.max_players), v("world", s.world);
    v("players", s.players), v("vehicles", s.vehicles);
}
template <class V>
void fields(V& v, VehicleId& m) {
    v("handle", m.handle), v("vehicle", m.vehicle);
}
template <class V>
void fields(V& v, TrafficLook& l) {
    v("head", l.head), v("pairs", l.pairs), v("mark", l.mark);
}
template <class V>
void fields(V& v, TrafficCar& c) {
    v("id", c.id), v("ident", c.ident), v("pos", c.pos), v("rot", c.rot), v("vel", c.vel);
    v("kind", c.kind), v("flags", c.flags), v("aux", c.aux), v("extras", c.extras);
    v("level", c.level), v("look", c.look);
}
template <class V>
void fields(V& v, TrafficPed& p) {
    v("id", p.id), v("ident", p.ident), v("pos", p.pos), v("heading", p.heading);
    v("vel", p.vel), v("flags", p.flags), v("extra", p.extra), v("extra_arg", p.extra_arg);
}
template <class V>
void fields(V& v, TrafficReport& t) {
    v("session", t.session), v("set_id", t.set_id), v("mode", t.mode), v("part", t.part);
    v("parts", t.parts), v("cars", t.cars), v("peds", t.peds);
}
template <class V>
void fields(V& v, TrafficMsg& t) {
    v("clock_ms", t.clock_ms), v("owner", t.owner), v("set_id", t.set_id), v("mode", t.mode);
    v("part", t.part), v("parts", t.parts), v("cars", t.cars), v("peds", t.peds);
}
// Passes the same visitor on to the inner message without a name of its own, so the keys read
// "cars[0].id" and not "msg.cars[0].id". DispatchSet and DispatchReport do likewise.
template <class V>
void fields(V& v, TrafficSet& t) {
    fields(v, t.msg);
}
template <class V>
void fields(V& v, DispatchSet& t) {
    fields(v, t.msg);
}
template <class V>
void fields(V& v, DispatchReport& t) {
    fields(v, t.report);
}
template <class V>
void fields(V& v, TakenPair& t) {
    v("local", t.local), v("sid", t.sid);
}
template <class V>
void fields(V& v, TrafficServerStats& s) {
    v("cars_cap", s.cars_cap), v("peds_cap", s.peds_cap), v("kbps", s.kbps);
    v("live_cars", s.live_cars), v("live_peds", s.live_peds), v("in_grace", s.in_grace);
    v("rescued", s.rescued), v("evicted", s.evicted), v("cap_dropped", s.cap_dropped);
    v("budget_drops", s.budget_drops);
}
template <class V>
void fields(V& v, TrafficRole& r) {
    v("role", r.role), v("owner", r.owner), v("members", r.members), v("taken", r.taken);
    v("feature0", r.feature0), v("feature1", r.feature1), v("stats", r.stats);
}
template <class V>
void fields(V& v, TrafficHit& h) {
    v("target", h.target), v("value", h.value), v("attacker", h.attacker);
    v("detail", h.detail), v("is_car", h.is_car);
}
template <class V>
void fields(V& v, TrafficHits& h) {
    v("session", h.session), v("hits", h.hits);
}
template <class V>
void fields(V& v, PlayerUpdate& u) {
    v("clock_ms", u.clock_ms), v("player", u.player), v("seq", u.seq), v("state", u.state);
    v("ext", u.ext);
}
template <class V>
void fields(V& v, LifeEvent& e) {
    v("detail", e.detail), v("event_type", e.event_type), v("ident", e.ident), v("pos", e.pos);
}
template <class V>
void fields(V& v, LifeEvents& l) {
    v("session", l.session), v("player", l.player), v("events", l.events);
}
template <class V>
void fields(V& v, v1::CoopPacket& p) {
    v("kind", p.kind), v("flags", p.flags), v("id", p.id), v("name", p.name);
    v("opaque24", p.opaque24), v("pos", p.pos), v("vel", p.vel), v("opaque56", p.opaque56);
    v("opaque60", p.opaque60), v("pos2", p.pos2), v("opaque80", p.opaque80);
    v("opaque84", p.opaque84), v("hour", p.hour), v("minute", p.minute);
    v("opaque94", p.opaque94), v("payload", p.payload);
}
// Gives a refusal the same "key = value" form as a message, so a Rejected vector is filled and
// compared by the same code. Both keys have to be stated.
template <class V>
void fields(V& v, DecodeError& e) {
    v("error", e.kind), v("version", e.version);
}
template <class V>
void fields(V& v, SetInput& s) {
    v("clock_ms", s.clock_ms), v("owner", s.owner), v("set_id", s.set_id), v("cars", s.cars);
    v("peds", s.peds);
}

// Serves as the visitor type in the test for HasFields; its calls do nothing.
struct AnyVisitor {
    template <class T>
    void operator()(const char*, T&) {}
};

// True for a type with a fields overload, which Printer and Filler then descend into. A type
// without one, such as std::uint16_t, is a single value handled by format and parse.
template <class T>
concept HasFields = requires(AnyVisitor& v, T& t) { fields(v, t); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Matches a vector whose elements have fields of their own. Other vectors, such as the bytes of
// ext, are printed and read as one value under one key.
template <class T>
struct IsRecordList : std::false_type {};
template <class T>
    requires HasFields<T>
struct IsRecordList<std::vector<T>> : std::true_type {};

// ---- Printing a value into fields and filling one from them
// --------------------------------------

struct Printer {
    // Shared by the nested printers, so one flat map collects the whole message while each level
    // keeps its own prefix.
    Fields& out;
    std::string prefix;

    template <class T>
    void operator()(const char* name, T& value) {
        put(prefix + name, value);
    }
    template <class T>
    void put(const std::string& key, T& value) {
        if constexpr (HasFields<T>) {
            // The dot is added on the way down: "state" in a State leads to a printer with the
            // prefix "state.", which writes "state.pos".
            Printer inner{out, key + "."};
            fields(inner, value);
        } else if constexpr (IsOptional<T>::value) {
            // A present value uses the key of the optional itself, so a list of two peds gives
            // "peds = 2" and then "peds[0].id".
            if (value) {
                put(key, *value);
            } else {
                out[key] = "none";
            }
        } else if constexpr (IsRecordList<T>::value) {
            // The length gets an entry even when it is 0, so an empty list is still visible in the
            // output.
            out[key] = std::to_string(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                put(key + "[" + std::to_string(i) + "]", value[i]);
            }
        } else {
            out[key] = format(value);
        }
    }
};

// Takes a copy because fields needs a reference it could write through, while callers such as
// compare hold const values.
template <class T>
Fields print(T value) {
    Fields out;
    Printer p{out, ""};
    fields(p, value);
    return out;
}

struct Filler {
    // `in` is what the document states; `used` collects the keys that found a field. Nested
    // fillers share both, and fill then reports whatever was never used.
    const Fields& in;
    std::set<std::string>& used;
    Problems& problems;
    std::string prefix;

    template <class T>
    void operator()(const char* name, T& value) {
        take(prefix + name, value);
    }
    // Whether the fields say anything about `key` or the parts below it.
    bool mentions(const std::string& key) const {
        // The map is sorted, so keys that begin with `key` stand together from lower_bound
        // onwards. The character after the prefix decides: "look.head" and "peds[0].id" speak of
        // "look" and "peds", but "parts" says nothing about "part".
        for (auto it = in.lower_bound(key); it != in.end() && it->first.starts_with(key); ++it) {
            if (it->first.size() == key.size() || it->first[key.size()] == '.' ||
                it->first[key.size()] == '[') {
                return true;
            }
        }
        return false;
    }
    // Writes the stated values into `value` and leaves alone what is not stated. That lets an
    // "also from" block name just the fields that differ, on top of a message already filled.
    template <class T>
    void take(const std::string& key, T& value) {
        if constexpr (HasFields<T>) {
            Filler inner{in, used, problems, key + "."};
            fields(inner, value);
        } else if constexpr (IsOptional<T>::value) {
            // Three outcomes: "none" clears the value, a mention of it or of a part below it makes
            // sure it exists, and silence keeps it as it was.
            if (const auto it = in.find(key); it != in.end() && it->second == "none") {
                used.insert(key);
                value.reset();
            } else if (mentions(key)) {
                // A value already present is not replaced, so its unmentioned fields stay.
                if (!value) {
                    value.emplace();
                }
                take(key, *value);
            }
        } else if constexpr (IsRecordList<T>::value) {
            if (const auto it = in.find(key); it != in.end()) {
                used.insert(key);
                // Starts at 0 for a length that cannot be read; the failure is reported and
                // filling goes on.
                std::size_t count = 0;
                if (!parse(it->second, count)) {
                    problems.push_back("cannot read the length " + key + " = " + it->second);
                }
                // Holds a mistyped length to 1024 entries instead of allocating whatever the
                // document says. Entries that exist already keep their values, and new ones start
                // at their defaults.
                value.resize(std::min<std::size_t>(count, 1024));
            }
            // Runs even if no length is stated, so "cars[0].level" alone can change one entry.
            // Entries past the end are not visited: with "cars = 1", a key "cars[1].id" ends up
            // reported as unknown.
            for (std::size_t i = 0; i < value.size(); ++i) {
                take(key + "[" + std::to_string(i) + "]", value[i]);
            }
        } else if (const auto it = in.find(key); it != in.end()) {
            // Marked before parsing, so an unreadable value is reported once and not a second time
            // as an unknown field.
            used.insert(key);
            if (!parse(it->second, value)) {
                problems.push_back("cannot read " + key + " = " + it->second);
            }
        }
    }
};

// Fills `value` from `stated`. Unknown keys are problems; so, when `complete`, are fields of
// the value that the document leaves out.
template <class T>
void fill(const Fields& stated, T& value, bool complete, Problems& problems) {
    std::set<std::string> used;
    Filler f{stated, used, problems, ""};
    fields(f, value);
    for (const auto& [key, text] : stated) {
        if (!used.contains(key)) {
            problems.push_back("unknown field " + key);
        }
    }
    // An "also from" block stops here, since it states differences and not a whole message.
    if (!complete) {
        return;
    }
    // Printing the filled value yields each key that it has, list lengths and entries included. A
    // key that the document lacks is reported with the value it kept, which is the default for a
    // fresh message.
    for (const auto& [key, text] : print(value)) {
        if (!stated.contains(key)) {
            problems.push_back("field " + key + " is missing (it would be " + text + ")");
        }
    }
}

// Names every field in which the document and the library disagree.
template <class T>
void compare(const T& stated, const T& decoded, Problems& problems) {
    if (stated == decoded) {
        return;
    }
    const Fields want = print(stated);
    const Fields got = print(decoded);
    // Both sides contribute keys because lists may differ in length. If the document has two cars
    // and the library one, the fields of "cars[1]" exist on one side and the other shows
    // "(nothing)".
    std::set<std::string> keys;
    for (const auto& [k, v] : want) {
        keys.insert(k);
    }
    for (const auto& [k, v] : got) {
        keys.insert(k);
    }
    bool named = false;
    for (const std::string& k : keys) {
        const auto a = want.find(k);
        const auto b = got.find(k);
        const std::string sa = a == want.end() ? "(nothing)" : a->second;
        const std::string sb = b == got.end() ? "(nothing)" : b->second;
        if (sa != sb) {
            problems.push_back("field " + k + ": the document says " + sa +
                               ", the library decodes " + sb);
            named = true;
        }
    }
    // Reached when the values are unequal although their printed forms agree, as with a member
    // that no fields list visits. Without this line such a difference would pass in silence.
    if (!named) {
        problems.push_back("the decoded message differs from the stated fields");
    }
}

// ---- Checking one vector
// -------------------------------------------------------------------------

template <class T>
std::optional<T> decode_as(const Bytes& datagram, Problems& problems) {
    // Legacy packets have a decoder of their own that returns an optional and no error class, so
    // the failure text is general here and names the error kind below.
    if constexpr (std::is_same_v<T, v1::CoopPacket>) {
        auto p = v1::CoopPacket::decode(datagram);
        if (!p) {
            problems.push_back("the legacy decoder refuses the datagram");
        }
        return p;
    } else {
        DecodeResult r = Packet::decode(datagram);
        if (!r) {
            problems.push_back("does not decode: " + format(r.error().kind));
            return std::nullopt;
        }
        // Null when the datagram holds another kind. The body belongs to `r`, so it is copied out
        // before `r` is destroyed.
        if (const T* body = r.packet().template get<T>()) {
            return *body;
        }
        problems.push_back("decodes as kind " + std::to_string(r.packet().kind()));
        return std::nullopt;
    }
}

template <class T>
Bytes encode_of(const T& value) {
    if constexpr (std::is_same_v<T, v1::CoopPacket>) {
        return value.encode();
    } else {
        return Packet(value).encode();
    }
}

// Reports both byte strings in the document's own notation, in which nine bytes of ff appear as
// "ff*9".
void expect_bytes(const std::string& what, const Bytes& got, const Bytes& want, Problems& out) {
    if (got != want) {
        out.push_back(what + " gives " + hex(got) + "\n  the document has " + hex(want));
    }
}

// The fields encode to the datagram (or to "encodes to"), and so does every "also from".
template <class T>
void check_encoding(const Vector& v, const T& stated, Problems& out) {
    // By default the datagram itself is expected. "encodes to" serves forms that decode but are
    // not written that way: a Hello without its flags byte is read, yet encoding it adds that
    // byte. front() needs a datagram, which check makes sure of before it calls in here.
    const Bytes want = v.encodes_to.value_or(v.datagrams.front());
    expect_bytes("encoding the fields", encode_of(stated), want, out);
    for (const Fields& other : v.also_from) {
        // Begins as a copy of the stated message, so the block lists no more than the fields it
        // changes. The result must give the same bytes although the values differ, as with a name
        // beyond the length limit.
        T alt = stated;
        fill(other, alt, false, out);
        expect_bytes("encoding the \"also from\" fields", encode_of(alt), want, out);
    }
}

template <class T>
Problems check_message(const Vector& v) {
    Problems out;
    T stated{};
    // Comes before the datagram count is examined, so mistakes in the fields are reported along
    // with a wrong count.
    fill(v.fields, stated, true, out);
    if (v.datagrams.size() != 1) {
        out.push_back("needs exactly one hex datagram");
        return out;
    }
    // A failed decode has already been added to the problems. Encoding is checked regardless, so
    // one run shows whether one direction or both disagree.
    if (const auto decoded = decode_as<T>(v.datagrams.front(), out)) {
        compare(stated, *decoded, out);
    }
    check_encoding(v, stated, out);
    return out;
}

// A datagram the decoder refuses, with the error it gives.
Problems check_rejected(const Vector& v) {
    Problems out;
    DecodeError stated;
    fill(v.fields, stated, true, out);
    // Several datagrams may share one vector; each has to be refused with the same stated error
    // and version.
    for (const Bytes& datagram : v.datagrams) {
        const DecodeResult r = Packet::decode(datagram);
        if (r) {
            out.push_back("decodes as kind " + std::to_string(r.packet().kind()));
        } else {
            compare(stated, r.error(), out);
        }
    }
    return out;
}

// The datagrams a splitting encoder gives, part by part, against those of the document.
void expect_parts(const std::string& what, const std::vector<Bytes>& sent,
                  const std::vector<Bytes>& stated, Problems& out) {
    // Runs to the longer of the two lists. A part that one side lacks is compared as empty bytes,
    // so both a missing and a surplus part are reported.
    for (std::size_t i = 0; i < std::max(sent.size(), stated.size()); ++i) {
        expect_bytes("part " + std::to_string(i) + " of " + what,
                     i < sent.size() ? sent[i] : Bytes{}, i < stated.size() ? stated[i] : Bytes{},
                     out);
    }
}

// A snapshot that the server cuts into the given datagrams; read back, every part has the
// snapshot's head with its own index, and the parts hold its entries in order.
Problems check_snapshot_parts(const Vector& v) {
    Problems out;
    Snapshot stated;
    fill(v.fields, stated, true, out);
    // Checks the encoding direction: the library's split must give the document's datagrams byte
    // for byte and in the same order. The loop below takes the reverse path.
    expect_parts("the split", stated.encode_split(), v.datagrams, out);
    Snapshot joined = stated;
    joined.players.clear();
    joined.vehicles.clear();
    // Taken after the lists are cleared and before parts are added, so it keeps the fields that
    // all parts share and no entries.
    const Snapshot head = joined;
    for (std::size_t i = 0; i < v.datagrams.size(); ++i) {
        auto part = decode_as<Snapshot>(v.datagrams[i], out);
        // The failure is already reported; the entries of this part will then be missing from
        // `joined` as well.
        if (!part) {
            continue;
        }
        // Index and count come from the datagram's place in the document: the second of three must
        // say part 1 of 3.
        if (part->part != i || part->parts != v.datagrams.size()) {
            out.push_back("datagram " + std::to_string(i) + " says part " +
                          std::to_string(part->part) + " of " + std::to_string(part->parts));
        }
        joined.players.insert(joined.players.end(), part->players.begin(), part->players.end());
        joined.vehicles.insert(joined.vehicles.end(), part->vehicles.begin(), part->vehicles.end());
        // The entries have been appended to `joined` by now. Emptying the lists and putting back
        // the stated part and parts leaves the shared fields for the comparison with `head`.
        part->players.clear();
        part->vehicles.clear();
        part->part = head.part;
        part->parts = head.parts;
        compare(head, *part, out);
    }
    // Equal only if the parts together hold each entry once and in the stated order.
    compare(stated, joined, out);
    return out;
}

// A follower's set that the server cuts into parts; put together again, the parts are the set.
Problems check_set_parts(const Vector& v) {
    Problems out;
    SetInput stated;
    fill(v.fields, stated, true, out);
    expect_parts("the set",
                 TrafficMsg::encode_set(stated.clock_ms, stated.owner, stated.set_id, stated.cars,
                                        stated.peds),
                 v.datagrams, out);
    // Joins the parts as a receiver would; it is fed in document order.
    SetAssembler assembler;
    std::optional<TrafficLists> whole;
    for (std::size_t i = 0; i < v.datagrams.size(); ++i) {
        const auto part = decode_as<TrafficSet>(v.datagrams[i], out);
        if (!part) {
            continue;
        }
        const TrafficMsg& m = part->msg;
        // The stated cars and peds stand in for the part's own, because a part holds just a
        // portion of them. The comparison therefore judges the clock, owner and set id.
        compare(stated, SetInput{m.clock_ms, m.owner, m.set_id, stated.cars, stated.peds}, out);
        // The mode must be Part, so this kind of vector is for a set that really is sent in
        // pieces.
        if (m.mode != TrafficMode::Part || m.part != i || m.parts != v.datagrams.size()) {
            out.push_back("datagram " + std::to_string(i) + " is not part " + std::to_string(i));
        }
        // Overwritten on each turn, so what counts is the answer to the last part: that is the one
        // which has to complete the set.
        whole = assembler.add(m.set_id, m.part, m.parts, m.cars, m.peds);
    }
    if (!whole) {
        out.push_back("the parts do not make a whole set");
        return out;
    }
    // Clock, owner and set id were checked part by part above and are repeated here to make the
    // lists the subject of this comparison.
    compare(stated,
            SetInput{stated.clock_ms, stated.owner, stated.set_id, whole->cars, whole->peds}, out);
    return out;
}

using Check = Problems (*)(const Vector&);

// Maps the kind named in a vector to its check; message kinds share one template and the three
// special ones have their own function. EveryMessageKindHasAVector walks the same table, so a new
// entry also calls for a vector in the document.
const std::map<std::string, Check>& checks() {
    static const std::map<std::string, Check> table{
        {"Hello", check_message<Hello>},
        {"State", check_message<State>},
        {"Leave", check_message<Leave>},
        {"VehicleUpdate", check_message<VehicleUpdate>},
        {"Welcome", check_message<Welcome>},
        {"Bye", check_message<Bye>},
        {"Snapshot", check_message<Snapshot>},
        {"VehicleId", check_message<VehicleId>},
        {"TrafficReport", check_message<TrafficReport>},
        {"TrafficSet", check_message<TrafficSet>},
        {"TrafficRole", check_message<TrafficRole>},
        {"TrafficHits", check_message<TrafficHits>},
        {"DispatchReport", check_message<DispatchReport>},
        {"DispatchSet", check_message<DispatchSet>},
        {"PlayerUpdate", check_message<PlayerUpdate>},
        {"LifeEvents", check_message<LifeEvents>},
        {"Legacy", check_message<v1::CoopPacket>},
        {"Snapshot parts", check_snapshot_parts},
        {"TrafficSet parts", check_set_parts},
        {"Rejected", check_rejected},
    };
    return table;
}

Problems check(const Vector& v) {
    // Starts from the problems found while reading the block. They do not stop the check, so one
    // run reports reading errors and disagreements together.
    Problems out = v.problems;
    // The checks below may take the first datagram without asking, so a vector without one must
    // not reach them.
    if (v.datagrams.empty()) {
        out.push_back("has no hex datagram");
        return out;
    }
    const auto it = checks().find(v.kind);
    if (it == checks().end()) {
        out.push_back("unknown kind '" + v.kind + "'");
        return out;
    }
    const Problems found = it->second(v);
    out.insert(out.end(), found.begin(), found.end());
    return out;
}

// Every problem of every vector, each line led by the vector's name.
std::vector<std::string> check_document(std::string_view doc) {
    std::vector<std::string> out;
    for (const Vector& v : read_vectors(doc)) {
        for (const std::string& p : check(v)) {
            out.push_back((v.name.empty() ? "(unnamed)" : v.name) + ": " + p);
        }
    }
    return out;
}

// HALVARD_SOURCE_DIR has to be defined as a string by the build. Binary mode hands over the line
// endings as they are in the file. If the file cannot be opened, a failure is recorded and the
// text is empty.
std::string read_document() {
    std::ifstream in(std::string(HALVARD_SOURCE_DIR) + "/docs/protocol.md", std::ios::binary);
    EXPECT_TRUE(in.good()) << "docs/protocol.md cannot be opened";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Tests
// ---------------------------------------------------------------------------------------

TEST(ProtocolDoc, EveryVectorAgreesWithTheLibrary) {
    const std::string doc = read_document();
    // Adds a failure per problem and goes on, so a single run lists all disagreements.
    for (const std::string& problem : check_document(doc)) {
        ADD_FAILURE() << problem;
    }
}

TEST(ProtocolDoc, EveryMessageKindHasAVector) {
    std::set<std::string> kinds;
    std::set<std::string> names;
    for (const Vector& v : read_vectors(read_document())) {
        // A set, since several vectors may show the same kind; names have to be unique because
        // failure messages identify a vector by name alone.
        kinds.insert(v.kind);
        EXPECT_TRUE(names.insert(v.name).second) << "two vectors are called " << v.name;
    }
    for (const auto& [kind, check] : checks()) {
        EXPECT_TRUE(kinds.contains(kind)) << "no vector of kind " << kind;
    }
}

// A Leave whose session 0x12345678 appears as 78 56 34 12. The prose and the second fenced block,
// which has another language, must be passed over.
constexpr std::string_view small_doc = R"(Some prose.

```vector
name: leave
kind: Leave
hex: 4d 59 43 50 02 03 78 56 34 12
fields:
  session = 0x12345678
```

```c
not a vector
```
)";

// Changes the first occurrence. `from` has to be present: otherwise find gives npos and replace
// throws, so an edit that no longer matches small_doc cannot pass as an unchanged document.
std::string replaced(std::string_view doc, std::string_view from, std::string_view to) {
    std::string out(doc);
    out.replace(out.find(from), from.size(), to);
    return out;
}

// The checker itself: a correct document passes, and each kind of drift fails with the name.
TEST(ProtocolDoc, CheckerCatchesEveryDrift) {
    // The unaltered document yields one vector and no problem, so whatever the loop below finds
    // comes from the edit.
    EXPECT_EQ(read_vectors(small_doc).size(), 1u);
    EXPECT_TRUE(check_document(small_doc).empty());

    // Each edit exercises some part of the checker. The extra byte is a case for the encoding
    // side: Leave ignores trailing bytes when decoding, so its fields still match, but encoding
    // them gives 10 bytes against the document's 11. With kind Bye, session becomes an unknown
    // field.
    const struct {
        std::string_view what;
        std::string doc;
    } drifts[] = {
        {"one byte of the datagram", replaced(small_doc, "78 56", "79 56")},
        {"one byte more", replaced(small_doc, "34 12", "34 12 00")},
        {"a field's value", replaced(small_doc, "0x12345678", "0x12345679")},
        {"a field left out", replaced(small_doc, "  session = 0x12345678\n", "")},
        {"an unknown field", replaced(small_doc, "0x12345678", "0x12345678\n  seq = 1")},
        {"an unknown kind", replaced(small_doc, "kind: Leave", "kind: Leaving")},
        {"a wrong kind", replaced(small_doc, "kind: Leave", "kind: Bye")},
        {"unreadable hex", replaced(small_doc, "78 56", "7 856")},
    };
    for (const auto& d : drifts) {
        const auto problems = check_document(d.doc);
        // Has to stop the test when nothing was found, because front() on the next line needs an
        // element.
        ASSERT_FALSE(problems.empty()) << d.what;
        EXPECT_TRUE(problems.front().starts_with("leave: ")) << d.what << ": " << problems.front();
    }
}

TEST(ProtocolDoc, HexNotationRepeatsBytes) {
    // "aa*3" stands for three bytes of aa. Writing uses the same short form, so reports can be
    // read against the document.
    EXPECT_EQ(parse_hex("4d aa*3 01"), (Bytes{0x4d, 0xaa, 0xaa, 0xaa, 0x01}));
    EXPECT_EQ(hex(Bytes(9, 0xff)), "ff*9");
    // Half a byte and a repeat count that is no number give no result at all, not the bytes read
    // up to that point.
    EXPECT_FALSE(parse_hex("4d a"));
    EXPECT_FALSE(parse_hex("aa*x"));
}

}  // namespace
}  // namespace halvard
