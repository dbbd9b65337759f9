// The C entry points of coop.h: each converts the caller's struct to the protocol library's
// types, lets that library do the encoding or decoding, and copies the result back.
//
// Nothing is thrown on these paths (the protocol library returns its failures as values), and
// every entry point goes through a noexcept function: were memory ever exhausted inside one,
// the program ends there instead of unwinding into a caller written in C.
#include <algorithm>
#include <cstring>
#include <variant>

#include "convert.hpp"
#include "halvard/coop.h"
#include "halvard/proto/ext.hpp"
#include "halvard/proto/packet.hpp"
#include "halvard/proto/traffic.hpp"

using halvard::Bytes;
using halvard::ByteView;
using halvard::Packet;
using halvard::coop::FromProto;
using halvard::coop::ToProto;

namespace {

halvard_coop_result write_out(const Bytes& bytes, std::uint8_t* out, std::size_t capacity,
                              std::size_t* written) noexcept {
    *written = bytes.size();
    if (bytes.size() > capacity) {
        return HALVARD_COOP_ERR_BUFFER;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return HALVARD_COOP_OK;
}

// `make` builds the packet from the caller's struct.
template <class Msg, class Make>
halvard_coop_result encode_with(const Msg* msg, std::uint8_t* out, std::size_t capacity,
                                std::size_t* written, Make make) noexcept {
    if (msg == nullptr || written == nullptr || (out == nullptr && capacity != 0)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    *written = 0;
    ToProto to;
    const Packet packet = make(to, *msg);
    if (!to.ok()) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    return write_out(packet.encode(), out, capacity, written);
}

// Fills the message's member for the decoded kind.
struct ToMessage {
    FromProto& from;
    halvard_coop_message& out;

    void operator()(const halvard::Hello& m) const { from.hello(m, out.body.hello); }
    void operator()(const halvard::State& m) const { from.state(m, out.body.state); }
    void operator()(const halvard::Leave& m) const { out.body.leave.session = m.session; }
    void operator()(const halvard::VehicleUpdate& m) const {
        from.vehicle_update(m, out.body.vehicle_update);
    }
    void operator()(const halvard::Welcome& m) const { from.welcome(m, out.body.welcome); }
    void operator()(const halvard::Bye& m) const {
        out.body.bye.reason = static_cast<std::uint8_t>(m.reason);
    }
    void operator()(const halvard::Snapshot& m) const { from.snapshot(m, out.body.snapshot); }
    void operator()(const halvard::VehicleId& m) const {
        out.body.vehicle_id = halvard_coop_vehicle_id{m.handle, m.vehicle};
    }
    void operator()(const halvard::TrafficReport& m) const {
        from.report(m, out.body.traffic_report);
    }
    void operator()(const halvard::TrafficSet& m) const { from.msg(m.msg, out.body.traffic_set); }
    void operator()(const halvard::TrafficRole& m) const { from.role(m, out.body.traffic_role); }
    void operator()(const halvard::TrafficHits& m) const { from.hits(m, out.body.traffic_hits); }
    void operator()(const halvard::DispatchReport& m) const {
        from.report(m.report, out.body.dispatch_report);
    }
    void operator()(const halvard::DispatchSet& m) const { from.msg(m.msg, out.body.dispatch_set); }
    void operator()(const halvard::PlayerUpdate& m) const {
        from.player_update(m, out.body.player_update);
    }
    void operator()(const halvard::LifeEvents& m) const {
        from.life_events(m, out.body.life_events);
    }
};

halvard_coop_result error_of(const halvard::DecodeError& e) noexcept {
    switch (e.kind) {
        case halvard::DecodeError::Kind::NotOurs:
            return HALVARD_COOP_ERR_NOT_OURS;
        case halvard::DecodeError::Kind::Version:
            return HALVARD_COOP_ERR_VERSION;
        case halvard::DecodeError::Kind::Malformed:
            break;
    }
    return HALVARD_COOP_ERR_MALFORMED;
}

halvard_coop_result decode(const std::uint8_t* data, std::size_t size,
                           halvard_coop_message* out) noexcept {
    if (out == nullptr || (data == nullptr && size != 0)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    out->kind = 0;
    out->version = 0;
    const halvard::DecodeResult decoded = Packet::decode(ByteView(data, size));
    if (!decoded) {
        out->version = decoded.error().version;
        return error_of(decoded.error());
    }
    FromProto from;
    std::visit(ToMessage{from, *out}, decoded.packet().body);
    if (from.result() != HALVARD_COOP_OK) {
        return from.result();
    }
    out->kind = decoded.packet().kind();
    out->version = halvard::protocol_version;
    return HALVARD_COOP_OK;
}

halvard_coop_result append_record(halvard_coop_ext* ext, const Bytes& record) noexcept {
    if (ext == nullptr || ext->len > HALVARD_COOP_MAX_EXT) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    if (record.size() > std::size_t{HALVARD_COOP_MAX_EXT} - ext->len) {
        return HALVARD_COOP_ERR_CAPACITY;
    }
    std::copy(record.begin(), record.end(), ext->bytes + ext->len);
    ext->len = static_cast<std::uint16_t>(ext->len + record.size());
    return HALVARD_COOP_OK;
}

halvard_coop_result append_raw(halvard_coop_ext* ext, std::uint8_t type, const std::uint8_t* data,
                               std::uint8_t len) noexcept {
    if (data == nullptr && len != 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    Bytes record{type, len};
    record.insert(record.end(), data, data + len);
    return append_record(ext, record);
}

// The walk of ext::records, resumed at `*offset`: records lie back to back, so the records
// after an offset are those of the block cut there.
int ext_next(const std::uint8_t* block, std::size_t size, std::size_t* offset,
             halvard_coop_ext_record* record) noexcept {
    if (block == nullptr || offset == nullptr || record == nullptr || *offset >= size) {
        return 0;
    }
    const halvard::ext::Records rest(ByteView(block, size).subspan(*offset));
    const auto first = rest.begin();
    if (first == rest.end()) {
        return 0;
    }
    const halvard::ext::Record found = *first;
    record->type = found.type;
    record->len = static_cast<std::uint8_t>(found.data.size());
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
    constexpr std::size_t capacity = HALVARD_COOP_NAME_CAPACITY - 1;
    std::size_t full = 0;
    while (full <= capacity && text[full] != '\0') {
        ++full;
    }
    std::size_t n = std::min(full, capacity);
    while (n < full && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(name->text, text, n);
    name->text[n] = '\0';
    name->len = static_cast<std::uint16_t>(n);
    return n == full ? HALVARD_COOP_OK : HALVARD_COOP_ERR_CAPACITY;
}

halvard_coop_result append_caps(halvard_coop_ext* ext, int shares, int sets_ok,
                                int police_ok) noexcept {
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
    return "unknown result";
}

const char* halvard_coop_version(void) {
    return HALVARD_VERSION;
}

halvard_coop_result halvard_coop_encode_hello(const halvard_coop_hello* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto& to, const halvard_coop_hello& m) {
        return Packet(to.hello(m));
    });
}

halvard_coop_result halvard_coop_encode_state(const halvard_coop_state* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto& to, const halvard_coop_state& m) {
        return Packet(to.state(m));
    });
}

halvard_coop_result halvard_coop_encode_leave(const halvard_coop_leave* msg, uint8_t* out,
                                              size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto&, const halvard_coop_leave& m) {
        return Packet(halvard::Leave{m.session});
    });
}

halvard_coop_result halvard_coop_encode_vehicle_update(const halvard_coop_vehicle_update* msg,
                                                       uint8_t* out, size_t capacity,
                                                       size_t* written) {
    return encode_with(msg, out, capacity, written,
                       [](ToProto& to, const halvard_coop_vehicle_update& m) {
                           return Packet(to.vehicle_update(m));
                       });
}

halvard_coop_result halvard_coop_encode_welcome(const halvard_coop_welcome* msg, uint8_t* out,
                                                size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto& to, const halvard_coop_welcome& m) {
        return Packet(to.welcome(m));
    });
}

halvard_coop_result halvard_coop_encode_bye(const halvard_coop_bye* msg, uint8_t* out,
                                            size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto&, const halvard_coop_bye& m) {
        return Packet(halvard::Bye{static_cast<halvard::ByeReason>(m.reason)});
    });
}

halvard_coop_result halvard_coop_encode_snapshot_part(const halvard_coop_snapshot_part* msg,
                                                      uint8_t* out, size_t capacity,
                                                      size_t* written) {
    return encode_with(
        msg, out, capacity, written,
        [](ToProto& to, const halvard_coop_snapshot_part& m) { return Packet(to.snapshot(m)); });
}

halvard_coop_result halvard_coop_encode_vehicle_id(const halvard_coop_vehicle_id* msg, uint8_t* out,
                                                   size_t capacity, size_t* written) {
    return encode_with(msg, out, capacity, written, [](ToProto&, const halvard_coop_vehicle_id& m) {
        return Packet(halvard::VehicleId{m.handle, m.vehicle});
    });
}

halvard_coop_result halvard_coop_encode_traffic_report(const halvard_coop_traffic_report* msg,
                                                       uint8_t* out, size_t capacity,
                                                       size_t* written) {
    return encode_with(
        msg, out, capacity, written,
        [](ToProto& to, const halvard_coop_traffic_report& m) { return Packet(to.report(m)); });
}

halvard_coop_result halvard_coop_encode_traffic_set(const halvard_coop_traffic_msg* msg,
                                                    uint8_t* out, size_t capacity,
                                                    size_t* written) {
    return encode_with(msg, out, capacity, written,
                       [](ToProto& to, const halvard_coop_traffic_msg& m) {
                           return Packet(halvard::TrafficSet{to.msg(m)});
                       });
}

halvard_coop_result halvard_coop_encode_traffic_role(const halvard_coop_traffic_role* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_with(
        msg, out, capacity, written,
        [](ToProto& to, const halvard_coop_traffic_role& m) { return Packet(to.role(m)); });
}

halvard_coop_result halvard_coop_encode_traffic_hits(const halvard_coop_traffic_hits* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_with(
        msg, out, capacity, written,
        [](ToProto& to, const halvard_coop_traffic_hits& m) { return Packet(to.hits(m)); });
}

halvard_coop_result halvard_coop_encode_dispatch_report(const halvard_coop_traffic_report* msg,
                                                        uint8_t* out, size_t capacity,
                                                        size_t* written) {
    return encode_with(msg, out, capacity, written,
                       [](ToProto& to, const halvard_coop_traffic_report& m) {
                           return Packet(halvard::DispatchReport{to.report(m)});
                       });
}

halvard_coop_result halvard_coop_encode_dispatch_set(const halvard_coop_traffic_msg* msg,
                                                     uint8_t* out, size_t capacity,
                                                     size_t* written) {
    return encode_with(msg, out, capacity, written,
                       [](ToProto& to, const halvard_coop_traffic_msg& m) {
                           return Packet(halvard::DispatchSet{to.msg(m)});
                       });
}

halvard_coop_result halvard_coop_encode_player_update(const halvard_coop_player_update* msg,
                                                      uint8_t* out, size_t capacity,
                                                      size_t* written) {
    return encode_with(msg, out, capacity, written,
                       [](ToProto& to, const halvard_coop_player_update& m) {
                           return Packet(to.player_update(m));
                       });
}

halvard_coop_result halvard_coop_encode_life_events(const halvard_coop_life_events* msg,
                                                    uint8_t* out, size_t capacity,
                                                    size_t* written) {
    return encode_with(
        msg, out, capacity, written,
        [](ToProto& to, const halvard_coop_life_events& m) { return Packet(to.life_events(m)); });
}

halvard_coop_result halvard_coop_decode(const uint8_t* data, size_t size,
                                        halvard_coop_message* out) {
    return decode(data, size, out);
}

halvard_coop_result halvard_coop_encode(const halvard_coop_message* msg, uint8_t* out,
                                        size_t capacity, size_t* written) {
    if (msg == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    const auto& b = msg->body;
    switch (msg->kind) {
        case HALVARD_COOP_HELLO:
            return halvard_coop_encode_hello(&b.hello, out, capacity, written);
        case HALVARD_COOP_STATE:
            return halvard_coop_encode_state(&b.state, out, capacity, written);
        case HALVARD_COOP_LEAVE:
            return halvard_coop_encode_leave(&b.leave, out, capacity, written);
        case HALVARD_COOP_VEHICLE_UPDATE:
            return halvard_coop_encode_vehicle_update(&b.vehicle_update, out, capacity, written);
        case HALVARD_COOP_WELCOME:
            return halvard_coop_encode_welcome(&b.welcome, out, capacity, written);
        case HALVARD_COOP_BYE:
            return halvard_coop_encode_bye(&b.bye, out, capacity, written);
        case HALVARD_COOP_SNAPSHOT:
            return halvard_coop_encode_snapshot_part(&b.snapshot, out, capacity, written);
        case HALVARD_COOP_VEHICLE_ID:
            return halvard_coop_encode_vehicle_id(&b.vehicle_id, out, capacity, written);
        case HALVARD_COOP_TRAFFIC_REPORT:
            return halvard_coop_encode_traffic_report(&b.traffic_report, out, capacity, written);
        case HALVARD_COOP_TRAFFIC_SET:
            return halvard_coop_encode_traffic_set(&b.traffic_set, out, capacity, written);
        case HALVARD_COOP_TRAFFIC_ROLE:
            return halvard_coop_encode_traffic_role(&b.traffic_role, out, capacity, written);
        case HALVARD_COOP_TRAFFIC_HITS:
            return halvard_coop_encode_traffic_hits(&b.traffic_hits, out, capacity, written);
        case HALVARD_COOP_DISPATCH_REPORT:
            return halvard_coop_encode_dispatch_report(&b.dispatch_report, out, capacity, written);
        case HALVARD_COOP_DISPATCH_SET:
            return halvard_coop_encode_dispatch_set(&b.dispatch_set, out, capacity, written);
        case HALVARD_COOP_PLAYER_UPDATE:
            return halvard_coop_encode_player_update(&b.player_update, out, capacity, written);
        case HALVARD_COOP_LIFE_EVENTS:
            return halvard_coop_encode_life_events(&b.life_events, out, capacity, written);
        default:
            return HALVARD_COOP_ERR_ARGUMENT;
    }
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

int halvard_coop_ext_next(const uint8_t* block, size_t size, size_t* offset,
                          halvard_coop_ext_record* record) {
    return ext_next(block, size, offset, record);
}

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
