// Every decoder is total: truncations and seeded random mutations of valid datagrams of every
// kind give a value or a classified error, never a read past the end. The inputs are exactly
// sized heap copies so that the sanitizer build sees any over-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "halvard/proto/ext.hpp"
#include "halvard/proto/packet.hpp"
#include "halvard/proto/snapshot.hpp"
#include "halvard/proto/state.hpp"
#include "halvard/proto/traffic.hpp"
#include "halvard/proto/v1.hpp"
#include "packet_samples.hpp"

namespace halvard {
namespace {

bool is_traffic(std::uint8_t kind) {
    return kind >= 9 && kind <= 14;
}

// What Packet::decode must say about a datagram, judged from its first bytes alone.
void check_classification(const Bytes& d, const DecodeResult& r) {
    const bool ours = d.size() >= 6 && d[0] == 'M' && d[1] == 'Y' && d[2] == 'C' && d[3] == 'P';
    if (!ours) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, DecodeError::Kind::NotOurs);
        return;
    }
    if (d[4] != protocol_version) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (DecodeError{DecodeError::Kind::Version, d[4]}));
        return;
    }
    if (d.size() > max_datagram || d[5] < 1 || d[5] > 16) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, DecodeError::Kind::Malformed);
        return;
    }
    if (r.ok()) {
        EXPECT_EQ(r.packet().kind(), d[5]);
    } else {
        EXPECT_EQ(r.error().kind, DecodeError::Kind::Malformed);
    }
}

// A decoded packet is re-encodable, and after one pass through the writers (which cut names and
// blocks) encoding is stable. Traffic records are re-quantised on every pass, so for them only
// the decoding of the re-encoded datagram is required.
void check_reencoding(const Packet& p) {
    const Bytes once = p.encode();
    const DecodeResult again = Packet::decode(once);
    ASSERT_TRUE(again.ok()) << "kind " << int(p.kind());
    EXPECT_EQ(again.packet().kind(), p.kind());
    if (!is_traffic(p.kind())) {
        EXPECT_EQ(again.packet().encode(), once) << "kind " << int(p.kind());
    }
}

// The records and sub-decoders, fed directly from every offset of the datagram.
void feed_record_readers(const Bytes& d) {
    for (std::size_t at = 0; at <= d.size(); at += std::max<std::size_t>(1, d.size() / 24)) {
        const Bytes tail(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
        const auto run = [&](auto read) {
            R r(tail);
            read(r);
            EXPECT_LE(r.pos(), tail.size());
        };
        run([](R& r) { (void)PlayerState::read(r); });
        run([](R& r) {
            const auto v = VehicleState::read(r);
            if (v) {
                EXPECT_TRUE(v->is_valid());
            }
        });
        run([](R& r) { (void)r.name(); });
        run([](R& r) { (void)r.ext16(); });
        run([](R& r) { (void)TrafficLook::read(r); });
        run([](R& r) { (void)TrafficCar::read(r); });
        run([](R& r) { (void)TrafficPed::read(r); });
        run([](R& r) { (void)TrafficHit::read(r); });
        run([](R& r) { (void)TrafficServerStats::read(r); });
        run([](R& r) { (void)traffic::read_lists(r); });
        run([](R& r) { (void)TrafficReport::read_body(r); });
        run([](R& r) { (void)TrafficMsg::read_body(r); });
        run([](R& r) { (void)TrafficRole::read_body(r); });
        run([](R& r) { (void)TrafficHits::read_body(r); });
        run([](R& r) { (void)Snapshot::read_body(r); });
        (void)traffic::read_caps(tail);
        (void)traffic::read_take_over(tail);

        // The block operations only ever keep whole records.
        const ByteView fitted = ext::fit(tail, max_ext);
        EXPECT_LE(fitted.size(), max_ext);
        std::size_t walked = 0;
        for (const ext::Record rec : ext::records(fitted)) {
            walked += rec.wire_size();
        }
        EXPECT_EQ(walked, fitted.size());
        // Built by merging only, a block holds one record per type, sorted by type.
        Bytes stored;
        ext::merge(stored, ext::without(tail, ext::traffic_caps));
        ext::merge(stored, fitted);
        int last_type = -1;
        for (const ext::Record rec : ext::records(stored)) {
            EXPECT_GT(int(rec.type), last_type);
            last_type = rec.type;
        }
    }
}

void feed(const Bytes& datagram) {
    const Bytes d(datagram.begin(), datagram.end());  // exact capacity
    const DecodeResult r = Packet::decode(d);
    check_classification(d, r);
    if (r.ok()) {
        check_reencoding(r.packet());
    }
    const auto snap = Snapshot::decode(d);
    if (snap) {
        EXPECT_EQ(d[5], Snapshot::kind);
        EXPECT_TRUE(r.ok());
    }
    const auto old = v1::CoopPacket::decode(d);
    if (old) {
        EXPECT_GE(d.size(), v1::header_size);
        const Bytes back = old->encode();
        EXPECT_LE(back.size(), max_datagram);
        const auto again = v1::CoopPacket::decode(back);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->kind, old->kind);
        EXPECT_EQ(again->payload, old->payload);
    }
}

std::vector<Bytes> valid_datagrams() {
    std::vector<Bytes> out;
    for (const samples::Named& s : samples::packets()) {
        out.push_back(s.packet.encode());
    }
    // A snapshot split into several parts, and a long traffic set.
    Snapshot big = samples::snapshot();
    for (int i = 0; i < 30; ++i) {
        big.players.push_back(big.players.front());
        big.vehicles.push_back(big.vehicles.front());
    }
    for (Bytes& part : big.encode_split()) {
        out.push_back(std::move(part));
    }
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 40; ++i) {
        cars.push_back(samples::car(i, i % 3 == 0));
    }
    for (Bytes& part :
         TrafficMsg::encode_set(1, 2, 3, cars, std::vector<TrafficPed>{samples::ped(1)})) {
        out.push_back(std::move(part));
    }
    out.push_back(v1::server_bye("Old Server", 5).encode());
    v1::CoopPacket join = v1::server_bye("Client", 0);
    join.kind = 1;
    join.flags = 0;
    join.id = 77;
    join.payload.assign(300, 0xAB);
    out.push_back(join.encode());
    return out;
}

TEST(Decoders, ValidDatagramsDecode) {
    for (const Bytes& d : valid_datagrams()) {
        const bool legacy = d.size() > 4 && d[4] == legacy_version;
        if (legacy) {
            EXPECT_TRUE(v1::CoopPacket::decode(d));
        } else {
            EXPECT_TRUE(Packet::decode(d).ok()) << "kind " << int(d[5]);
        }
    }
}

TEST(Decoders, EveryTruncation) {
    std::size_t fed = 0;
    for (const Bytes& d : valid_datagrams()) {
        for (std::size_t n = 0; n < d.size(); ++n) {
            feed(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n)));
            ++fed;
        }
        feed_record_readers(d);
    }
    EXPECT_GT(fed, 1000u);
}

TEST(Decoders, SeededMutations) {
    // A fixed engine and only its raw output, so every platform feeds the same inputs.
    std::mt19937 rng(0x4D594350u);
    const auto below = [&](std::size_t n) { return n == 0 ? 0 : rng() % n; };
    const std::uint8_t edges[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF, 0x10, 0x11};
    const std::vector<Bytes> base = valid_datagrams();
    constexpr int per_datagram = 120;
    std::size_t decoded_ok = 0;
    for (const Bytes& original : base) {
        for (int m = 0; m < per_datagram; ++m) {
            Bytes d = original;
            const int edits = 1 + static_cast<int>(below(4));
            for (int e = 0; e < edits; ++e) {
                // Keep the header most of the time so the kind bodies are reached.
                const std::size_t lo = below(8) == 0 ? 0 : std::min<std::size_t>(6, d.size());
                const std::size_t at = lo + below(d.size() - lo + 1);
                switch (below(6)) {
                    case 0:
                        if (at < d.size()) {
                            d[at] ^= static_cast<std::uint8_t>(1u << below(8));
                        }
                        break;
                    case 1:
                        if (at < d.size()) {
                            d[at] = edges[below(sizeof edges)];
                        }
                        break;
                    case 2:
                        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint8_t>(rng()));
                        break;
                    case 3:
                        if (at < d.size()) {
                            d.erase(d.begin() + static_cast<std::ptrdiff_t>(at));
                        }
                        break;
                    case 4:
                        d.resize(at);
                        break;
                    default:
                        // Grow past the datagram limit now and then.
                        d.resize(d.size() + below(below(4) == 0 ? 1300 : 40),
                                 static_cast<std::uint8_t>(rng()));
                        break;
                }
            }
            feed(d);
            if (Packet::decode(d).ok()) {
                ++decoded_ok;
            }
            if (m % 10 == 0) {
                feed_record_readers(d);
            }
        }
    }
    // The mutations reach the kind bodies: a fair share still decodes.
    EXPECT_GT(decoded_ok, base.size() * per_datagram / 20);
}

}  // namespace
}  // namespace halvard
