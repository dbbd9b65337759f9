// The portable half of the poller: its registrations, and the room of a batch read.
#include "platform/poller.hpp"

namespace halvard::net {

DatagramBatch::DatagramBatch(std::size_t count, std::size_t room)
    : room_(room), storage_(count * room), sizes_(count), from_(count) {}

Poller::Watched* Poller::find(Token token) {
    for (Watched& entry : watched_) {
        if (entry.token == token) {
            return &entry;
        }
    }
    return nullptr;
}

void Waker::raise_at(const void* waker) noexcept {
    static_cast<const Waker*>(waker)->raise();
}

}  // namespace halvard::net
