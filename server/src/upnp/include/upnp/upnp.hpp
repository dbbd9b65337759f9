// The UPnP port mapper: finding the home router with SSDP, the small HTTP/1.1 client, URL
// parser and XML text reader it needs, the SOAP calls of the WANIPConnection and
// WANPPPConnection services, and the thread that keeps the game port forwarded while the
// server runs. The parsers are total over any input: they never read past the end, and every
// loop in them is bounded by the input's length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net.hpp"
#include "sync/channel.hpp"
#include "upnp/status.hpp"

namespace halvard::upnp {

using Millis = std::chrono::milliseconds;

// ---- fixed values ----

inline constexpr std::string_view user_agent = "halvard-server UPnP/1.1";
inline constexpr std::uint16_t ssdp_port = 1900;
inline constexpr int ssdp_ttl = 2;
inline constexpr Millis ssdp_recv_timeout{100};
inline constexpr std::size_t ssdp_max_answer = 2048;
inline constexpr Millis ssdp_linger{300};
inline constexpr std::string_view search_targets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::size_t http_read_chunk = 4096;
inline constexpr std::size_t http_answer_cap = 1048576;
inline constexpr Millis description_timeout{2000};
inline constexpr Millis soap_timeout{2000};

// 239.255.255.250 port 1900.
SockAddr ssdp_group();

// ---- SSDP ----

struct SsdpReply {
    std::string location;  // URL of the device description
    std::string st;        // search target; empty when absent
    friend bool operator==(const SsdpReply&, const SsdpReply&) = default;
};

std::optional<SsdpReply> parse_ssdp_response(std::string_view text);
// The M-SEARCH datagram for one search target.
std::string ssdp_search(std::string_view target);
// Description URLs, those answering for an InternetGatewayDevice first, otherwise in order.
std::vector<std::string> rank_replies(const std::vector<SsdpReply>& replies);

using StopTest = std::function<bool()>;

// Searches the home network for gateways for at most `timeout`; returns the description URLs
// that answered, best first. The stop test is polled at least every 100 ms.
std::vector<std::string> discover(Millis timeout, const StopTest& stopped);
// The same search sent to `to` from a socket bound to `local` (port 0); what `discover` runs
// with the multicast group and this PC's internet-facing address.
std::vector<std::string> discover_at(const SockAddr& to, const std::optional<IpAddr>& local,
                                     Millis timeout, const StopTest& stopped);

// ---- URLs ----

// A plain-HTTP URL.
struct Url {
    std::string host;  // without brackets for IPv6
    std::string path;  // path and query, always beginning with "/"
    std::uint16_t port = 80;

    static std::optional<Url> parse(std::string_view text);
    // "http://host:port", "http://[v6]:port"; the port is always written.
    std::string origin() const;
    // "host:port" as the Host header carries it.
    std::string authority() const;
    // The first address the system's name resolution gives; "no address for {host}" when none.
    net::Result<SockAddr> socket_addr() const;

    friend bool operator==(const Url&, const Url&) = default;
};

std::string join_url(std::string_view base, std::string_view relative);

// ---- HTTP ----

struct HttpAnswer {
    std::string body;  // decoded as UTF-8 with replacement
    std::uint16_t status = 0;
    friend bool operator==(const HttpAnswer&, const HttpAnswer&) = default;
};

// Sends `request` as it is to the URL's host and port and reads the answer, within `timeout`
// and at most about 1 MiB.
net::Result<HttpAnswer> http_exchange(const Url& url, std::string_view request, Millis timeout);
// The status and the body of a whole answer. The head must be valid UTF-8 and end within
// text::max_http_head bytes; the body is chunked when a Transfer-Encoding says so, else as long
// as the last valid Content-Length, else the rest of the bytes.
std::optional<HttpAnswer> parse_http_response(std::string_view bytes);
// Decodes the chunked transfer coding.
std::optional<std::string> dechunk(std::string_view bytes);

// ---- XML ----

// The text of the first element whose local name is `name`, trimmed and unescaped.
std::optional<std::string> xml_text(std::string_view xml, std::string_view name);
// Replaces the five named entities; numeric references stay as they are.
std::string xml_unescape(std::string_view text);
// The reverse, for element content we write.
std::string xml_escape(std::string_view text);

// ---- SOAP ----

// The failure of one SOAP call.
struct SoapError {
    struct Other {
        std::string text;
        friend bool operator==(const Other&, const Other&) = default;
    };
    struct Fault {
        std::string description;
        std::optional<std::uint16_t> code;
        friend bool operator==(const Fault&, const Fault&) = default;
    };
    std::variant<Other, Fault> kind;

    static SoapError other(std::string text) { return {Other{std::move(text)}}; }
    static SoapError fault(std::string description, std::optional<std::uint16_t> code) {
        return {Fault{std::move(description), code}};
    }
    std::optional<std::uint16_t> code() const;
    // The display form, placed inside an operator sentence.
    std::string text() const;

    friend bool operator==(const SoapError&, const SoapError&) = default;
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const SoapArgs& args);
std::string soap_request(const Url& url, std::string_view service_type, std::string_view action,
                         const SoapArgs& args);
// The answer body on success, otherwise the router's fault.
Outcome<std::string, SoapError> parse_soap_response(const HttpAnswer& answer);
SoapArgs add_port_mapping_args(std::uint16_t port, const IpAddr& local, std::uint32_t lease);
SoapArgs delete_port_mapping_args(std::uint16_t port);

// The text of NewExternalIPAddress in a GetExternalIPAddress answer, judged.
Outcome<IpAddr, SoapError> parse_external_ip(std::string_view body);

// False for addresses that the internet can't send to: private, carrier-grade NAT, loopback,
// link-local, "this network", multicast and above.
bool internet_reachable(const IpAddr& addr);

// ---- gateways ----

// A usable port-forwarding service of a router.
struct Gateway {
    std::string control_url;   // absolute URL that SOAP requests are posted to
    std::string service_type;  // exactly as the description gives it

    // Fetches and reads the device description; the error is an operator text.
    static Outcome<Gateway, std::string> from_location(std::string_view location);

    Outcome<std::string, SoapError> call(std::string_view action, const SoapArgs& args) const;
    // The lease the router accepted: `lease`, or 0 when it only takes permanent forwardings.
    Outcome<std::uint32_t, SoapError> add_port_mapping(std::uint16_t port, const IpAddr& local,
                                                       std::uint32_t lease) const;
    std::optional<SoapError> delete_port_mapping(std::uint16_t port) const;
    Outcome<IpAddr, SoapError> external_ip() const;
    // This PC's IPv4 address on the router's network.
    std::optional<IpAddr> local_ip() const;

    friend bool operator==(const Gateway&, const Gateway&) = default;
};

std::optional<Gateway> parse_device_description(std::string_view location, std::string_view xml);

// ---- the port mapper ----

struct StopSignal {};

// The mapper's end of the stop channel. Once a stop is seen it stays seen, since looking
// takes the message off the channel.
class StopReceiver {
public:
    explicit StopReceiver(Receiver<StopSignal> rx) : rx_(std::move(rx)) {}
    // True when a stop message is waiting or the sending end is gone.
    bool stopped();
    // Waits up to `wait` (without limit when none) for a stop; true when one came.
    bool wait(std::optional<Millis> wait);

private:
    Receiver<StopSignal> rx_;
    bool seen_ = false;
};

struct MapperSettings {
    Millis discovery_time{2000};
    std::uint32_t lease = 3600;  // seconds
};

using Report = std::function<void(std::string)>;

// Seconds between renewals for an accepted lease; none for a permanent forwarding.
std::optional<std::uint32_t> renewal_interval(std::uint32_t lease);

// The mapper thread's whole work: find the router, forward the port, report, keep the
// forwarding alive until a stop, then remove it.
void map_port(std::uint16_t port, const MapperSettings& settings, const UpnpState& state,
              const Report& report, StopReceiver& stop);
// Everything after discovery, for the description URLs found (best first).
void map_port_via(const std::vector<std::string>& locations, std::uint16_t port,
                  const MapperSettings& settings, const UpnpState& state, const Report& report,
                  StopReceiver& stop);

// Kept by the main loop while the mapper runs. Destroying it asks the thread to stop and waits
// for it, which includes removing the forwarding from the router.
class PortMapper {
public:
    static PortMapper start(std::uint16_t port, UpnpState state, Report report,
                            MapperSettings settings = {});

    PortMapper(PortMapper&&) noexcept = default;
    PortMapper& operator=(PortMapper&& other) noexcept;
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;
    ~PortMapper();

private:
    PortMapper() = default;
    void finish();

    Sender<StopSignal> stop_;
    std::optional<std::thread> thread_;
};

}  // namespace halvard::upnp
