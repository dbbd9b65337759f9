// Where the Cloudflare tunnel stands, and the shared cell through which the tunnel runner's
// watcher thread tells the console about it. Header-only so that the session server can hold
// and show the status without linking the tunnel runner.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/program_names.hpp"
#include "sync/status_cell.hpp"

namespace halvard {

struct TunnelStatus {
    // The operator switched the tunnel off.
    struct Off {
        friend bool operator==(const Off&, const Off&) = default;
    };
    // cloudflared is being looked for, started, or is connecting.
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    // The tunnel is connected; `url` is the address friends join at.
    struct Running {
        std::string url;
        friend bool operator==(const Running&, const Running&) = default;
    };
    // cloudflared is neither next to our program nor on PATH.
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    // The tunnel could not start or has ended; `reason` is a short text.
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    // The alternatives' order gives the tags their values: Off 0, Starting 1, Running 2,
    // NotFound 3, Failed 4.
    using Kind = std::variant<Off, Starting, Running, NotFound, Failed>;
    Kind kind = Off{};

    static TunnelStatus off() { return {Off{}}; }
    static TunnelStatus starting() { return {Starting{}}; }
    static TunnelStatus running(std::string url) { return {Running{std::move(url)}}; }
    static TunnelStatus not_found() { return {NotFound{}}; }
    static TunnelStatus failed(std::string reason) { return {Failed{std::move(reason)}}; }

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    int tag() const { return static_cast<int>(kind.index()); }

    // The operator's sentence for this status.
    std::string describe() const {
        if (is<Off>()) {
            return "Cloudflare Tunnel is off (tunnel = false in halvard-server.ini).";
        }
        if (is<Starting>()) {
            return "Starting Cloudflare Tunnel (hiding your public IP)...";
        }
        if (const auto* r = std::get_if<Running>(&kind)) {
            return "Friends join at " + r->url + " (public IP hidden)";
        }
        if (is<NotFound>()) {
            return "Cloudflare Tunnel could not start: " + std::string(cloudflared_program_name) +
                   " not found next to " + std::string(server_program_name) +
                   " or on PATH. Re-install Halvard or set tunnel = false to use direct UDP.";
        }
        return "Cloudflare Tunnel failed (" + std::get<Failed>(kind).reason + ").";
    }

    friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// The status cell shared by the tunnel runner's watcher (which writes it), the main loop and
// the console (which read it).
using TunnelState = StatusCell<TunnelStatus>;

}  // namespace halvard
