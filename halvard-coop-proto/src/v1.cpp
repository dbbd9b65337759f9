// Decoding and encoding of the version-1 packet and the server's farewell in that form.
#include "halvard/proto/v1.hpp"

#include <algorithm>
#include <cmath>

#include "halvard/proto/state.hpp"
#include "halvard/proto/utf8.hpp"

namespace halvard::v1 {

namespace {

bool finite_f32(R& r, float& out) {
    const auto v = r.f32();
    if (!v || !std::isfinite(*v)) {
        return false;
    }
    out = *v;
    return true;
}

}  // namespace

std::optional<CoopPacket> CoopPacket::decode(ByteView datagram) {
    if (datagram.size() < header_size) {
        return std::nullopt;
    }
    R r(datagram);
    CoopPacket p;
    if (*r.u32() != magic || *r.u8() != legacy_version) {
        return std::nullopt;
    }
    p.kind = *r.u8();
    if (p.kind < 1 || p.kind > 3) {
        return std::nullopt;
    }
    p.flags = *r.u16();
    p.id = *r.u32();
    const ByteView field = *r.bytes(name_size);
    const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    p.name = std::string(
        utf8::trim(utf8_lossy(field.first(static_cast<std::size_t>(nul - field.begin())))));
    if (p.name.empty()) {
        p.name = "Peer";
    }
    p.opaque24 = *r.u64();
    const auto pos = r.f32s();
    const auto vel = r.f32s();
    if (!pos || !vel || !is_position(*pos) || !is_velocity(*vel)) {
        return std::nullopt;
    }
    p.pos = *pos;
    p.vel = *vel;
    if (!finite_f32(r, p.opaque56)) {
        return std::nullopt;
    }
    p.opaque60 = *r.u64();
    const auto pos2 = r.f32s();
    if (!pos2 || !is_position(*pos2)) {
        return std::nullopt;
    }
    p.pos2 = *pos2;
    if (!finite_f32(r, p.opaque80)) {
        return std::nullopt;
    }
    p.opaque84 = *r.u64();
    p.hour = std::min<std::uint8_t>(*r.u8(), 23);
    p.minute = std::min<std::uint8_t>(*r.u8(), 59);
    p.opaque94 = *r.u16();
    const ByteView payload = r.rest();
    const ByteView kept = payload.first(std::min(payload.size(), max_payload));
    p.payload.assign(kept.begin(), kept.end());
    return p;
}

Bytes CoopPacket::encode() const {
    W w(header_size + std::min(payload.size(), max_payload));
    w.u32(magic);
    w.u8(legacy_version);
    w.u8(kind);
    w.u16(flags);
    w.u32(id);
    // A fixed field: cut at byte 12 even inside a character, padded with NUL.
    for (std::size_t i = 0; i < name_size; ++i) {
        w.u8(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
    }
    w.u64(opaque24);
    w.f32s(pos);
    w.f32s(vel);
    w.f32(opaque56);
    w.u64(opaque60);
    w.f32s(pos2);
    w.f32(opaque80);
    w.u64(opaque84);
    w.u8(hour);
    w.u8(minute);
    w.u16(opaque94);
    w.raw(ByteView(payload).first(std::min(payload.size(), max_payload)));
    return w.take();
}

bool CoopPacket::is_join() const {
    return (kind == 1 || kind == 2) && (flags & flag_from_server) == 0 && id != 0 &&
           id != server_id;
}

CoopPacket server_bye(std::string_view name, std::uint32_t reason) {
    CoopPacket p;
    p.kind = kind_bye;
    p.flags = flag_from_server;
    p.id = server_id;
    p.name = std::string(name.substr(0, name_size));
    p.opaque84 = (std::uint64_t{0xFFFFFFFF} << 32) | reason;
    p.hour = 12;
    p.minute = 0;
    return p;
}

}  // namespace halvard::v1
