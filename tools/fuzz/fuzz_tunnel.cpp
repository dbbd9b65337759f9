// What cloudflared prints, line by line: extract_quick_tunnel_url and the watcher that decides
// what to announce. Whatever the output, an address taken from it is "https://" and one label
// of letters, digits and hyphens under trycloudflare.com, copied from the line; the watcher
// announces at most once, and only an address it saw or, for a named tunnel, the configured
// one; the error it keeps is a prefix of a line, at most 160 characters.
#include <string>

#include "fuzz_common.hpp"
#include "tunnel/tunnel.hpp"

namespace halvard {
namespace {

void check_url(std::string_view line, const std::string& url) {
    constexpr std::string_view scheme = "https://";
    constexpr std::string_view domain = ".trycloudflare.com";
    FUZZ_CHECK(url.size() > scheme.size() + domain.size());
    FUZZ_CHECK(url.compare(0, scheme.size(), scheme) == 0);
    FUZZ_CHECK(url.compare(url.size() - domain.size(), domain.size(), domain) == 0);
    const std::string label = url.substr(scheme.size(), url.size() - scheme.size() - domain.size());
    FUZZ_CHECK(!label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-');
    for (const char c : label) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        FUZZ_CHECK(ok);
    }
    FUZZ_CHECK(line.find(url) != std::string_view::npos);
}

std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

void one(std::uint8_t mode, std::string_view text) {
    const bool named = (mode & 1) != 0;
    const std::string configured = (mode & 2) ? "https://coop.example.net" : "";
    tunnel::OutputWatch watch(named, configured);
    std::optional<std::string> announced;
    std::string seen;  // every line so far, for the quick address's origin
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        seen.append(line);
        seen.push_back('\n');
        if (const auto url = extract_quick_tunnel_url(line)) {
            check_url(line, *url);
        }
        const auto said = watch.on_line(line);
        if (said) {
            FUZZ_CHECK(!announced);
            announced = said;
            FUZZ_CHECK(line.find("Registered tunnel connection") != std::string_view::npos);
            if (named) {
                FUZZ_CHECK(*said == (configured.empty() ? std::string(tunnel::named_tunnel_text)
                                                        : configured));
            } else {
                FUZZ_CHECK(seen.find(*said) != std::string::npos);
            }
        }
        FUZZ_CHECK(watch.announced() == announced.has_value());
        if (const auto& error = watch.last_error()) {
            FUZZ_CHECK(utf8_chars(*error) <= tunnel::error_chars);
        }
    }
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using halvard::fuzz::seed_of;
    using namespace std::string_view_literals;
    return {
        seed_of(
            "\x00"
            "2024-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...\n"
            "2024-01-01T00:00:01Z INF |  https://tall-dogs-sing.trycloudflare.com  |\n"
            "2024-01-01T00:00:02Z INF Registered tunnel connection connIndex=0 location=ams\n"sv),
        seed_of("\x01"
                "2024-01-01T00:00:00Z ERR failed to connect error=\"dial tcp: lookup\"\n"
                "2024-01-01T00:00:02Z INF Registered tunnel connection connIndex=0\n"sv),
        seed_of("\x00"
                "https://-bad-.trycloudflare.com https://a.trycloudflare.com.evil/ "
                "https://b.trycloudflare.com\"\nRegistered tunnel connection\n"sv),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    halvard::one(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
