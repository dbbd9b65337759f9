// The one helper thread that an owner may have started: the tunnel runner's watcher and the
// port mapper's thread. The owner keeps it in an optional, empty when
// none was started (the thread could not be made) or once it has been joined.
#pragma once

#include <optional>
#include <thread>
#include <utility>

namespace halvard {

// Waits for the thread in `slot` to end, if one was started, and leaves the slot empty. The
// owner has told the thread to stop first.
inline void join_helper(std::optional<std::thread>& slot) {
    if (slot && slot->joinable()) {
        slot->join();
    }
    slot.reset();
}

// Hands the thread in `from` over to `to`, which the owner has joined first, and leaves `from`
// empty: a moved-from optional still holds a thread object, and its owner would otherwise take
// that for a running helper.
inline void take_helper(std::optional<std::thread>& to, std::optional<std::thread>& from) {
    to = std::move(from);
    from.reset();
}

}  // namespace halvard
