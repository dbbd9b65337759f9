// A UDP relay on loopback between one trainer and the server that loses a share of the
// datagrams in each direction, chosen by a seeded generator so that a run can be repeated.
// The trainer sends to `port()`; the relay forwards from a socket of its own to the server
// and sends the server's answers back to wherever the trainer last sent from.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace halvard::test {

class LossyRelay {
public:
    // `loss_percent` of the datagrams in each direction are dropped.
    LossyRelay(std::uint16_t server_port, unsigned loss_percent, std::uint32_t seed)
        : loss_(loss_percent), server_(SockAddr{IpAddr::v4_loopback(), server_port}) {
        const SockAddr any{IpAddr::v4_loopback(), 0};
        front_ = std::move(*net::udp_bind(any));
        back_ = std::move(*net::udp_bind(any));
        for (net::Socket* s : {&front_, &back_}) {
            (void)net::set_recv_timeout(*s, wake);
        }
        port_ = net::local_addr(front_)->port;
        to_server_ = std::thread([this, seed] { carry(front_, true, seed); });
        to_trainer_ = std::thread([this, seed] { carry(back_, false, seed + 1); });
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;
    ~LossyRelay() {
        stop_ = true;
        to_server_.join();
        to_trainer_.join();
    }

    std::uint16_t port() const { return port_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t passed() const { return passed_; }

private:
    static constexpr net::Millis wake{20};

    // Forwards what arrives on `from` until stopped; each wait ends within `wake`.
    void carry(net::Socket& from, bool upstream, std::uint32_t seed) {
        std::minstd_rand random(seed);
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            auto got = net::udp_recv(from, buf);
            if (!got) {
                continue;
            }
            if (upstream) {
                std::lock_guard lock(mutex_);
                trainer_ = got->from;
            }
            if (random() % 100 < loss_) {
                ++dropped_;
                continue;
            }
            ++passed_;
            const std::span<const std::uint8_t> bytes(buf.data(), got->size);
            if (upstream) {
                (void)net::udp_send(back_, server_, bytes);
            } else if (const auto to = trainer()) {
                (void)net::udp_send(front_, *to, bytes);
            }
        }
    }

    std::optional<SockAddr> trainer() {
        std::lock_guard lock(mutex_);
        return trainer_;
    }

    const unsigned loss_;
    const SockAddr server_;
    net::Socket front_;
    net::Socket back_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::optional<SockAddr> trainer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> passed_{0};
    std::thread to_server_;
    std::thread to_trainer_;
};

}  // namespace halvard::test
