// Where automatic router setup stands, and the shared cell through which the port mapper's
// thread tells the console about it. Header-only so that the session server can hold and show
// the status without linking the UPnP client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "platform/net.hpp"
#include "sync/status_cell.hpp"

namespace halvard {

struct UpnpStatus {
    // The operator switched it off (or the tunnel is used): no mapper runs.
    struct Off {
        friend bool operator==(const Off&, const Off&) = default;
    };
    // The mapper is looking for the router and asking it.
    struct Opening {
        friend bool operator==(const Opening&, const Opening&) = default;
    };
    // The router forwards the port; `addr` is its internet address with the game port.
    struct Open {
        SockAddr addr;
        friend bool operator==(const Open&, const Open&) = default;
    };
    // No router answered, or none had a usable port-forwarding service.
    struct NoRouter {
        friend bool operator==(const NoRouter&, const NoRouter&) = default;
    };
    // The router refused, or something on the way failed; `reason` is a short lower-case text.
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The port is forwarded, but the router's own internet address can't be reached from
    // outside (carrier-grade or double NAT).
    struct Unreachable {
        IpAddr addr;
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };

    using Kind = std::variant<Off, Opening, Open, NoRouter, Failed, Unreachable>;
    Kind kind = Off{};

    static UpnpStatus off() { return {Off{}}; }
    static UpnpStatus opening() { return {Opening{}}; }
    static UpnpStatus open(const SockAddr& addr) { return {Open{addr}}; }
    static UpnpStatus no_router() { return {NoRouter{}}; }
    static UpnpStatus failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static UpnpStatus unreachable(const IpAddr& addr) { return {Unreachable{addr}}; }

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }

    // The operator's sentence for this status; `port` is the game's UDP port.
    std::string describe(std::uint16_t port) const {
        const std::string p = std::to_string(port);
        if (is<Off>()) {
            return "Automatic router setup is off (upnp = false in halvard-server.ini): forward "
                   "UDP port " +
                   p + " on your router to this PC for friends outside your home network.";
        }
        if (is<Opening>()) {
            return "Opening UDP port " + p + " on your router...";
        }
        if (const auto* o = std::get_if<Open>(&kind)) {
            return "Friends join at " + o->addr.to_string();
        }
        if (is<NoRouter>()) {
            return "No router answered the automatic port-forwarding request (UPnP is off on it, "
                   "or there is no router): forward UDP port " +
                   p + " on your router to this PC for friends outside your home network.";
        }
        if (const auto* f = std::get_if<Failed>(&kind)) {
            return "Your router would not open UDP port " + p + " (" + f->reason +
                   "): forward it by hand, or pick another port in halvard-server.ini.";
        }
        const auto& u = std::get<Unreachable>(kind);
        return "Your router's internet address is " + u.addr.to_string() +
               ", which can't be reached from the internet (carrier-grade or double NAT): your "
               "connection can't take incoming connections. Use a VPN, or have someone else host.";
    }

    friend bool operator==(const UpnpStatus&, const UpnpStatus&) = default;
};

// The status cell shared by the port mapper's thread (which writes it) and the console (which
// reads it).
using UpnpState = StatusCell<UpnpStatus>;

}  // namespace halvard
