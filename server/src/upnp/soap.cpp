// Talking to the router's port-forwarding service: the SOAP envelope and request, reading the
// answer or its fault, and the three actions the mapper uses.
#include "text/ascii_text.hpp"
#include "upnp/upnp.hpp"
#include "upnp_text.hpp"

namespace halvard::upnp {

// Turns the mapper's requests into SOAP posts and the router's answers into values or a SoapError.
// A Gateway is built from a device description, and its actions go through call, which builds the
// request, exchanges it over HTTP and has the answer parsed. SoapError keeps two cases apart:
// Other for calls that got no usable exchange, and Fault for what the router answered or what its
// answer lacked. Only a Fault can carry a code, and add_port_mapping relies on that code to decide
// on a second try.
std::optional<std::uint16_t> SoapError::code() const {
    if (const auto* f = std::get_if<Fault>(&kind)) {
        return f->code;
    }
    return std::nullopt;
}

std::string SoapError::text() const {
    if (const auto* o = std::get_if<Other>(&kind)) {
        return o->text;
    }
    const auto& f = std::get<Fault>(kind);
    // Faults made here without a code, such as a missing internet connection, already read as
    // whole phrases and get no "router error" prefix.
    if (!f.code) {
        return f.description;
    }
    // 718 is the UPnP code for a conflicting mapping; it gets plain words in place of the router's
    // own description.
    if (*f.code == 718) {
        return "the port is already forwarded to another device";
    }
    const std::string c = std::to_string(*f.code);
    if (f.description.empty()) {
        return "router error " + c;
    }
    return "router error " + c + ": " + f.description;
}

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const SoapArgs& args) {
    std::string body;
    for (const auto& [name, value] : args) {
        // Values are escaped but names are not, so argument names must already be valid XML
        // element names. The elements keep the order of the vector.
        body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    }
    std::string e = "<?xml version=\"1.0\"?>\r\n";
    e += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    e += "<u:" + std::string(action) + " xmlns:u=\"" + xml_escape(service_type) + "\">";
    e += body;
    e += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
    return e;
}

std::string soap_request(const Url& url, std::string_view service_type, std::string_view action,
                         const SoapArgs& args) {
    // Built before the headers because Content-Length needs its final size in bytes.
    const std::string envelope = soap_envelope(service_type, action, args);
    std::string r = "POST " + url.path + " HTTP/1.1\r\n";
    r += "Host: " + url.authority() + "\r\n";
    r += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
    // The service type and action go into this header as they are, unlike in the envelope where
    // the type is escaped, so neither may contain quotes or line breaks.
    r += "SOAPAction: \"" + std::string(service_type) + "#" + std::string(action) + "\"\r\n";
    r += "Content-Length: " + std::to_string(envelope.size()) + "\r\n";
    // Asks the router to close after answering, which marks the end of the body when the answer
    // gives no length.
    r += "Connection: close\r\n";
    r += "User-Agent: " + std::string(user_agent) + "\r\n\r\n";
    r += envelope;
    return r;
}

Outcome<std::string, SoapError> parse_soap_response(const HttpAnswer& answer) {
    // A 2xx status alone isn't enough, since a fault may arrive with status 200. Searching for
    // "Fault>" matches the tag under any namespace prefix, such as "s:Fault>".
    if (answer.status >= 200 && answer.status <= 299 && !text::contains(answer.body, "Fault>")) {
        return answer.body;
    }
    std::optional<std::uint16_t> code;
    if (auto c = xml_text(answer.body, "errorCode")) {
        code = parse_error_code(*c);
    }
    // Takes the most specific text available: the UPnP errorDescription, then the general SOAP
    // faultstring, then the bare status, for example "HTTP 500".
    std::string description;
    if (auto d = xml_text(answer.body, "errorDescription")) {
        description = std::move(*d);
    } else if (auto f = xml_text(answer.body, "faultstring")) {
        description = std::move(*f);
    } else {
        description = "HTTP " + std::to_string(answer.status);
    }
    return SoapError::fault(std::move(description), code);
}

// The same port number is used outside and inside, so the address friends type carries the port
// the game listens on. A lease of 0 asks for a permanent forwarding.
SoapArgs add_port_mapping_args(std::uint16_t port, const IpAddr& local, std::uint32_t lease) {
    const std::string p = std::to_string(port);
    return {
        {"NewRemoteHost", ""},
        {"NewExternalPort", p},
        {"NewProtocol", "UDP"},
        {"NewInternalPort", p},
        {"NewInternalClient", local.to_string()},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", "Halvard co-op"},
        {"NewLeaseDuration", std::to_string(lease)},
    };
}

// Remote host, external port and protocol identify a forwarding, so these three must match what
// add_port_mapping_args sent, or the router won't find the entry.
SoapArgs delete_port_mapping_args(std::uint16_t port) {
    return {
        {"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}};
}

Outcome<IpAddr, SoapError> parse_external_ip(std::string_view body) {
    // A missing element and an empty one are treated alike.
    const std::string t = xml_text(body, "NewExternalIPAddress").value_or("");
    if (t.empty() || t == "0.0.0.0") {
        return SoapError::fault("the router is not connected to the internet", std::nullopt);
    }
    auto ip = IpAddr::parse(t);
    if (!ip || !ip->is_v4()) {
        return SoapError::fault("the router gave an address that is not IPv4: " + t, std::nullopt);
    }
    // Private and other unreachable IPv4 addresses pass here; map_port_via judges them afterwards
    // with internet_reachable.
    return *ip;
}

bool internet_reachable(const IpAddr& addr) {
    // The ranges below are IPv4 ones; any other address counts as reachable.
    if (!addr.is_v4()) {
        return true;
    }
    const auto a = addr.bytes[0], b = addr.bytes[1];
    if (a == 10 || a == 127 || a == 0 || a >= 224) {
        return false;
    }
    // Covers 172.16 to 172.31 by comparing the top four bits of the second byte: for 172.20, 20 &
    // 0xF0 is 16, while for 172.32 it is 32.
    if (a == 172 && (b & 0xF0) == 16) {
        return false;
    }
    if (a == 192 && b == 168) {
        return false;
    }
    // Carrier-grade NAT, 100.64 to 100.127, is told by the top two bits: 100 & 0xC0 is 64, but 128
    // & 0xC0 is 128.
    if (a == 100 && (b & 0xC0) == 64) {
        return false;
    }
    if (a == 169 && b == 254) {
        return false;
    }
    return true;
}

// ---- the gateway ----

Outcome<Gateway, std::string> Gateway::from_location(std::string_view location) {
    const std::string loc(location);
    auto url = Url::parse(location);
    if (!url) {
        return "could not read " + loc + ": not an http URL: " + loc;
    }
    const std::string request = "GET " + url->path + " HTTP/1.1\r\nHost: " + url->authority() +
                                "\r\nConnection: close\r\nUser-Agent: " + std::string(user_agent) +
                                "\r\n\r\n";
    auto answer = http_exchange(*url, request, description_timeout);
    if (!answer) {
        return "could not read " + loc + ": " + answer.error().message;
    }
    // Any status other than 200 is an error, even another 2xx one. The texts returned here become
    // last_error in map_port_via.
    if (answer->status != 200) {
        return loc + " answered HTTP " + std::to_string(answer->status);
    }
    auto gateway = parse_device_description(location, answer->body);
    if (!gateway) {
        return loc + " has no port-forwarding service";
    }
    return std::move(*gateway);
}

Outcome<std::string, SoapError> Gateway::call(std::string_view action, const SoapArgs& args) const {
    auto url = Url::parse(control_url);
    if (!url) {
        return SoapError::other("bad control URL " + control_url);
    }
    auto answer = http_exchange(*url, soap_request(*url, service_type, action, args), soap_timeout);
    if (!answer) {
        // Reported as Other, so it has no code and can't trigger the permanent-lease retry.
        return SoapError::other("no answer from the router: " + answer.error().message);
    }
    return parse_soap_response(*answer);
}

Outcome<std::uint32_t, SoapError> Gateway::add_port_mapping(std::uint16_t port, const IpAddr& local,
                                                            std::uint32_t lease) const {
    auto first = call("AddPortMapping", add_port_mapping_args(port, local, lease));
    if (first) {
        return lease;
    }
    // 725 OnlyPermanentLeasesSupported: such a router takes the forwarding without a lease.
    if (lease == 0 || first.error().code() != std::uint16_t{725}) {
        return first.error();
    }
    auto second = call("AddPortMapping", add_port_mapping_args(port, local, 0));
    if (!second) {
        return second.error();
    }
    // Tells the caller that the lease became permanent: asking for 3600, being refused with 725
    // and then accepted gives 0, and hold then schedules no renewals.
    return std::uint32_t{0};
}

// Success is the empty optional here, the reverse of the other actions, so callers test for an
// error.
std::optional<SoapError> Gateway::delete_port_mapping(std::uint16_t port) const {
    auto r = call("DeletePortMapping", delete_port_mapping_args(port));
    if (r) {
        return std::nullopt;
    }
    return r.error();
}

Outcome<IpAddr, SoapError> Gateway::external_ip() const {
    auto r = call("GetExternalIPAddress", {});
    if (!r) {
        return r.error();
    }
    return parse_external_ip(*r);
}

std::optional<IpAddr> Gateway::local_ip() const {
    auto url = Url::parse(control_url);
    if (!url) {
        return std::nullopt;
    }
    auto router = url->socket_addr();
    if (!router) {
        return std::nullopt;
    }
    auto s = net::udp_bind({IpAddr::v4_any(), 0});
    if (!s) {
        return std::nullopt;
    }
    // Connecting a UDP socket sends no packet; it makes the system choose the route to the router,
    // and with it the local address that local_addr then reads.
    if (!net::udp_connect(*s, *router)) {
        return std::nullopt;
    }
    auto local = net::local_addr(*s);
    // The forwarding needs a concrete IPv4 address as its internal client, so an unspecified one
    // is refused.
    if (!local || !local->ip.is_v4() || local->ip.is_unspecified()) {
        return std::nullopt;
    }
    return local->ip;
}

}  // namespace halvard::upnp
