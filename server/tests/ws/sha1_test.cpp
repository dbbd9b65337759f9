// SHA-1 against the published vectors (FIPS 180 examples, RFC 3174 tests) and against the
// padding edges, where a message ends just before, at, or after a block boundary.
#include "ws/sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace halvard {
namespace {

std::string hex(const Sha1Digest& d) {
    std::string out;
    char two[3];
    for (auto b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

struct Vector {
    std::string message;
    const char* digest;
};

TEST(Sha1, PublishedVectorsAndPaddingEdges) {
    const Vector cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {[] {
             std::string s;
             for (int i = 0; i < 10; ++i) {
                 s += "0123456701234567012345670123456701234567012345670123456701234567";
             }
             return s;
         }(),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        // 55 bytes still take the length in the same block; 56 need a second one.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(sha1(c.message)), c.digest) << "length " << c.message.size();
    }
}

TEST(Sha1, PiecesGiveTheSameDigestAsTheWhole) {
    // Two blocks and a bit, cut at every place: the carry-over buffer must not lose or repeat
    // a byte.
    std::string message;
    for (int i = 0; i < 150; ++i) {
        message += static_cast<char>('A' + i % 26);
    }
    const std::string whole = hex(sha1(message));
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        Sha1 s;
        s.update(std::string_view(message).substr(0, cut));
        s.update(std::string_view(message).substr(cut));
        ASSERT_EQ(hex(s.finish()), whole) << "cut at " << cut;
    }
    // Many small pieces, crossing block boundaries at odd places.
    Sha1 s;
    for (std::size_t i = 0; i < message.size(); i += 7) {
        s.update(std::string_view(message).substr(i, 7));
    }
    EXPECT_EQ(hex(s.finish()), whole);
}

}  // namespace
}  // namespace halvard
