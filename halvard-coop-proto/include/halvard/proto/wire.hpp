// Byte-level writer and reader for co-op datagrams, and the constants every datagram shares.
//
// Everything on the wire is little-endian with no padding. `W` appends and never fails; `R`
// reads a received buffer in place and fails (returns nothing) instead of reading past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvard {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// "MYCP" read as a little-endian u32.
inline constexpr std::uint32_t magic = 0x5043594D;
inline constexpr std::uint8_t protocol_version = 2;
inline constexpr std::uint8_t legacy_version = 1;
// magic, version, kind
inline constexpr std::size_t header_size = 6;
// Nothing shorter than the header can be a datagram.
inline constexpr std::size_t min_datagram = header_size;
inline constexpr std::size_t max_datagram = 1200;
inline constexpr std::size_t max_name = 32;
inline constexpr std::size_t max_ext = 900;

// The sizes a datagram can have; whatever arrives with another size is dropped unread, over
// UDP and over the bridge alike.
constexpr bool valid_datagram_size(std::size_t size) {
    return size >= min_datagram && size <= max_datagram;
}

struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// True when sequence number `seq` is newer than `last` in 16-bit wrap-around order; every
// number is newer than none.
constexpr bool seq_newer(std::uint16_t seq, std::optional<std::uint16_t> last) {
    if (!last) {
        return true;
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last)) > 0;
}

// Squared 3D distance in single precision.
constexpr float distance_sq(const Vec3& a, const Vec3& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const float dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Rotation quaternion, components in wire order x, y, z, w.
struct Quat {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 1;
    friend bool operator==(const Quat&, const Quat&) = default;
};

class W {
public:
    W() = default;
    explicit W(std::size_t reserve) { buf_.reserve(reserve); }

    // The fixed-width writers are inline and grow the buffer once per field: snapshots and
    // traffic sets are thousands of fields a tick, and byte-at-a-time appends dominated it.
    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v) { put_le(grow(2), v, 2); }
    void u32(std::uint32_t v) { put_le(grow(4), v, 4); }
    void u64(std::uint64_t v) { put_le(grow(8), v, 8); }
    // Two's complement; for the quantised fields of the traffic records.
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f32s(const Vec3& v) {
        std::uint8_t* p = grow(12);
        put_le(p, std::bit_cast<std::uint32_t>(v.x), 4);
        put_le(p + 4, std::bit_cast<std::uint32_t>(v.y), 4);
        put_le(p + 8, std::bit_cast<std::uint32_t>(v.z), 4);
    }
    // At most `max_name` bytes, cut on a character boundary.
    void name(std::string_view text);
    // u16 length, then the longest prefix of whole records of at most `max_ext` bytes.
    void ext16(ByteView records);
    void raw(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    // Magic, current version and the kind.
    void header(std::uint8_t kind);

    std::size_t size() const { return buf_.size(); }
    const Bytes& bytes() const& { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    std::uint8_t* grow(std::size_t n) {
        const std::size_t old = buf_.size();
        buf_.resize(old + n);
        return buf_.data() + old;
    }
    static void put_le(std::uint8_t* p, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }

    Bytes buf_;
};

class R {
public:
    explicit R(ByteView data) : data_(data) {}

    // The fixed-width readers are inline, as the writers are: a traffic set is thousands of
    // fields, and a call per field dominated taking one in.
    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) {
            return std::nullopt;
        }
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16() { return get_le<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return get_le<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return get_le<std::uint64_t>(); }
    std::optional<std::int16_t> i16() {
        const auto v = u16();
        if (!v) {
            return std::nullopt;
        }
        return static_cast<std::int16_t>(*v);
    }
    // Any bit pattern, NaN and infinities included.
    std::optional<float> f32() {
        const auto v = u32();
        if (!v) {
            return std::nullopt;
        }
        return std::bit_cast<float>(*v);
    }
    // Fails unless all three components are finite.
    std::optional<Vec3> f32s();
    // u8 count, then that many bytes of UTF-8; invalid sequences become U+FFFD.
    std::optional<std::string> name();
    // u16 count, then that many bytes, copied unchecked.
    std::optional<Bytes> ext16();
    // The next n bytes as a view of the buffer.
    std::optional<ByteView> bytes(std::size_t n) {
        if (remaining() < n) {
            return std::nullopt;
        }
        const ByteView v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    bool skip(std::size_t n) { return bytes(n).has_value(); }
    // Everything from the position to the end; never fails.
    ByteView rest();

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

private:
    // An unsigned integer from its bytes, lowest first; nothing where the bytes run out.
    template <class Unsigned>
    std::optional<Unsigned> get_le() {
        if (remaining() < sizeof(Unsigned)) {
            return std::nullopt;
        }
        Unsigned v = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            v = static_cast<Unsigned>(v | (Unsigned{data_[pos_ + i]} << (8 * i)));
        }
        pos_ += sizeof(Unsigned);
        return v;
    }

    ByteView data_;
    std::size_t pos_ = 0;
};

// Lossy UTF-8 decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace halvard
