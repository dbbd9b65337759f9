// Random bytes from the Linux kernel.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "os_random.hpp"

namespace halvard::detail {

bool os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // Requests of this size are served whole; the bound only guards against a source that keeps
    // getting interrupted.
    for (int attempt = 0; attempt < 64 && done < out.size(); ++attempt) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return done == out.size();
}

}  // namespace halvard::detail
