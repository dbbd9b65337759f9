// Session-id randomness: a keyed SipHash over clock readings, keyed once per thread from the
// operating system's random source.
#include "halvard/proto/client.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <functional>
#include <thread>

#include "os_random.hpp"

namespace halvard::client {

namespace {

struct Sip {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) {
            round();
        }
        v0 ^= m;
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= std::uint64_t{p[i]} << (8 * i);
    }
    return v;
}

struct Keys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

Keys draw_keys() {
    std::array<std::uint8_t, 16> raw{};
    if (detail::os_random(raw)) {
        return Keys{load_le(raw.data(), 8), load_le(raw.data() + 8, 8)};
    }
    // No OS source: fall back to values that at least differ between hosts, processes and
    // threads. Session ids then stay unique, only easier to guess.
    const auto mono =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto wall =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto thread =
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const auto here = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&raw));
    return Keys{mono ^ std::rotl(here, 17), wall ^ std::rotl(thread, 29)};
}

Keys& thread_keys() {
    thread_local Keys keys = draw_keys();
    return keys;
}

void put_u128(std::array<std::uint8_t, 32>& buf, std::size_t at, std::uint64_t v) {
    // The upper 64 bits of these 128-bit values are always zero here.
    for (std::size_t i = 0; i < 16; ++i) {
        buf[at + i] = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
    }
}

}  // namespace

std::uint64_t sip_hash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data) {
    Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.compress(load_le(data.data() + i, 8), c);
    }
    const std::uint64_t last = load_le(data.data() + whole, data.size() - whole) |
                               (std::uint64_t{data.size() & 0xFF} << 56);
    s.compress(last, c);
    s.v2 ^= 0xFF;
    for (int i = 0; i < d; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t random_u32() {
    Keys& keys = thread_keys();
    const std::uint64_t k0 = keys.k0++;
    const std::uint64_t k1 = keys.k1;

    std::array<std::uint8_t, 32> input{};
    std::size_t used = 0;
    const auto a = std::chrono::steady_clock::now();
    const auto b = std::chrono::steady_clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    put_u128(input, used, gap > 0 ? static_cast<std::uint64_t>(gap) : 0);
    used += 16;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    if (wall >= 0) {
        put_u128(input, used, static_cast<std::uint64_t>(wall));
        used += 16;
    }

    const std::uint64_t h = sip_hash13(k0, k1, ByteView(input.data(), used));
    const auto folded = static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFULL));
    return folded == 0 ? 1 : folded;
}

}  // namespace halvard::client
