// Byte-level writer and reader for co-op datagrams, and the constants every datagram shares.
//
// Everything on the wire is little-endian with no padding. `W` appends and never fails; `R`
// reads a received buffer in place and fails (returns nothing) instead of reading past its end.
#pragma once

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
inline constexpr std::size_t max_datagram = 1200;
inline constexpr std::size_t max_name = 32;
inline constexpr std::size_t max_ext = 900;

struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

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

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    // Two's complement; for the quantised fields of the traffic records.
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void f32(float v);
    void f32s(const Vec3& v);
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
    Bytes buf_;
};

class R {
public:
    explicit R(ByteView data) : data_(data) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::int16_t> i16();
    // Any bit pattern, NaN and infinities included.
    std::optional<float> f32();
    // Fails unless all three components are finite.
    std::optional<Vec3> f32s();
    // u8 count, then that many bytes of UTF-8; invalid sequences become U+FFFD.
    std::optional<std::string> name();
    // u16 count, then that many bytes, copied unchecked.
    std::optional<Bytes> ext16();
    // The next n bytes as a view of the buffer.
    std::optional<ByteView> bytes(std::size_t n);
    bool skip(std::size_t n);
    // Everything from the position to the end; never fails.
    ByteView rest();

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Lossy UTF-8 decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace halvard
