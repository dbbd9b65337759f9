// The port mapper's thread: find the router, forward the game port, tell the operator how
// friends join, keep the lease alive, and take the forwarding down again at stop. It alone
// talks to the router; the main loop only sees its sentences and the status cell.
#include <system_error>

#include "platform/os.hpp"
#include "sync/helper_thread.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {

namespace {

// PortMapper::start launches a thread that runs map_port, which searches for gateways and passes
// the description URLs to map_port_via. There the first URL that yields a gateway is used: the
// port is forwarded, the outcome settled, and hold renews until a stop and then deletes the
// forwarding. Status goes out through the shared cell, sentences through the report callback. The
// stop travels the other way, as the closing of the channel whose sending end PortMapper owns.
constexpr std::string_view thread_name = "halvard-upnp";

// The sentence is built first because the status is moved into the cell on the next step.
void settle(const UpnpState& state, const Report& report, std::uint16_t port, UpnpStatus status) {
    // Stored before it is said, so a console that reacts to the sentence sees the new status.
    const std::string line = status.describe(port);
    state.set(std::move(status));
    if (report) {
        report(line);
    }
}

void say(const Report& report, std::string line) {
    if (report) {
        report(std::move(line));
    }
}

// Renews the forwarding until a stop comes, then removes it.
void hold(const Gateway& gateway, std::uint16_t port, const IpAddr& local, std::uint32_t lease,
          const Report& report, StopReceiver& stop) {
    const std::string port_text = std::to_string(port);
    const auto interval = renewal_interval(lease);
    // Left empty for a permanent forwarding (lease 0), so the wait below has no time limit and
    // ends only with a stop.
    std::optional<Millis> wait;
    if (interval) {
        // Widened to 64 bits before multiplying, since a long lease in milliseconds would not fit
        // in 32 bits. A lease of 3600 gives 3000 seconds, so 3000000 ms.
        wait = Millis(std::int64_t{*interval} * 1000);
    }
    // False means the interval ran out and a renewal is due. A failed renewal is only reported;
    // the loop goes on and tries again after another full interval.
    while (!stop.wait(wait)) {
        auto renewed = gateway.add_port_mapping(port, local, lease);
        if (!renewed) {
            say(report, "Could not renew UDP port " + port_text +
                            " on your router: " + renewed.error().text());
        }
    }
    auto err = gateway.delete_port_mapping(port);
    if (!err) {
        say(report, "Closed UDP port " + port_text + " on your router.");
    } else if (lease != 0) {
        // A leased forwarding runs out without renewals; "within the hour" fits the default lease
        // of 3600 seconds. A permanent one stays on the router, so the other sentence makes no
        // such promise.
        say(report, "Could not close UDP port " + port_text + " on your router (" + err->text() +
                        "); it closes by itself within the hour.");
    } else {
        say(report,
            "Could not close UDP port " + port_text + " on your router (" + err->text() + ").");
    }
}

}  // namespace

bool StopReceiver::stopped() {
    if (!seen_) {
        const auto r = rx_.try_recv();
        // Anything but Empty counts as a stop, including a closed channel, which is how
        // PortMapper::finish signals it.
        seen_ = r.status != RecvStatus::Empty;
    }
    return seen_;
}

bool StopReceiver::wait(std::optional<Millis> wait) {
    if (!seen_) {
        const auto r = wait ? rx_.recv_for(*wait) : rx_.recv();
        seen_ = r.status != RecvStatus::Empty;
    }
    return seen_;
}

std::optional<std::uint32_t> renewal_interval(std::uint32_t lease) {
    if (lease == 0) {
        return std::nullopt;
    }
    // Renewing at five sixths of the lease leaves a margin before it expires: 3600 gives 3000. The
    // product is taken in 64 bits so that large leases don't wrap, and a lease of 1, which divides
    // down to 0, is raised to 1 so that hold can't spin.
    const auto every = static_cast<std::uint32_t>(std::uint64_t{lease} * 5 / 6);
    return every < 1 ? 1 : every;
}

void map_port_via(const std::vector<std::string>& locations, std::uint16_t port,
                  const MapperSettings& settings, const UpnpState& state, const Report& report,
                  StopReceiver& stop) {
    std::optional<std::string> last_error;
    for (const auto& location : locations) {
        if (stop.stopped()) {
            return;
        }
        auto gateway = Gateway::from_location(location);
        if (!gateway) {
            // Kept only for the closing sentence when no location works; a later failure replaces
            // an earlier one.
            last_error = gateway.error();
            continue;
        }
        auto local = gateway->local_ip();
        if (!local) {
            settle(state, report, port,
                   UpnpStatus::failed("this PC has no address on the router's network"));
            // Once a gateway has been read, a failure ends the work; the remaining locations are
            // not tried.
            return;
        }
        if (stop.stopped()) {
            return;
        }
        auto lease = gateway->add_port_mapping(port, *local, settings.lease);
        if (!lease) {
            settle(state, report, port, UpnpStatus::failed(lease.error().text()));
            return;
        }
        // From here on the router holds a forwarding, so each outcome below must reach hold, which
        // removes it. Even an unknown or unreachable external address doesn't return early.
        auto external = gateway->external_ip();
        if (!external) {
            settle(state, report, port,
                   UpnpStatus::failed(
                       "the port is open but the router did not say its internet address: " +
                       external.error().text()));
        } else if (internet_reachable(*external)) {
            settle(state, report, port, UpnpStatus::open({*external, port}));
        } else {
            settle(state, report, port, UpnpStatus::unreachable(*external));
        }
        // Passes the lease the router accepted, which may be 0 although settings.lease was not.
        hold(*gateway, port, *local, *lease, report, stop);
        return;
    }
    // The status is set even when a stop has arrived; only the sentences are held back then.
    state.set(UpnpStatus::no_router());
    if (stop.stopped()) {
        return;
    }
    say(report, UpnpStatus::no_router().describe(port));
    if (last_error) {
        say(report, "  (" + *last_error + ")");
    }
}

void map_port(std::uint16_t port, const MapperSettings& settings, const UpnpState& state,
              const Report& report, StopReceiver& stop) {
    // Stays in scope until the function returns, so it spans the search, the SOAP calls and the
    // final removal.
    net::Init init;
    const auto locations = discover(settings.discovery_time, [&] { return stop.stopped(); });
    // Stopped while searching: nothing was asked of any router, so the status stays.
    if (stop.stopped()) {
        return;
    }
    map_port_via(locations, port, settings, state, report, stop);
}

// ---- PortMapper ----

PortMapper PortMapper::start(std::uint16_t port, UpnpState state, Report report,
                             MapperSettings settings) {
    PortMapper mapper;
    // Set before the thread exists; set later, it could overwrite a result the thread had already
    // stored.
    state.set(UpnpStatus::opening());
    auto [tx, rx] = make_channel<StopSignal>();
    mapper.stop_ = std::move(tx);
    try {
        mapper.thread_.emplace(
            [port, settings, state, report = std::move(report), rx = std::move(rx)]() mutable {
                os::set_thread_name(thread_name);
                StopReceiver stop(std::move(rx));
                map_port(port, settings, state, report, stop);
            });
    } catch (const std::system_error&) {
        // Reached when the system can't create a thread. The caller still gets a mapper, just
        // without a thread, and the failure shows in the status cell but isn't sent to the report.
        mapper.thread_.reset();
        state.set(UpnpStatus::failed("could not start the router thread"));
    }
    return mapper;
}

void PortMapper::finish() {
    // Dropping the sender must come before the join: hold may be waiting without limit, and only
    // the closed channel wakes it.
    stop_.reset();
    join_helper(thread_);
}

PortMapper& PortMapper::operator=(PortMapper&& other) noexcept {
    if (this != &other) {
        // This mapper's own thread is stopped and joined before its members are replaced. Without
        // the self-check above, assigning a mapper to itself would end its own forwarding.
        finish();
        stop_ = std::move(other.stop_);
        take_helper(thread_, other.thread_);
    }
    return *this;
}

PortMapper::~PortMapper() {
    finish();
}

}  // namespace halvard::upnp
