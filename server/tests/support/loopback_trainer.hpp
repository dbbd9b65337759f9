// A trainer on a loopback UDP socket, for tests that talk to a running server over the real
// network stack: it sends datagrams and waits, for a bounded time, for the packet it expects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/snapshot.hpp>

#include "platform/net.hpp"
#include "welcome_answer.hpp"

namespace halvard::testing {

class LoopbackTrainer {
public:
    // A socket on the loopback address of `server`'s family.
    explicit LoopbackTrainer(const SockAddr& server)
        : LoopbackTrainer(server, server.ip.v6 ? IpAddr::v6_loopback() : IpAddr::v4_loopback()) {}
    // A socket on `local`, another address of this PC (such as 127.0.0.5).
    LoopbackTrainer(const SockAddr& server, const IpAddr& local_ip) : server_(server) {
        SockAddr local{local_ip, 0, 0};
        auto s = net::udp_bind(local);
        if (!s) {
            return;
        }
        socket_ = std::move(*s);
        (void)net::set_recv_timeout(socket_, std::chrono::milliseconds(50));
        if (auto a = net::local_addr(socket_)) {
            address_ = *a;
        }
    }

    bool ok() const { return socket_.valid(); }
    // Where the server sees this trainer.
    const SockAddr& address() const { return address_; }

    bool send(const std::vector<std::uint8_t>& bytes) {
        return net::udp_send(socket_, server_, bytes).ok();
    }
    bool send(const Packet& p) { return send(p.encode()); }

    // The next datagram from the server within `total`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds total) {
        const auto until = std::chrono::steady_clock::now() + total;
        std::vector<std::uint8_t> buf(2048);
        // Each receive waits at most 50 ms, so the count bounds the loop as well as the clock.
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
            auto got = net::udp_recv(socket_, buf);
            if (!got) {
                continue;
            }
            if (!(got->from == server_)) {
                continue;
            }
            buf.resize(got->size);
            return buf;
        }
        return std::nullopt;
    }

    // The next packet from the server before `until`, passing over datagrams that do not
    // decode; none once the time is up.
    std::optional<Packet> next_packet(std::chrono::steady_clock::time_point until) {
        for (int i = 0; i < 1000; ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            auto bytes = receive(left);
            if (!bytes) {
                break;
            }
            auto decoded = Packet::decode(*bytes);
            if (decoded) {
                return std::move(decoded).packet();
            }
        }
        return std::nullopt;
    }

    // The first packet of kind T within `total`, skipping others (snapshots arrive all the
    // time once joined).
    template <class T>
    std::optional<T> wait_for(std::chrono::milliseconds total) {
        const auto until = std::chrono::steady_clock::now() + total;
        for (int i = 0; i < 1000; ++i) {
            auto packet = next_packet(until);
            if (!packet) {
                break;
            }
            if (const T* p = packet->get<T>()) {
                return *p;
            }
        }
        return std::nullopt;
    }

    // Says Hello and waits for the Welcome.
    std::optional<Welcome> say_hello(const std::string& name, std::uint32_t token,
                                     std::chrono::milliseconds total = std::chrono::seconds(5)) {
        Hello h;
        h.token = token;
        h.name = name;
        if (!send(Packet{h})) {
            return std::nullopt;
        }
        return wait_for<Welcome>(total);
    }

    // Says Hello, waits for the Welcome and answers it (`welcome_answer`), so that the server
    // serves the join; returns once the first snapshot shows that it does.
    std::optional<Welcome> join(const std::string& name, std::uint32_t token,
                                std::chrono::milliseconds total = std::chrono::seconds(5)) {
        auto welcome = say_hello(name, token, total);
        if (!welcome || !send(welcome_answer(welcome->session)) || !wait_for<Snapshot>(total)) {
            return std::nullopt;
        }
        return welcome;
    }

private:
    SockAddr server_;
    SockAddr address_;
    net::Socket socket_;
};

}  // namespace halvard::testing
