// The bounded queue between the WebSocket bridge and one peer's writer thread. Senders never
// block: an item that finds the queue full is dropped, so a peer that stops reading can never
// hold up the main loop. The receiver learns that the queue is disconnected once every sender
// is gone and nothing is left in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvard::ws {

namespace detail {

template <class T>
struct QueueCore {
    explicit QueueCore(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
        attach();
    }
    QueueSender(const QueueSender& o) : core_(o.core_) { attach(); }
    QueueSender(QueueSender&& o) noexcept : core_(std::move(o.core_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~QueueSender() { reset(); }

    TrySend try_send(T item) const {
        if (!core_) {
            return TrySend::Closed;
        }
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) {
                return TrySend::Closed;
            }
            if (core_->items.size() >= core_->capacity) {
                return TrySend::Full;
            }
            core_->items.push_back(std::move(item));
        }
        core_->ready.notify_one();
        return TrySend::Sent;
    }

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
    // Both senders feed the same queue.
    bool same_queue(const QueueSender& o) const { return core_ && core_ == o.core_; }

private:
    void attach() {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    std::shared_ptr<detail::QueueCore<T>> core_;
};

enum class QueueRecv { Item, TimedOut, Disconnected };

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // Waits at most `wait` for an item.
    template <class Rep, class Period>
    std::pair<QueueRecv, std::optional<T>> recv_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, wait,
                              [&] { return !core_->items.empty() || core_->senders == 0; });
        if (!core_->items.empty()) {
            std::optional<T> item(std::move(core_->items.front()));
            core_->items.pop_front();
            return {QueueRecv::Item, std::move(item)};
        }
        if (core_->senders == 0) {
            return {QueueRecv::Disconnected, std::nullopt};
        }
        return {QueueRecv::TimedOut, std::nullopt};
    }

private:
    void close() {
        if (!core_) {
            return;
        }
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
    }
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace halvard::ws
