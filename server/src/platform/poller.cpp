// The portable half of the poller: the room of a batch read.
#include "platform/poller.hpp"

namespace halvard::net {

DatagramBatch::DatagramBatch(std::size_t count, std::size_t room)
    : room_(room), storage_(count * room), sizes_(count), from_(count) {}

void Waker::raise_at(const void* waker) noexcept {
    static_cast<const Waker*>(waker)->raise();
}

}  // namespace halvard::net
