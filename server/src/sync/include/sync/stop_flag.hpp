// The flag that stops the server: raised by the console's stop command, by the system's
// requests to end the program and by the loop itself; read by the loop, the receive threads,
// the bridge's threads and the tunnel runner's watcher. Copies share one flag.
#pragma once

#include <atomic>
#include <memory>

namespace halvard {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A flag that is not raised yet.
inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace halvard
