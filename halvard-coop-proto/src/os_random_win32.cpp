// Random bytes from the Windows system generator.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <limits>

#include "os_random.hpp"

namespace halvard::detail {

bool os_random(std::span<std::uint8_t> out) {
    if (out.size() > std::numeric_limits<ULONG>::max()) {
        return false;
    }
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0;
}

}  // namespace halvard::detail
