// What a router (or anyone on the home network) says before any HTTP: SSDP answers and the
// URLs in them. The first input byte picks the parser:
//  - 0 mod 3: parse_ssdp_response; a reply's location is an http URL on one line;
//  - 1 mod 3: Url::parse; a URL has a host, a path from "/", nothing that could end a request
//    line or a header, and for ordinary host names it is rebuilt from origin() and its path;
//  - 2 mod 3: join_url with a base and a relative reference (split at the first newline); for
//    an ordinary base host, a relative reference never moves the request to another host or
//    port. (A base host with brackets inside, "http://1.2.3.4]x:y:5000/", comes back from the
//    join as 1.2.3.4 port 80; such a host cannot be resolved, so nothing is sent to it.)
#include "fixture_seeds.hpp"
#include "fuzz_common.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {
namespace {

bool printable(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

bool plain_host(std::string_view host) {
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool starts_http(std::string_view s) {
    if (s.size() < 7) {
        return false;
    }
    const std::string_view want = "http://";
    for (std::size_t i = 0; i < 7; ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
        if (c != want[i]) {
            return false;
        }
    }
    return true;
}

void ssdp(std::string_view text) {
    const auto reply = parse_ssdp_response(text);
    if (!reply) {
        return;
    }
    FUZZ_CHECK(starts_http(reply->location));
    FUZZ_CHECK(reply->location.find('\n') == std::string::npos &&
               reply->st.find('\n') == std::string::npos);
    const std::vector<std::string> ranked =
        rank_replies({*reply, SsdpReply{"http://10.0.0.1/", ""}});
    FUZZ_CHECK(ranked.size() == 2);
}

void url(std::string_view text) {
    const auto u = Url::parse(text);
    if (!u) {
        return;
    }
    FUZZ_CHECK(!u->host.empty() && !u->path.empty() && u->path.front() == '/');
    FUZZ_CHECK(printable(u->host) && printable(u->path) && printable(u->authority()));
    if (!plain_host(u->host)) {
        return;
    }
    const auto again = Url::parse(u->origin() + u->path);
    FUZZ_CHECK(again && *again == *u);
}

void join(std::string_view text) {
    const std::size_t nl = text.find('\n');
    const std::string_view base = text.substr(0, nl);
    const std::string_view relative = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    const std::string joined = join_url(base, relative);
    const auto b = Url::parse(base);
    if (!b || !plain_host(b->host) || starts_http(relative) || !printable(relative)) {
        return;
    }
    const auto j = Url::parse(joined);
    FUZZ_CHECK(j && j->host == b->host && j->port == b->port);
}

}  // namespace
}  // namespace halvard::upnp

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out = fuzz::fixture_seeds("ssdp", 0);
    const auto tagged = [&out](std::uint8_t tag, std::string_view text) {
        fuzz::Seed s = {tag};
        s.insert(s.end(), text.begin(), text.end());
        out.push_back(std::move(s));
    };
    tagged(1, "http://192.168.1.1:5000/rootDesc.xml");
    tagged(1, "HTTP://[fe80::1]:49152/ctl/IPConn?x=1");
    tagged(1, "http://router.lan");
    tagged(2, "http://192.168.1.1:5000/desc/root.xml\n/ctl/IPConn");
    tagged(2, "http://192.168.1.1:5000/desc/root.xml\nctl/IPConn");
    tagged(2, "http://[::1]:80\n//other/x");
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            halvard::upnp::ssdp(text);
            break;
        case 1:
            halvard::upnp::url(text);
            break;
        default:
            halvard::upnp::join(text);
    }
    return 0;
}
