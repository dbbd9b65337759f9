// The main loop's wake on loopback: a datagram sent to a watched UDP socket, the poller's wait
// that it ends and the batch read that takes it, alone and beside idle bridge connections (its
// 64 handshakes, none sending anything, and 8 quiet peers, as many as one friend address may
// hold). What the idle ones add is what every wait pays for the sockets that have nothing to say.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/net.hpp"
#include "platform/poller.hpp"

using namespace halvard;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t bridge_connections = 64 + 8;

SockAddr loopback() {
    return SockAddr{IpAddr::v4_loopback(), 0, 0};
}

// A poller that watches one UDP socket and `idle` accepted TCP connections that never send.
class Watched {
public:
    explicit Watched(std::size_t idle) {
        auto poller = net::Poller::open();
        auto socket = net::udp_bind(loopback());
        auto sender = net::udp_bind(loopback());
        auto listener = net::tcp_listen(loopback());
        if (!poller || !socket || !sender || !listener) {
            return;
        }
        poller_.emplace(std::move(*poller));
        socket_ = std::move(*socket);
        sender_ = std::move(*sender);
        if (!poller_->add(socket_) || !connect_idle(*listener, idle)) {
            return;
        }
        if (auto address = net::local_addr(socket_)) {
            to_ = *address;
            ok_ = true;
        }
    }

    bool ok() const { return ok_; }

    // One datagram there and back through the wait; false when the wait did not bring it.
    bool wake() {
        if (!net::udp_send(sender_, to_, payload_)) {
            return false;
        }
        auto ready = poller_->wait(1s);
        if (!ready || ready->empty() || !net::udp_recv_batch(socket_, batch_)) {
            return false;
        }
        return batch_.size() == 1;
    }

private:
    bool connect_idle(const net::Socket& listener, std::size_t idle) {
        for (std::size_t i = 0; i < idle; ++i) {
            auto address = net::local_addr(listener);
            if (!address) {
                return false;
            }
            auto client = net::tcp_connect(*address, 2000ms);
            auto accepted = net::tcp_accept(listener, 2000ms);
            if (!client || !accepted || !*accepted || !poller_->add((*accepted)->conn)) {
                return false;
            }
            clients_.push_back(std::move(*client));
            accepted_.push_back(std::move((*accepted)->conn));
        }
        return true;
    }

    net::Init init_;
    std::optional<net::Poller> poller_;
    net::Socket socket_;
    net::Socket sender_;
    SockAddr to_;
    std::vector<net::Socket> clients_;
    std::vector<net::Socket> accepted_;
    net::DatagramBatch batch_{4, 1200};
    std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(60, 0x5A);
    bool ok_ = false;
};

void run_wakes(benchmark::State& state, std::size_t idle) {
    Watched watched(idle);
    if (!watched.ok()) {
        state.SkipWithError("the sockets could not be set up");
        return;
    }
    for (auto _ : state) {
        if (!watched.wake()) {
            state.SkipWithError("a datagram did not end the wait");
            return;
        }
    }
    state.counters["watched"] = static_cast<double>(idle + 1);
}

void BM_loop_wake(benchmark::State& state) {
    run_wakes(state, 0);
}

void BM_loop_wake_full_bridge(benchmark::State& state) {
    run_wakes(state, bridge_connections);
}

}  // namespace

BENCHMARK(BM_loop_wake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loop_wake_full_bridge)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
