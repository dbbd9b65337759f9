// An empty server's ticks: with nobody joined they only count themselves and move the fixed
// clock until some bookkeeping is due to be forgotten, so the loop may sleep through them and
// catch up on all of them in one step when it wakes, and nothing anybody sees tells the two
// apart.
#include <algorithm>

#include "session/server.hpp"

namespace halvard {

namespace {

// The earliest of the instants at which the tick forgets something.
class FirstDue {
public:
    void note(Instant due) { first_ = std::min(first_, due); }
    Instant first() const { return first_; }

private:
    Instant first_ = Instant::max();
};

}  // namespace

Instant Server::idle_until() const {
    if (!players.empty() || !empty_since_tick || stats_at) {
        return Instant::min();
    }
    FirstDue due;
    for (const auto& [from, notice] : version_notices) {
        due.note(notice.answered + version_notice_lifetime);
    }
    for (const auto& [from, pending] : pending_joins) {
        due.note(pending.last + pending_join_lifetime);
    }
    // A budget goes once its second is more than one second old: at the start of the second
    // after next.
    for (const auto& [ip, budget] : join_budgets) {
        due.note(started + std::chrono::seconds(budget.second + 2));
    }
    // A join goes at the first instant more than `silence_timeout` after its Hello.
    for (const Player& join : joining) {
        due.note(join.last_heard + silence_timeout + Instant::duration(1));
    }
    for (const Vehicle& car : vehicles) {
        due.note(car.last_near + vehicle_abandoned_after);
    }
    if (const auto expiry = traffic.next_expiry()) {
        due.note(*expiry);
    }
    return due.first();
}

void Server::skip_ticks(std::uint64_t count, Instant last) {
    if (count == 0) {
        return;
    }
    advance_clock(last);
    // The count wraps at 32 bits, as one tick at a time would wrap it.
    tick_count += static_cast<std::uint32_t>(count);
}

}  // namespace halvard
