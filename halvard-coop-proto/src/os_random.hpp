// The operating system's random source; implemented once per platform.
#pragma once

#include <cstdint>
#include <span>

namespace halvard::detail {

// Fills `out` entirely; false when the source could not deliver.
bool os_random(std::span<std::uint8_t> out);

}  // namespace halvard::detail
