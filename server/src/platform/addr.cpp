// IP and socket addresses as portable values: parsing, the text forms operators and logs see,
// and hashing for the address-keyed tables. No system calls here, so the same code runs on
// every platform and tests need no sockets.
#include "platform/net.hpp"

#include <charconv>
#include <cstring>

namespace halvard {

namespace {

// Reads a decimal number of at most `max_digits` digits covering all of `text`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Dotted decimal with exactly four parts. A leading zero is refused: some systems read
// "010" as octal, and an address that means two things is not worth accepting.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    while (true) {
        auto dot = text.find('.');
        auto piece = text.substr(0, dot);
        auto value = read_decimal(piece, 3);
        if (!value || *value > 255 || (piece.size() > 1 && piece[0] == '0')) {
            return std::nullopt;
        }
        if (part == 4) {
            return std::nullopt;
        }
        out[part++] = static_cast<std::uint8_t>(*value);
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (part != 4) {
        return std::nullopt;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The groups of one side of "::": hex groups of 1 to 4 digits separated by single colons;
// the last piece may be a dotted IPv4 address when `allow_v4_tail` is set.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
    if (text.empty()) {
        return true;
    }
    while (true) {
        auto colon = text.find(':');
        auto piece = text.substr(0, colon);
        if (colon == std::string_view::npos && allow_v4_tail &&
            piece.find('.') != std::string_view::npos) {
            auto v4 = parse_v4(piece);
            if (!v4) {
                return false;
            }
            out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        if (piece.empty() || piece.size() > 4) {
            return false;
        }
        std::uint16_t group = 0;
        for (char c : piece) {
            int digit = hex_digit(c);
            if (digit < 0) {
                return false;
            }
            group = static_cast<std::uint16_t>(group << 4 | digit);
        }
        out.push_back(group);
        if (colon == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(colon + 1);
        if (text.empty()) {
            return false;  // a trailing single colon
        }
    }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
    if (text.size() > 45) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> head, tail;
    auto gap = text.find("::");
    bool compressed = gap != std::string_view::npos;
    if (compressed) {
        auto after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) {
            return std::nullopt;
        }
        // ":::" and a colon right after the gap are malformed.
        if (!after.empty() && after.front() == ':') {
            return std::nullopt;
        }
        if (!parse_groups(text.substr(0, gap), false, head)) {
            return std::nullopt;
        }
        if (!parse_groups(after, true, tail)) {
            return std::nullopt;
        }
        if (head.size() + tail.size() > 7) {
            return std::nullopt;
        }
    } else {
        if (!parse_groups(text, true, head)) {
            return std::nullopt;
        }
        if (head.size() != 8) {
            return std::nullopt;
        }
    }
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        groups[i] = head[i];
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
        groups[8 - tail.size() + i] = tail[i];
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
}

void append_hex(std::string& text, std::uint16_t group) {
    char buf[8];
    auto written = std::to_chars(buf, buf + sizeof buf, group, 16);
    text.append(buf, written.ptr);
}

std::string v4_text(const std::uint8_t* octets) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) {
            text += '.';
        }
        text += std::to_string(octets[i]);
    }
    return text;
}

std::string v6_text(const std::array<std::uint8_t, 16>& octets) {
    // IPv4-mapped addresses keep their dotted tail (RFC 5952, section 5).
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(octets.data(), mapped_prefix, 12) == 0) {
        std::string text = "::ffff:";
        text += v4_text(octets.data() + 12);
        return text;
    }

    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
    }
    // The longest run of two or more zero groups is shortened to "::"; the first wins a tie.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int run_end = i;
        while (run_end < 8 && groups[static_cast<std::size_t>(run_end)] == 0) {
            ++run_end;
        }
        if (run_end - i > best_len) {
            best = i;
            best_len = run_end - i;
        }
        i = run_end;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            text += "::";
            i += best_len - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        append_hex(text, groups[static_cast<std::size_t>(i)]);
    }
    return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto value = read_decimal(text, 5);
    if (!value || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// FNV-1a over the bytes that make an address what it is.
struct Fnv {
    std::uint64_t state = 1469598103934665603ull;
    void add(std::uint8_t byte) {
        state ^= byte;
        state *= 1099511628211ull;
    }
};

void hash_ip(Fnv& hash, const IpAddr& address) {
    hash.add(address.v6 ? 6 : 4);
    std::size_t count = address.v6 ? 16 : 4;
    for (std::size_t i = 0; i < count; ++i) {
        hash.add(address.bytes[i]);
    }
}

}  // namespace

IpAddr IpAddr::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddr IpAddr::v6_of(const std::array<std::uint8_t, 16>& octets) {
    IpAddr address;
    address.v6 = true;
    address.bytes = octets;
    return address;
}

IpAddr IpAddr::v6_loopback() {
    std::array<std::uint8_t, 16> octets{};
    octets[15] = 1;
    return v6_of(octets);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        auto octets = parse_v6(text);
        if (!octets) {
            return std::nullopt;
        }
        return v6_of(*octets);
    }
    auto octets = parse_v4(text);
    if (!octets) {
        return std::nullopt;
    }
    return v4_of((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
}

bool IpAddr::is_unspecified() const {
    std::size_t count = v6 ? 16 : 4;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool IpAddr::is_loopback() const {
    if (!v6) {
        return bytes[0] == 127;
    }
    return *this == v6_loopback();
}

std::string IpAddr::to_string() const {
    return v6 ? v6_text(bytes) : v4_text(bytes.data());
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
    SockAddr out;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        auto inside = text.substr(1, close - 1);
        auto pct = inside.find('%');
        if (pct != std::string_view::npos) {
            auto zone = read_decimal(inside.substr(pct + 1), 10);
            if (!zone || *zone > 0xffffffffu) {
                return std::nullopt;
            }
            out.scope_id = static_cast<std::uint32_t>(*zone);
            inside = inside.substr(0, pct);
        }
        auto octets = parse_v6(inside);
        auto port = parse_port(text.substr(close + 2));
        if (!octets || !port) {
            return std::nullopt;
        }
        out.ip = IpAddr::v6_of(*octets);
        out.port = *port;
        return out;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto octets = parse_v4(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!octets || !port) {
        return std::nullopt;
    }
    out.ip = IpAddr::v4_of((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
    out.port = *port;
    return out;
}

std::string SockAddr::to_string() const {
    std::string text;
    if (ip.v6) {
        text += '[';
    }
    text += ip.to_string();
    if (ip.v6 && scope_id != 0) {
        text += '%';
        text += std::to_string(scope_id);
    }
    if (ip.v6) {
        text += ']';
    }
    text += ':';
    text += std::to_string(port);
    return text;
}

std::size_t IpAddrHash::operator()(const IpAddr& address) const noexcept {
    Fnv hash;
    hash_ip(hash, address);
    return static_cast<std::size_t>(hash.state);
}

std::size_t SockAddrHash::operator()(const SockAddr& address) const noexcept {
    Fnv hash;
    hash_ip(hash, address.ip);
    hash.add(static_cast<std::uint8_t>(address.port >> 8));
    hash.add(static_cast<std::uint8_t>(address.port & 0xff));
    for (int i = 0; i < 4; ++i) {
        hash.add(static_cast<std::uint8_t>(address.scope_id >> (8 * i)));
    }
    return static_cast<std::size_t>(hash.state);
}

}  // namespace halvard
