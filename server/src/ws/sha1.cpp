// SHA-1 as FIPS 180-4 describes it: 64-byte blocks, big-endian words, 80 rounds.
#include "ws/sha1.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace halvard {

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::block(const std::uint8_t* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }

    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    if (used_ > 0) {
        std::size_t take = std::min(bytes.size(), buf_.size() - used_);
        std::memcpy(buf_.data() + used_, bytes.data(), take);
        used_ += take;
        i = take;
        if (used_ < buf_.size()) {
            return;
        }
        block(buf_.data());
        used_ = 0;
    }
    for (; i + 64 <= bytes.size(); i += 64) {
        block(bytes.data() + i);
    }
    if (i < bytes.size()) {
        std::memcpy(buf_.data(), bytes.data() + i, bytes.size() - i);
        used_ = bytes.size() - i;
    }
}

void Sha1::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha1Digest Sha1::finish() {
    const std::uint64_t bits = length_ * 8;
    // A one bit, zeros up to 56 bytes into the last block, then the length in bits.
    static constexpr std::uint8_t pad[64] = {0x80};
    const std::size_t pad_len = used_ < 56 ? 56 - used_ : 120 - used_;
    update(std::span(pad, pad_len));
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i) {
        len[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    update(std::span(len, 8));

    Sha1Digest out;
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(h_[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(h_[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(h_[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(h_[i]);
    }
    return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    Sha1 s;
    s.update(bytes);
    return s.finish();
}

Sha1Digest sha1(std::string_view text) {
    Sha1 s;
    s.update(text);
    return s.finish();
}

}  // namespace halvard
