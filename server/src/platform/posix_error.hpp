// An errno value as the platform layer's Error, with what it says about the operation: that it
// timed out, or was interrupted and is worth retrying. Included only by the *_posix.cpp files
// beside it.
#pragma once

#include <cerrno>
#include <cstring>

#include "platform/net.hpp"

namespace halvard::posix {

inline net::Error error_of(int code) {
    net::Error e;
    e.code = code;
    e.message = std::strerror(code);
    e.timed_out = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
    e.interrupted = code == EINTR;
    return e;
}

}  // namespace halvard::posix
