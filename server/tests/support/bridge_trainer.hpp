// A trainer that comes in through the bridge, for tests of the whole program: what it says on
// joining, and the packets it reads out of the server's frames.
#pragma once

#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "welcome_answer.hpp"
#include "ws_test_client.hpp"

namespace halvard::test {

inline Bytes hello(const std::string& name, std::uint32_t token) {
    Hello h;
    h.token = token;
    h.name = name;
    return Packet{h}.encode();
}

// The frame with which a trainer through the bridge answers its Welcome (`welcome_answer`), so
// that the server serves its join.
inline Bytes welcome_answer_frame(const Welcome& welcome) {
    return client_frame(0x82, testing::welcome_answer(welcome.session));
}

// The State a trainer sends right after its Welcome: the server counts it in from then on.
inline bool says_state(WsTestClient& peer, const Welcome& welcome) {
    State s;
    s.session = welcome.session;
    s.seq = 1;
    s.state.pos = {10, 20, 30};
    return peer.send(client_frame(0x82, Packet{s}.encode()));
}

// The first packet of kind T among the next frames. Every frame from the server must be an
// unmasked binary frame carrying one datagram; snapshots keep coming to a joined trainer.
template <class T>
std::optional<T> next_packet(WsTestClient& c, int frames = 1000) {
    for (int i = 0; i < frames; ++i) {
        auto f = c.read_frame();
        if (!f) {
            return std::nullopt;
        }
        EXPECT_EQ(f->first, 0x82);
        EXPECT_FALSE(f->masked);
        auto decoded = Packet::decode(f->payload);
        if (!decoded) {
            continue;
        }
        if (const T* p = decoded.packet().template get<T>()) {
            return *p;
        }
    }
    return std::nullopt;
}

}  // namespace halvard::test
