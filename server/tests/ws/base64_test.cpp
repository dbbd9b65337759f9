// Base64 against the RFC 4648 vectors, and the two characters that differ between the
// standard and the URL-safe alphabets.
#include "ws/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvard {
namespace {

TEST(Base64, Rfc4648VectorsAndStandardAlphabet) {
    const struct {
        std::vector<std::uint8_t> in;
        const char* out;
    } cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xFB, 0xFF}, "+/8="},
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0x00, 0x00, 0x00}, "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.out) << c.out;
    }
}

}  // namespace
}  // namespace halvard
