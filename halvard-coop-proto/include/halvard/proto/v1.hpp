// The version-1 packet, recognised only so that old trainers can be told to update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvard/proto/wire.hpp"

namespace halvard::v1 {

inline constexpr std::size_t header_size = 96;
inline constexpr std::size_t max_payload = max_datagram - header_size;
inline constexpr std::size_t name_size = 12;
inline constexpr std::uint16_t flag_from_server = 8;
inline constexpr std::uint32_t server_id = 0xFFFFFFFF;
inline constexpr std::uint8_t kind_bye = 3;

struct CoopPacket {
    std::uint8_t kind = 0;  // 1, 2 or 3
    std::uint16_t flags = 0;
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t opaque24 = 0;
    Vec3 pos;
    Vec3 vel;
    float opaque56 = 0;
    std::uint64_t opaque60 = 0;
    Vec3 pos2;
    float opaque80 = 0;
    // In the server's farewell: the reason in the low half, all ones in the high half.
    std::uint64_t opaque84 = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint16_t opaque94 = 0;
    Bytes payload;

    static std::optional<CoopPacket> decode(ByteView datagram);
    Bytes encode() const;

    // An old trainer asking to play: a client kind, not from a server, with a real id.
    bool is_join() const;

    friend bool operator==(const CoopPacket&, const CoopPacket&) = default;
};

CoopPacket server_bye(std::string_view name, std::uint32_t reason);

}  // namespace halvard::v1
