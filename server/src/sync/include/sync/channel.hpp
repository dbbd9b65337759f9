// The unbounded first-in-first-out channels that carry everything between the server's threads.
// A send never blocks; a send to a channel whose receiver is gone fails without effect; a
// receiver learns that the channel is disconnected once every sender has been dropped and the
// queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvard {

namespace detail {

template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copying it adds a sender; the channel disconnects when the last is dropped.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the item is dropped) or this sender is empty.
    bool send(T item) const {
        if (!core_) {
            return false;
        }
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) {
                return false;
            }
            core_->items.push_back(std::move(item));
        }
        core_->ready.notify_one();
        return true;
    }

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

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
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
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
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
        core_->ready.wait_for(lock, wait,
                              [&] { return !core_->items.empty() || core_->senders == 0; });
        return take(lock);
    }

    // Waits until an item arrives or every sender is gone.
    Recv<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
        return take(lock);
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    Recv<T> take(std::unique_lock<std::mutex>&) {
        Recv<T> r;
        if (!core_->items.empty()) {
            r.status = RecvStatus::Item;
            r.item.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
        } else if (core_->senders == 0) {
            r.status = RecvStatus::Disconnected;
        }
        return r;
    }

    void close() {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace halvard
