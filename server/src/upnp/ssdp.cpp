// Finding gateways on the home network: SSDP searches to the multicast group and the unicast
// answers that routers send back to the searching socket.
#include <algorithm>
#include <array>
#include <variant>

#include <halvard/proto/utf8.hpp>

#include "platform/local_addresses.hpp"
#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {

namespace {

void send_searches(const net::Socket& s, const SockAddr& to) {
    for (auto target : search_targets) {
        const std::string m = ssdp_search(target);
        (void)net::udp_send(s, to, {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
    }
}

// An answer is taken only from the device its LOCATION names. Answers arrive on a plain UDP
// port that anyone can send to; without this, any sender could point the mapper's HTTP
// requests at a host of its choosing.
bool from_its_location(const SsdpReply& reply, const IpAddr& sender) {
    auto url = Url::parse(reply.location);
    if (!url) {
        return false;
    }
    auto host = IpAddr::parse(url->host);
    return host && *host == sender;
}

}  // namespace

SockAddr ssdp_group() {
    return {IpAddr::v4_of(239, 255, 255, 250), ssdp_port};
}

std::string ssdp_search(std::string_view target) {
    std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
    m += "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
    m += target;
    m += "\r\n\r\n";
    return m;
}

std::optional<SsdpReply> parse_ssdp_response(std::string_view s) {
    const text::HeadParse parsed = text::parse_http_head(s, text::HeadSource::Datagram);
    const auto* head = std::get_if<text::HttpHead>(&parsed);
    if (!head) {
        return std::nullopt;
    }
    const auto status = text::words(head->start_line);
    if (status.size() < 2 || !text::istarts_with(status[0], "HTTP/") || status[1] != "200") {
        return std::nullopt;
    }
    // A header sent twice counts with its last value.
    const auto locations = head->values("location");
    if (locations.empty() || !text::istarts_with(locations.back(), "http://")) {
        return std::nullopt;
    }
    const auto targets = head->values("st");
    return SsdpReply{std::string(locations.back()),
                     targets.empty() ? std::string() : std::string(targets.back())};
}

std::vector<std::string> rank_replies(const std::vector<SsdpReply>& replies) {
    std::vector<SsdpReply> ordered = replies;
    std::stable_partition(ordered.begin(), ordered.end(), [](const SsdpReply& r) {
        return text::contains(r.st, "InternetGatewayDevice");
    });
    std::vector<std::string> out;
    out.reserve(ordered.size());
    for (auto& r : ordered) {
        out.push_back(std::move(r.location));
    }
    return out;
}

std::vector<std::string> discover_at(const SockAddr& to, const std::optional<IpAddr>& local,
                                     Millis timeout, const StopTest& stopped) {
    net::Init init;
    std::optional<net::Socket> sock;
    if (local) {
        if (auto s = net::udp_bind({*local, 0})) {
            sock = std::move(*s);
        }
    }
    if (!sock) {
        auto s = net::udp_bind({IpAddr::v4_any(), 0});
        if (!s) {
            return {};
        }
        sock = std::move(*s);
    }
    (void)net::set_multicast_ttl(*sock, ssdp_ttl);
    (void)net::set_recv_timeout(*sock, ssdp_recv_timeout);
    send_searches(*sock, to);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto deadline = start + timeout;
    bool repeated = false;
    std::vector<SsdpReply> replies;
    std::array<std::uint8_t, ssdp_max_answer> buf{};
    while (true) {
        const auto now = clock::now();
        if (now >= deadline || (stopped && stopped())) {
            break;
        }
        if (replies.empty() && !repeated && now - start >= timeout / 2) {
            send_searches(*sock, to);
            repeated = true;
        }
        auto got = net::udp_recv(*sock, buf);
        if (!got) {
            continue;
        }
        const std::string answer =
            utf8::lossy(std::span<const std::uint8_t>(buf.data(), got->size));
        auto reply = parse_ssdp_response(answer);
        if (!reply || !from_its_location(*reply, got->from.ip)) {
            continue;
        }
        const bool seen = std::any_of(replies.begin(), replies.end(), [&](const SsdpReply& r) {
            return r.location == reply->location;
        });
        if (seen) {
            continue;
        }
        if (replies.empty()) {
            deadline = std::min(deadline, clock::now() + ssdp_linger);
        }
        replies.push_back(std::move(*reply));
    }
    return rank_replies(replies);
}

std::vector<std::string> discover(Millis timeout, const StopTest& stopped) {
    net::Init init;
    return discover_at(ssdp_group(), local_addresses().first, timeout, stopped);
}

}  // namespace halvard::upnp
