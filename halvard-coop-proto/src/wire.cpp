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

// An unsigned integer from its bytes, lowest first; nothing where the bytes ran out.
template <class Unsigned>
std::optional<Unsigned> little_endian(std::optional<ByteView> field) {
    if (!field) {
        return std::nullopt;
    }
    Unsigned v = 0;
    for (auto at = field->rbegin(); at != field->rend(); ++at) {
        v = static_cast<Unsigned>((v << 8) | *at);
    }
    return v;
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

std::optional<std::uint8_t> R::u8() {
    if (remaining() < 1) {
        return std::nullopt;
    }
    return data_[pos_++];
}

std::optional<std::uint16_t> R::u16() {
    return little_endian<std::uint16_t>(bytes(2));
}

std::optional<std::uint32_t> R::u32() {
    return little_endian<std::uint32_t>(bytes(4));
}

std::optional<std::uint64_t> R::u64() {
    return little_endian<std::uint64_t>(bytes(8));
}

std::optional<std::int16_t> R::i16() {
    const auto v = u16();
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::int16_t>(*v);
}

std::optional<float> R::f32() {
    const auto v = u32();
    if (!v) {
        return std::nullopt;
    }
    return std::bit_cast<float>(*v);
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

std::optional<ByteView> R::bytes(std::size_t n) {
    if (remaining() < n) {
        return std::nullopt;
    }
    const ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
}

bool R::skip(std::size_t n) {
    return bytes(n).has_value();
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
