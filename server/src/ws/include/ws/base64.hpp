// Standard Base64 (RFC 4648 section 4, with "=" padding), for the WebSocket handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace halvard {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace halvard
