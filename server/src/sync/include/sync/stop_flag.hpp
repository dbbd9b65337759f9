// The flag that stops the server: raised by the console's stop command, by the system's
// requests to end the program and by the loop itself; read by the loop and the tunnel runner's
// watcher. Copies share one flag.
//
// The loop sleeps in one system wait, with no deadline while the server is idle, so raising
// the flag also calls a wake-up that the loop registers. Raising it is safe inside a signal
// handler: it touches only lock-free atomics and calls the hook, which must be safe there too
// (the loop's is a write to an eventfd).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace halvard {

// What raising the flag calls: `wake(context)`.
struct WakeHook {
    void (*wake)(const void* context) = nullptr;
    const void* context = nullptr;
};

class StopSignal {
public:
    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        return raised_.load(order);
    }
    void store(bool value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        raised_.store(value, order);
        if (value) {
            wake();
        }
    }

    // While set, every raise calls `hook`, which must outlive its registration. Clearing it
    // (nullptr) returns once no raise is still inside the old hook, so the caller may then
    // free what the hook reaches.
    void set_wake(const WakeHook* hook) noexcept {
        hook_.store(hook);
        if (hook) {
            return;
        }
        // A raise inside the hook takes a few microseconds; the bound only keeps a broken
        // promise from hanging the caller.
        for (int spins = 0; spins < max_spins && calls_.load() != 0; ++spins) {
            std::this_thread::yield();
        }
    }

private:
    static constexpr int max_spins = 1000000;
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<int>::is_always_lock_free);
    static_assert(std::atomic<const WakeHook*>::is_always_lock_free);

    void wake() noexcept {
        calls_.fetch_add(1);
        if (const WakeHook* hook = hook_.load(); hook && hook->wake) {
            hook->wake(hook->context);
        }
        calls_.fetch_sub(1);
    }

    std::atomic<bool> raised_{false};
    std::atomic<const WakeHook*> hook_{nullptr};
    std::atomic<int> calls_{0};
};

using StopFlag = std::shared_ptr<StopSignal>;

// A flag that is not raised yet.
inline StopFlag make_stop_flag() {
    return std::make_shared<StopSignal>();
}

}  // namespace halvard
