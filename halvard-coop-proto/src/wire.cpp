// Little-endian writer and bounds-checked reader shared by every message layout.
#include "halvard/proto/wire.hpp"

#include <bit>
#include <cmath>

#include "halvard/proto/ext.hpp"
#include "halvard/proto/utf8.hpp"

namespace halvard {

namespace {

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// The bytes that a length field just read says follow it.
template <class Length>
std::optional<ByteView> prefixed(R& r, std::optional<Length> length) {
    if (!length) {
        return std::nullopt;
    }
    return r.bytes(*length);
}

}  // namespace

void W::name(std::string_view text) {
    std::size_t n = text.size() < max_name ? text.size() : max_name;
    while (n < text.size() && n > 0 && is_continuation(static_cast<std::uint8_t>(text[n]))) {
        --n;
    }
    u8(static_cast<std::uint8_t>(n));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    buf_.insert(buf_.end(), p, p + n);
}

void W::ext16(ByteView records) {
    const ByteView kept = ext::fit(records, max_ext);
    u16(static_cast<std::uint16_t>(kept.size()));
    raw(kept);
}

void W::header(std::uint8_t kind) {
    u32(magic);
    u8(protocol_version);
    u8(kind);
}

std::optional<Vec3> R::f32s() {
    if (remaining() < 12) {
        return std::nullopt;
    }
    Vec3 v{*f32(), *f32(), *f32()};
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> R::name() {
    const auto text = prefixed(*this, u8());
    if (!text) {
        return std::nullopt;
    }
    return utf8_lossy(*text);
}

std::optional<Bytes> R::ext16() {
    const auto block = prefixed(*this, u16());
    if (!block) {
        return std::nullopt;
    }
    return Bytes(block->begin(), block->end());
}

ByteView R::rest() {
    const ByteView v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
}

std::string utf8_lossy(ByteView bytes) {
    return utf8::lossy(bytes);
}

}  // namespace halvard
