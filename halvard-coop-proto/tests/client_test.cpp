// The keyed hash behind session ids, and the ids themselves.
#include "halvard/proto/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <set>

namespace halvard {
namespace {

constexpr std::uint64_t k0 = 0x0706050403020100ULL;
constexpr std::uint64_t k1 = 0x0F0E0D0C0B0A0908ULL;

// Published reference outputs for key 00..0F and the message 00, 01, ..., len-1.
struct Vector {
    std::size_t len;
    std::uint64_t sip13;
    std::uint64_t sip24;
};
constexpr Vector vectors[] = {
    {0, 0xabac0158050fc4dcULL, 0x726fdb47dd0e0e31ULL},
    {1, 0xc9f49bf37d57ca93ULL, 0x74f839c593dc67fdULL},
    {2, 0x82cb9b024dc7d44dULL, 0x0d6c8009d9a94f5aULL},
    {3, 0x8bf80ab8e7ddf7fbULL, 0x85676696d7fb7e2dULL},
    {4, 0xcf75576088d38328ULL, 0xcf2794e0277187b7ULL},
    {5, 0xdef9d52f49533b67ULL, 0x18765564cd99a68dULL},
    {6, 0xc50d2b50c59f22a7ULL, 0xcbc9466e58fee3ceULL},
    {7, 0xd3927d989bb11140ULL, 0xab0200f58b01d137ULL},
    {8, 0x369095118d299a8eULL, 0x93f5f5799a932462ULL},
    {9, 0x25a48eb36c063de4ULL, 0x9e0082df0ba9e4b0ULL},
    {15, 0xd320d86d2a519956ULL, 0xa129ca6149be45e5ULL},
    {16, 0xcc4fdd1a7d908b66ULL, 0x3f2acc7f57c29bdbULL},
    {31, 0x2370dd1f8c21d1bcULL, 0x32d892fad841c342ULL},
    {32, 0x81157b6c16a7b60dULL, 0x7127512f72f27cceULL},
    {63, 0x9d199062b7bbb3a8ULL, 0x958a324ceb064572ULL},
};

TEST(Client, SipHashMatchesReferenceVectors) {
    std::array<std::uint8_t, 64> msg{};
    for (std::size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<std::uint8_t>(i);
    }
    for (const Vector& v : vectors) {
        const ByteView m(msg.data(), v.len);
        EXPECT_EQ(client::sip_hash13(k0, k1, m), v.sip13) << v.len;
        EXPECT_EQ(client::sip_hash(2, 4, k0, k1, m), v.sip24) << v.len;
    }
    // The all-zero key on the empty message, a second published 1-3 value.
    EXPECT_EQ(client::sip_hash13(0, 0, ByteView{}), 0xd1fba762150c532cULL);
}

TEST(Client, RandomValuesAreNonZeroAndSpread) {
    constexpr int draws = 4000;
    std::set<std::uint32_t> seen;
    std::array<int, 32> ones{};
    for (int i = 0; i < draws; ++i) {
        const std::uint32_t v = client::random_u32();
        ASSERT_NE(v, 0u);
        seen.insert(v);
        for (int bit = 0; bit < 32; ++bit) {
            ones[static_cast<std::size_t>(bit)] += (v >> bit) & 1;
        }
    }
    // 4000 draws of 32 bits: a repeat is possible but rare (p about 0.002), two is not.
    EXPECT_GE(seen.size(), static_cast<std::size_t>(draws - 1));
    // Every bit is set in roughly half the draws; bounds are more than 8 sigma wide.
    for (int bit = 0; bit < 32; ++bit) {
        EXPECT_GT(ones[static_cast<std::size_t>(bit)], 1700) << bit;
        EXPECT_LT(ones[static_cast<std::size_t>(bit)], 2300) << bit;
    }
}

}  // namespace
}  // namespace halvard
