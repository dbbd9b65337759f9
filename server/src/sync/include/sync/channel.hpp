// The first-in-first-out channels that carry everything between the server's threads. A send
// never blocks. A channel made without a capacity takes every item; one made with a capacity
// refuses an item that finds it full, so that a receiver that stops taking can never hold up
// its senders (the bridge's queue to one peer's writer). A send to a channel whose receiver is
// gone fails without effect; a receiver learns that the channel is disconnected once every
// sender has been dropped and the queue is empty. A receiver that sleeps somewhere else than
// in the channel (the main loop, in its wait on the sockets) asks to be told of every arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvard {

namespace detail {

template <class T>
struct ChannelCore {
    explicit ChannelCore(std::optional<std::size_t> limit) : capacity(limit) {}
    const std::optional<std::size_t> capacity;  // none: unbounded
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called under the lock after every item queued.
    std::function<void()> on_arrival;

    bool full() const { return capacity && items.size() >= *capacity; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A channel's two ends; with a capacity, at most that many items wait in it.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity = std::nullopt);

// What became of an item offered to a channel.
enum class TrySend {
    Sent,
    Full,    // the channel holds its capacity; the item is dropped
    Closed,  // the receiver is gone or the sender is empty; the item is dropped
};

// The sending end. Copying it adds a sender; the channel disconnects when the last is dropped.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item unless the channel is full or closed; never waits.
    TrySend try_send(T item) const {
        if (!core_) {
            return TrySend::Closed;
        }
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) {
                return TrySend::Closed;
            }
            if (core_->full()) {
                return TrySend::Full;
            }
            core_->items.push_back(std::move(item));
            if (core_->on_arrival) {
                core_->on_arrival();
            }
        }
        core_->ready.notify_one();
        return TrySend::Sent;
    }

    // True when the item was queued: false when the receiver is gone, this sender is empty or
    // a bounded channel is full (the item is dropped).
    bool send(T item) const { return try_send(std::move(item)) == TrySend::Sent; }

    // Drops this sender early.
    void reset() {
        if (!core_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) {
            core_->ready.notify_all();
        }
        core_.reset();
    }

    explicit operator bool() const { return core_ != nullptr; }
    // Both senders feed the same channel.
    bool same_channel(const Sender& other) const { return core_ && core_ == other.core_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        attach();
    }
    void attach() {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Empty: nothing was waiting (or came within the wait) and some sender is still there.
enum class RecvStatus { Item, Empty, Disconnected };

template <class T>
struct Recv {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> item;
};

// The receiving end; there is one. Dropping it makes later sends fail.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes an item without waiting.
    Recv<T> try_recv() {
        std::unique_lock lock(core_->mutex);
        return take(lock);
    }

    // Waits at most `wait` for an item.
    template <class Rep, class Period>
    Recv<T> recv_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, wait, [&] { return worth_taking(); });
        return take(lock);
    }

    // Waits until an item arrives or every sender is gone.
    Recv<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return worth_taking(); });
        return take(lock);
    }

    // `hook` runs on the sending thread after every item queued, while the channel is locked,
    // so it must be short and must not touch the channel; an empty one stops the calls. Once
    // this returns, the old hook is never called again.
    void on_arrival(std::function<void()> hook) {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        core_->on_arrival = std::move(hook);
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // Under the lock: an item is waiting, or none ever will.
    bool worth_taking() const { return !core_->items.empty() || core_->senders == 0; }

    Recv<T> take(std::unique_lock<std::mutex>&) {
        Recv<T> got;
        if (!core_->items.empty()) {
            got.status = RecvStatus::Item;
            got.item.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
        } else if (core_->senders == 0) {
            got.status = RecvStatus::Disconnected;
        }
        return got;
    }

    void close() {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
        core_->on_arrival = nullptr;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace halvard
