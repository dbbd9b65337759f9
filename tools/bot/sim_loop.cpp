// The simulator's loops: the only place that reads the clock.
#include "sim_loop.hpp"

#include <algorithm>
#include <variant>

#include <halvard/proto/client.hpp>

#include "sync/channel.hpp"

namespace halvard::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a loop sleeps between looks at its work.
constexpr Duration max_wait = 10ms;

// Returns a length of time, not an instant: the shortest of max_wait, the time to `due` and the
// time to `end`. Work due in 4 ms gives 4 ms, nothing due gives 10 ms, and anything overdue gives
// zero, not a negative wait.
Duration wait_until(std::optional<Instant> due, Instant now, Instant end) {
    Duration wait = max_wait;
    if (due) {
        wait = std::min(wait, *due > now ? *due - now : Duration{});
    }
    return std::min(wait, end > now ? end - now : Duration{});
}

// The lines are taken even when there is no `print`, and are then dropped.
void flush(Swarm& swarm, const Print& print) {
    for (const std::string& line : swarm.take_lines()) {
        if (print) {
            print(line);
        }
    }
}

}  // namespace

// Stepping comes before both exits, so even a zero length gives one step, and a condition met on
// the last step still returns true.
bool run_for(Swarm& swarm, Duration length, const std::function<bool()>& until,
             const Print& print) {
    const Instant end = Clock::now() + length;
    for (;;) {
        const Instant now = Clock::now();
        swarm.step(now);
        flush(swarm, print);
        if (until && until()) {
            return true;
        }
        if (now >= end) {
            return false;
        }
        swarm.wait(wait_until(swarm.next_due(), now, end));
    }
}

void leave(Swarm& swarm, Duration linger, const Print& print) {
    swarm.leave_all(Clock::now());
    // With an empty `until` the swarm runs for the whole linger.
    run_for(swarm, linger, {}, print);
}

ProbeResult probe(const Target& target, int tries, Duration every) {
    ProbeResult failed;
    auto addr = resolve(target);
    if (!addr) {
        failed.lines.push_back("Could not find " + target.host + ": " + addr.error().message + ".");
        return failed;
    }
    auto [tx, rx] = make_channel<Inbound>();
    auto link = target.via == Target::Via::Ws ? Link::websocket(*addr, target.host, 0, tx)
                                              : Link::udp(*addr, 0, tx);
    // Drops this function's own sender, leaving the one handed to the link.
    tx.reset();
    if (!link) {
        failed.lines.push_back("Could not reach " + target.text() + ": " + link.error().message +
                               ".");
        return failed;
    }
    Probe p(target.text(), client::random_u32(), tries, every);
    std::optional<std::string> closed;
    // Bounded by the tries: done() holds once the last one has had its wait.
    const Instant give_up = Clock::now() + every * (tries + 1) + 1s;
    // With five tries a second apart, give_up is 7 seconds after the start. Each round sends what
    // is due before it tests for the end.
    for (;;) {
        Instant now = Clock::now();
        if (auto hello = p.poll(now)) {
            link->send(*hello);
        }
        if (p.done(now) || closed || now >= give_up) {
            break;
        }
        // The extra millisecond carries the wait past the due time, so the next poll does not come
        // just short of it, and keeps the wait from being zero.
        Recv<Inbound> r = rx.recv_for(wait_until(p.next_due(), now, give_up) + 1ms);
        if (r.status != RecvStatus::Item) {
            continue;
        }
        // The wait may have taken several milliseconds, so the time is read again before it is
        // given to on_datagram.
        now = Clock::now();
        switch (r.item->what) {
            case Inbound::What::Datagram:
                if (auto bye = p.on_datagram(r.item->bytes, now)) {
                    link->send(*bye);
                }
                break;
            case Inbound::What::Ping:
                link->pong(r.item->bytes);
                break;
            case Inbound::What::Closed:
                closed = r.item->reason;
                break;
        }
    }
    ProbeResult result = p.result();
    // A connection that ends after an answer leaves the probe's own result as it is.
    if (closed && !p.answered()) {
        result.lines = {"The bridge at " + target.text() + " ended the connection (" + *closed +
                        ") without an answer."};
    }
    link->close();
    return result;
}

}  // namespace halvard::sim
