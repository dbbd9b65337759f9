// Random values for identifiers that other hosts must not guess (session ids).
#pragma once

#include <cstdint>

#include "halvard/proto/wire.hpp"

namespace halvard::client {

// A well-spread random value, never 0. Not a cryptographic secret.
std::uint32_t random_u32();

// Keyed 64-bit SipHash with `c` compression and `d` finalisation rounds per the SipHash
// construction; random_u32 uses c = 1, d = 3.
std::uint64_t sip_hash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data);

inline std::uint64_t sip_hash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
    return sip_hash(1, 3, k0, k1, data);
}

}  // namespace halvard::client
