// The C entry points of coop.h: each converts the caller's struct to the protocol library's
// types, lets that library do the encoding or decoding, and copies the result back.
//
// Nothing is thrown on these paths (the protocol library returns its failures as values), and
// every entry point goes through a noexcept function: were memory ever exhausted inside one,
// the program ends there instead of unwinding into a caller written in C.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "halvard/coop.h"
#include "halvard/proto/ext.hpp"
#include "halvard/proto/packet.hpp"
#include "halvard/proto/traffic.hpp"
#include "refuse.hpp"

using halvard::Bytes;
using halvard::ByteView;
using halvard::Packet;
using halvard::coop::Conversion;

// The header's version macros are the build's version.
static_assert(std::string_view(HALVARD_VERSION) == HALVARD_COOP_VERSION_STRING);
// The numbers are compared as well as the text because halvard_coop_version_get takes its numbers
// from the header's macros but its text from the build's macro; a mismatch stops the build instead
// of letting the two disagree at run time.
static_assert(HALVARD_VERSION_MAJOR == HALVARD_COOP_VERSION_MAJOR &&
              HALVARD_VERSION_MINOR == HALVARD_COOP_VERSION_MINOR &&
              HALVARD_VERSION_PATCH == HALVARD_COOP_VERSION_PATCH);

namespace {

// The full size goes into `*written` before it is compared with the capacity, so a caller that was
// refused knows how much room to bring. A 40-byte message with a capacity of 16 gives ERR_BUFFER,
// `*written` at 40 and an untouched `out`.
halvard_coop_result write_out(const Bytes& bytes, std::uint8_t* out, std::size_t capacity,
                              std::size_t* written) noexcept {
    *written = bytes.size();
    if (bytes.size() > capacity) {
        return HALVARD_COOP_ERR_BUFFER;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return HALVARD_COOP_OK;
}

// Encodes the caller's struct as a message of protocol type `Body`.
template <class Body, class Msg>
halvard_coop_result encode_as(const Msg* msg, std::uint8_t* out, std::size_t capacity,
                              std::size_t* written) noexcept {
    // A null `out` is accepted only with capacity 0, which turns the call into a size query:
    // write_out then reports the size needed without storing a byte. On this refusal `*written`
    // keeps its old value, since `written` itself may be the null pointer.
    if (msg == nullptr || written == nullptr || (out == nullptr && capacity != 0)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    *written = 0;
    // `copy` is called unqualified below and is found through this argument: Conversion lives in
    // halvard::coop, so argument-dependent lookup brings in the overloads of convert.hpp.
    Conversion conversion;
    Body body;
    copy(conversion, *msg, body);
    // The order matters: after a failed conversion `body` may be only partly filled, so it is not
    // offered to `sendable`. Both refusals give the same result, as in this direction the caller's
    // struct is what was wrong.
    if (!conversion.ok() || !halvard::coop::sendable(body)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // `body` is moved into the packet, so nothing may read it after this line.
    return write_out(Packet(std::move(body)).encode(), out, capacity, written);
}

// A tag value that carries only a type. It lets the lambdas given to with_member deduce `Body`
// from an ordinary argument instead of needing an explicit template argument at the call.
template <class Body>
constexpr std::type_identity<Body> as{};

// Hands `use` the member of `body` that holds messages of `kind`, with the protocol type of that
// kind; nothing for a kind that is not one. The one table of kinds, for both directions.
template <class Body, class Use>
void with_member(std::uint8_t kind, Body& body, Use&& use) {
    // Every case is compiled for each `use`, so the callable has to accept all the member and tag
    // pairs, not just the one picked at run time. A new kind needs its case here, and a pair of
    // `copy` overloads to serve both directions.
    switch (kind) {
        case HALVARD_COOP_HELLO:
            return use(body.hello, as<halvard::Hello>);
        case HALVARD_COOP_STATE:
            return use(body.state, as<halvard::State>);
        case HALVARD_COOP_LEAVE:
            return use(body.leave, as<halvard::Leave>);
        case HALVARD_COOP_VEHICLE_UPDATE:
            return use(body.vehicle_update, as<halvard::VehicleUpdate>);
        case HALVARD_COOP_WELCOME:
            return use(body.welcome, as<halvard::Welcome>);
        case HALVARD_COOP_BYE:
            return use(body.bye, as<halvard::Bye>);
        case HALVARD_COOP_SNAPSHOT:
            return use(body.snapshot, as<halvard::Snapshot>);
        case HALVARD_COOP_VEHICLE_ID:
            return use(body.vehicle_id, as<halvard::VehicleId>);
        case HALVARD_COOP_TRAFFIC_REPORT:
            return use(body.traffic_report, as<halvard::TrafficReport>);
        case HALVARD_COOP_TRAFFIC_SET:
            return use(body.traffic_set, as<halvard::TrafficSet>);
        case HALVARD_COOP_TRAFFIC_ROLE:
            return use(body.traffic_role, as<halvard::TrafficRole>);
        case HALVARD_COOP_TRAFFIC_HITS:
            return use(body.traffic_hits, as<halvard::TrafficHits>);
        // This member has the same C struct as a traffic report. Only the tag tells the two apart,
        // so a wrong tag here would still compile and would send the message as the other kind.
        case HALVARD_COOP_DISPATCH_REPORT:
            return use(body.dispatch_report, as<halvard::DispatchReport>);
        case HALVARD_COOP_DISPATCH_SET:
            return use(body.dispatch_set, as<halvard::DispatchSet>);
        case HALVARD_COOP_PLAYER_UPDATE:
            return use(body.player_update, as<halvard::PlayerUpdate>);
        case HALVARD_COOP_LIFE_EVENTS:
            return use(body.life_events, as<halvard::LifeEvents>);
        // `use` is not called for an unknown kind, so callers must have set their result
        // beforehand; `encode` depends on this.
        default:
            return;
    }
}

halvard_coop_result encode(const halvard_coop_message* msg, std::uint8_t* out, std::size_t capacity,
                           std::size_t* written) noexcept {
    // Only `msg` is checked here, because its kind is read before encode_as runs; the other
    // pointers are checked there.
    if (msg == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // This is the answer for an unknown kind: with_member then skips the lambda and the value
    // stays as it is. In that case `*written` is not touched either.
    halvard_coop_result result = HALVARD_COOP_ERR_ARGUMENT;
    with_member(msg->kind, msg->body,
                [&]<class Body>(const auto& member, std::type_identity<Body>) {
                    result = encode_as<Body>(&member, out, capacity, written);
                });
    return result;
}

halvard_coop_result error_of(const halvard::DecodeError& e) noexcept {
    switch (e.kind) {
        case halvard::DecodeError::Kind::NotOurs:
            return HALVARD_COOP_ERR_NOT_OURS;
        case halvard::DecodeError::Kind::Version:
            return HALVARD_COOP_ERR_VERSION;
        // Malformed shares the return after the switch, which also gives a value outside the
        // enumerators a defined result. Leaving out `default` lets a compiler that warns about
        // unhandled enumerators point here when a kind is added.
        case halvard::DecodeError::Kind::Malformed:
            break;
    }
    return HALVARD_COOP_ERR_MALFORMED;
}

// Decodes one datagram into `out`. The kind is written last, so a caller that finds a nonzero kind
// after the call also has a body that was converted in full.
halvard_coop_result decode(const std::uint8_t* data, std::size_t size,
                           halvard_coop_message* out) noexcept {
    if (out == nullptr || (data == nullptr && size != 0)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // Both fields are cleared before decoding so that a reused `out` does not show the kind or
    // version of an earlier message after a failure.
    out->kind = 0;
    out->version = 0;
    const halvard::DecodeResult decoded = Packet::decode(ByteView(data, size));
    if (!decoded) {
        // The version found by the decoder is handed on even though the message is refused, so the
        // caller can tell which one the error carried.
        out->version = decoded.error().version;
        return error_of(decoded.error());
    }
    const Packet& packet = decoded.packet();
    Conversion conversion;
    // `get<Body>()` is dereferenced without a test: the packet's own kind picks the case, so the
    // table in with_member has to name the very type the packet holds for that kind.
    with_member(packet.kind(), out->body, [&]<class Body>(auto& member, std::type_identity<Body>) {
        copy(conversion, *packet.get<Body>(), member);
    });
    // Unlike the encoders, this passes on the conversion's own result, so a value too large for
    // its C struct is told apart from a malformed datagram. `out->body` may be partly written by
    // now, but the kind is still 0.
    if (!conversion.ok()) {
        return conversion.result();
    }
    out->kind = packet.kind();
    out->version = halvard::protocol_version;
    return HALVARD_COOP_OK;
}

// The parts of a report as the split rule cuts it, or nothing when a record is refused or the
// set needs more parts than can be sent.
std::optional<std::vector<halvard::TrafficLists>> report_parts(
    Conversion& conversion, const halvard_coop_traffic_whole& set) {
    // `peds` stays without a value when the flag byte is 0, which differs from a list that is
    // present but empty; split_set receives that difference.
    std::vector<halvard::TrafficCar> cars;
    std::optional<std::vector<halvard::TrafficPed>> peds;
    copy_list(conversion, set.cars, set.car_count, cars);
    if (set.has_peds != 0) {
        copy_list(conversion, set.peds, set.ped_count, peds.emplace());
    }
    // The records are looked at only when both lists were copied without failure, since a refused
    // count leaves its list empty and would otherwise pass as a set with no records.
    if (!conversion.ok() || !halvard::coop::all_sendable(cars) ||
        (peds && !halvard::coop::all_sendable(*peds))) {
        return std::nullopt;
    }
    auto parts = halvard::traffic::split_set(cars, peds, halvard::traffic::report_head);
    // The parts are counted back against the input, because a set that does not fit shows only in
    // records missing from the parts. If 120 cars went in and the parts hold 100, the totals
    // differ and the whole set is refused, so a partial report is not sent.
    std::size_t placed_cars = 0;
    std::size_t placed_peds = 0;
    for (const auto& part : parts) {
        placed_cars += part.cars.size();
        placed_peds += part.peds ? part.peds->size() : 0;
    }
    if (placed_cars != cars.size() || placed_peds != (peds ? peds->size() : 0)) {
        return std::nullopt;
    }
    return parts;
}

// Works in two stages: the set is cut into lists first, then each list becomes one datagram. The
// number of parts is known before anything is encoded, so either all of them are written or none.
halvard_coop_result split_report(int dispatch, std::uint32_t session, std::uint16_t set_id,
                                 const halvard_coop_traffic_whole* set,
                                 halvard_coop_datagram* parts, std::size_t capacity,
                                 std::size_t* count) noexcept {
    // The session is checked here because the reports built below go straight to the packet
    // encoder and do not pass the `sendable` test of encode_as.
    if (set == nullptr || count == nullptr || (parts == nullptr && capacity != 0) || session == 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    *count = 0;
    Conversion conversion;
    auto lists = report_parts(conversion, *set);
    if (!lists) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    *count = lists->size();
    // `*count` already holds the number of parts needed. With 3 parts and a capacity of 2 the
    // caller gets ERR_BUFFER, a count of 3 and untouched `parts`, and can call again with more
    // room.
    if (lists->size() > capacity) {
        return HALVARD_COOP_ERR_BUFFER;
    }
    // The total is narrowed to a byte, as is the index below, so this depends on split_set giving
    // no more than 255 parts.
    const auto n = static_cast<std::uint8_t>(lists->size());
    for (std::size_t i = 0; i < lists->size(); ++i) {
        // The values are matched to the fields by position, so their order must follow the
        // declaration of TrafficReport. Part numbers start at 0: a set cut in three goes out as 0,
        // 1 and 2, each with a total of 3. Moving the lists out leaves `(*lists)[i]` drained, and
        // it is not read again.
        halvard::TrafficReport report{session,
                                      set_id,
                                      halvard::TrafficMode::Part,
                                      static_cast<std::uint8_t>(i),
                                      n,
                                      std::move((*lists)[i].cars),
                                      std::move((*lists)[i].peds)};
        // Both kinds carry the same report; dispatch only adds the wrapper type, which gives the
        // packet its other kind. Just one branch runs, so `report` is moved from once.
        const Bytes bytes = dispatch != 0
                                ? Packet(halvard::DispatchReport{std::move(report)}).encode()
                                : Packet(std::move(report)).encode();
        // The copy relies on the split rule keeping each encoded part within a datagram's `bytes`;
        // a change to report_head or to that rule has to preserve this.
        std::copy(bytes.begin(), bytes.end(), parts[i].bytes);
        parts[i].size = static_cast<std::uint16_t>(bytes.size());
    }
    return HALVARD_COOP_OK;
}

// Every appender ends here. A record goes in whole or not at all: on a refusal neither the bytes
// nor the length of the block change, so the records before it stay readable.
halvard_coop_result append_record(halvard_coop_ext* ext, const Bytes& record) noexcept {
    // The length comes from the caller and must be checked first: the subtraction below is
    // unsigned, and a length above the maximum would wrap it round to a huge amount of free room.
    if (ext == nullptr || ext->len > HALVARD_COOP_MAX_EXT) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // Compares with the room that is left. With 10 bytes free, a record of 10 is taken and one of
    // 11 is refused.
    if (record.size() > std::size_t{HALVARD_COOP_MAX_EXT} - ext->len) {
        return HALVARD_COOP_ERR_CAPACITY;
    }
    std::copy(record.begin(), record.end(), ext->bytes + ext->len);
    // The sum is computed as std::size_t and narrowed back; it cannot exceed HALVARD_COOP_MAX_EXT
    // after the check above.
    ext->len = static_cast<std::uint16_t>(ext->len + record.size());
    return HALVARD_COOP_OK;
}

halvard_coop_result append_raw(halvard_coop_ext* ext, std::uint8_t type, const std::uint8_t* data,
                               std::uint8_t len) noexcept {
    if (data == nullptr && len != 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // The record is its type byte, its length byte and then the data: type 7 with the data 1, 2
    // becomes 7, 2, 1, 2. The two header bytes count towards the room append_record asks for.
    Bytes record{type, len};
    // With `len` 0 the range is empty, so a null `data` adds nothing and the record is just its
    // header.
    record.insert(record.end(), data, data + len);
    return append_record(ext, record);
}

// The walk of ext::records, resumed at `*offset`: records lie back to back, so the records
// after an offset are those of the block cut there.
int ext_next(const std::uint8_t* block, std::size_t size, std::size_t* offset,
             halvard_coop_ext_record* record) noexcept {
    // The offset test comes last because it dereferences `offset`, and it also keeps `subspan`
    // below within the block. An offset at the end is the normal finish of a walk.
    if (block == nullptr || offset == nullptr || record == nullptr || *offset >= size) {
        return 0;
    }
    const halvard::ext::Records rest(ByteView(block, size).subspan(*offset));
    const auto first = rest.begin();
    // No further record can be read from here. The offset and `record` are left as they were, so
    // calling again gives 0 again.
    if (first == rest.end()) {
        return 0;
    }
    const halvard::ext::Record found = *first;
    record->type = found.type;
    record->len = static_cast<std::uint8_t>(found.data.size());
    // This points into the caller's block and copies nothing, so it is good only while that block
    // lives unchanged. The offset then moves past the whole record, header included, to where the
    // next one starts.
    record->data = found.data.data();
    *offset += found.wire_size();
    return 1;
}

// Keeps at most `capacity` bytes of `text`, cut before a UTF-8 continuation byte as the name
// writer cuts.
halvard_coop_result name_set(halvard_coop_name* name, const char* text) noexcept {
    if (name == nullptr || text == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // One byte of the array is kept for the terminating zero.
    constexpr std::size_t capacity = HALVARD_COOP_NAME_CAPACITY - 1;
    std::size_t full = 0;
    // The scan stops one past the capacity, so a very long text is not read to its end. `full` is
    // therefore the true length only when the text fits; capacity + 1 just means that it is too
    // long.
    while (full <= capacity && text[full] != '\0') {
        ++full;
    }
    std::size_t n = std::min(full, capacity);
    // `text[n]` is the first byte left out; if it continues a character, the cut moves back to
    // that character's start. With room for 4 bytes, "abc" followed by E2 82 AC gives `full` 5 and
    // `n` 4; byte 4 is 82, so `n` drops to 3, where E2 stops the loop and "abc" is kept. When the
    // whole text fits, `n` equals `full` and nothing is trimmed.
    while (n < full && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    // `text` must not overlap `name->text`, as memcpy does not allow it.
    std::memcpy(name->text, text, n);
    name->text[n] = '\0';
    name->len = static_cast<std::uint16_t>(n);
    // ERR_CAPACITY here does not mean that nothing was stored: the shortened name is in place,
    // terminated and usable.
    return n == full ? HALVARD_COOP_OK : HALVARD_COOP_ERR_CAPACITY;
}

halvard_coop_result append_caps(halvard_coop_ext* ext, int shares, int sets_ok,
                                int police_ok) noexcept {
    // Any nonzero int counts as true. The values are matched to the fields of Caps by position, so
    // the order of the arguments matters.
    const halvard::traffic::Caps caps{shares != 0, sets_ok != 0, police_ok != 0};
    return append_record(ext, caps.record());
}

halvard_coop_result append_take_over(halvard_coop_ext* ext, int by_server_id,
                                     std::uint16_t id) noexcept {
    const halvard::traffic::TakeOver take{by_server_id != 0, id};
    return append_record(ext, take.record());
}

}  // namespace

extern "C" {

// The returned strings are literals: they last as long as the program and must not be freed.
const char* halvard_coop_result_name(halvard_coop_result result) {
    switch (result) {
        case HALVARD_COOP_OK:
            return "ok";
        case HALVARD_COOP_ERR_NOT_OURS:
            return "not ours";
        case HALVARD_COOP_ERR_VERSION:
            return "another protocol version";
        case HALVARD_COOP_ERR_MALFORMED:
            return "malformed";
        case HALVARD_COOP_ERR_CAPACITY:
            return "beyond capacity";
        case HALVARD_COOP_ERR_BUFFER:
            return "buffer too small";
        case HALVARD_COOP_ERR_ARGUMENT:
            return "bad argument";
    }
    // Reached by a number that is none of the enumerators, which a C caller can pass without a
    // cast.
    return "unknown result";
}

const char* halvard_coop_version(void) {
    return HALVARD_VERSION;
}

halvard_coop_result halvard_coop_version_get(halvard_coop_version_info* info) {
    if (info == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    info->major = HALVARD_COOP_VERSION_MAJOR;
    info->minor = HALVARD_COOP_VERSION_MINOR;
    info->patch = HALVARD_COOP_VERSION_PATCH;
    info->protocol = halvard::protocol_version;
    // Points at a string literal, so it stays valid after `info` is gone and is not the caller's
    // to free.
    info->text = HALVARD_VERSION;
    return HALVARD_COOP_OK;
}

// This encoder and the ones after it differ only in the protocol type they name. It has to be
// spelled out because it cannot be deduced from the arguments, and some C structs serve more than
// one kind.
halvard_coop_result halvard_coop_encode_hello(const halvard_coop_hello* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_as<halvard::Hello>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_state(const halvard_coop_state* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_as<halvard::State>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_leave(const halvard_coop_leave* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_as<halvard::Leave>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_vehicle_update(const halvard_coop_vehicle_update* msg,
                                                       uint8_t* out, size_t capacity,
                                                       size_t* written) {
    return encode_as<halvard::VehicleUpdate>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_welcome(const halvard_coop_welcome* msg, uint8_t* out,
                                                size_t capacity, size_t* written) {
    return encode_as<halvard::Welcome>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_bye(const halvard_coop_bye* msg, uint8_t* out,
                                            size_t capacity, size_t* written) {
    return encode_as<halvard::Bye>(msg, out, capacity, written);
}

// Encodes exactly one part, with `part` and `parts` as the caller set them; nothing is split here.
halvard_coop_result halvard_coop_encode_snapshot_part(const halvard_coop_snapshot_part* msg,
                                                      uint8_t* out, size_t capacity,
                                                      size_t* written) {
    return encode_as<halvard::Snapshot>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_vehicle_id(const halvard_coop_vehicle_id* msg, uint8_t* out,
                                                   size_t capacity, size_t* written) {
    return encode_as<halvard::VehicleId>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_traffic_report(const halvard_coop_traffic_report* msg,
                                                       uint8_t* out, size_t capacity,
                                                       size_t* written) {
    return encode_as<halvard::TrafficReport>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_traffic_set(const halvard_coop_traffic_msg* msg,
                                                    uint8_t* out, size_t capacity,
                                                    size_t* written) {
    return encode_as<halvard::TrafficSet>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_traffic_role(const halvard_coop_traffic_role* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_as<halvard::TrafficRole>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_traffic_hits(const halvard_coop_traffic_hits* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_as<halvard::TrafficHits>(msg, out, capacity, written);
}

// Takes the same struct as halvard_coop_encode_traffic_report, so the compiler cannot notice if
// the caller picks the wrong one of the two.
halvard_coop_result halvard_coop_encode_dispatch_report(const halvard_coop_traffic_report* msg,
                                                        uint8_t* out, size_t capacity,
                                                        size_t* written) {
    return encode_as<halvard::DispatchReport>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_dispatch_set(const halvard_coop_traffic_msg* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_as<halvard::DispatchSet>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_player_update(const halvard_coop_player_update* msg,
                                                      uint8_t* out, size_t capacity,
                                                      size_t* written) {
    return encode_as<halvard::PlayerUpdate>(msg, out, capacity, written);
}

halvard_coop_result halvard_coop_encode_life_events(const halvard_coop_life_events* msg,
                                                    uint8_t* out, size_t capacity,
                                                    size_t* written) {
    return encode_as<halvard::LifeEvents>(msg, out, capacity, written);
}

// With null `parts` and capacity 0 this tells how many datagrams a set needs: it returns
// ERR_BUFFER with the number in `*count`, and a second call with that much room fills them.
halvard_coop_result halvard_coop_split_traffic_report(int dispatch, uint32_t session,
                                                      uint16_t set_id,
                                                      const halvard_coop_traffic_whole* set,
                                                      halvard_coop_datagram* parts, size_t capacity,
                                                      size_t* count) {
    return split_report(dispatch, session, set_id, set, parts, capacity, count);
}

halvard_coop_result halvard_coop_decode(const uint8_t* data, size_t size,
                                        halvard_coop_message* out) {
    return decode(data, size, out);
}

// Picks the protocol type from `msg->kind` at run time, so the kind and the filled member of the
// body must agree.
halvard_coop_result halvard_coop_encode(const halvard_coop_message* msg, uint8_t* out,
                                        size_t capacity, size_t* written) {
    return encode(msg, out, capacity, written);
}

int halvard_coop_seq_newer(uint16_t seq, uint16_t last) {
    return halvard::seq_newer(seq, last) ? 1 : 0;
}

int16_t halvard_coop_quantise(float value, float scale) {
    return halvard::traffic::quantise(value, scale);
}

float halvard_coop_wrap_heading(float degrees) {
    return halvard::traffic::wrap_heading(degrees);
}

halvard_coop_result halvard_coop_name_set(halvard_coop_name* name, const char* text) {
    return name_set(name, text);
}

// Start with `*offset` at 0 and call until the result is 0, leaving the offset alone between
// calls: it must stay on the start of a record.
int halvard_coop_ext_next(const uint8_t* block, size_t size, size_t* offset,
                          halvard_coop_ext_record* record) {
    return ext_next(block, size, offset, record);
}

// Appends after the `len` bytes already in use, so a new block must have its `len` set to 0 before
// the first record.
halvard_coop_result halvard_coop_ext_append(halvard_coop_ext* ext, uint8_t type,
                                            const uint8_t* data, uint8_t len) {
    return append_raw(ext, type, data, len);
}

halvard_coop_result halvard_coop_ext_append_caps(halvard_coop_ext* ext, int shares, int sets_ok,
                                                 int police_ok) {
    return append_caps(ext, shares, sets_ok, police_ok);
}

halvard_coop_result halvard_coop_ext_append_take_over(halvard_coop_ext* ext, int by_server_id,
                                                      uint16_t id) {
    return append_take_over(ext, by_server_id, id);
}

}  // extern "C"
