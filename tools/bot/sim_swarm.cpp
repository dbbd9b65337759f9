// The swarm: links and bots side by side, joins in turn, relay timing.
#include "sim_swarm.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <halvard/proto/client.hpp>

#include "sim_text.hpp"

namespace halvard::sim {

namespace {

// Items handled per step at most, so that a flood cannot starve the sending side.
constexpr std::size_t max_items_per_step = 4096;

}  // namespace

net::Result<Swarm> Swarm::open(SwarmPlan plan) {
    Swarm s;
    // This tx is local to open, so no sender of the swarm's own outlives the call. The
    // Disconnected case in wait depends on that.
    auto [tx, rx] = make_channel<Inbound>();
    s.inbound_ = std::move(rx);
    for (std::size_t i = 0; i < plan.members.size(); ++i) {
        const Member& m = plan.members[i];
        auto addr = resolve(m.target);
        if (!addr) {
            net::Error e = addr.error();
            e.message = m.target.text() + ": " + e.message;
            return e;
        }
        // The index i travels with what the link receives and comes back as item.link. Links,
        // bots, join times and plan members therefore have to keep the same order and length. An
        // early return from this loop destroys s, which stops the links opened so far.
        auto link = m.target.via == Target::Via::Ws ? Link::websocket(*addr, m.target.host, i, tx)
                                                    : Link::udp(*addr, i, tx);
        if (!link) {
            net::Error e = link.error();
            e.message = m.target.text() + ": " + e.message;
            return e;
        }
        s.links_.push_back(std::move(*link));
        // Tokens only need to differ between join attempts; the random source makes sure.
        s.bots_.emplace_back(m.plan, client::random_u32());
    }
    // Empty slots mean that step starts no bot until begin has filled them.
    s.join_at_.assign(plan.members.size(), std::nullopt);
    s.plan_ = std::move(plan);
    return s;
}

Swarm::~Swarm() {
    // Every link is told to stop before the first one is destroyed, so their shutdowns can overlap
    // instead of running one after another. A moved-from swarm has no links left and does nothing
    // here.
    for (Link& l : links_) {
        l.stop_soon();
    }
    links_.clear();
}

void Swarm::begin(Instant now) {
    for (std::size_t i = 0; i < join_at_.size(); ++i) {
        // With a spacing of 250 ms, member 0 joins at once, member 1 after 250 ms and member 3
        // after 750 ms.
        join_at_[i] = now + plan_.join_spacing * static_cast<int>(i);
    }
}

void Swarm::wait(Duration wait) {
    // One received item is parked in pending_ until step handles it. While it is there, wait
    // returns at once, so the two have to be called in turn.
    if (pending_) {
        return;
    }
    if (links_.empty()) {
        std::this_thread::sleep_for(wait);
        return;
    }
    Recv<Inbound> r = inbound_.recv_for(wait);
    if (r.status == RecvStatus::Item) {
        pending_ = std::move(r.item);
    } else if (r.status == RecvStatus::Disconnected) {
        // Every link has ended: nothing can arrive, so just let the time pass.
        std::this_thread::sleep_for(wait);
    }
}

void Swarm::step(Instant now) {
    for (std::size_t i = 0; i < bots_.size(); ++i) {
        if (join_at_[i] && now >= *join_at_[i]) {
            join_at_[i].reset();
            bots_[i].start(now);
        }
    }
    std::size_t handled = 0;
    if (pending_) {
        handle(std::move(*pending_), now);
        pending_.reset();
        ++handled;
    }
    // Whatever exceeds the limit stays in the channel for the next step. The parked item counts
    // towards it and is handled first, which keeps the order of arrival.
    while (handled < max_items_per_step) {
        Recv<Inbound> r = inbound_.try_recv();
        if (r.status != RecvStatus::Item) {
            break;
        }
        handle(std::move(*r.item), now);
        ++handled;
    }
    for (std::size_t i = 0; i < bots_.size(); ++i) {
        const Member& m = plan_.members[i];
        // Repeated on each step, so the passenger follows the driver's id as it stands now. A
        // ride_with index outside the swarm is ignored.
        if (m.plan.ride && m.ride_with && *m.ride_with < bots_.size()) {
            bots_[i].ride_with(bots_[*m.ride_with].id());
        }
        for (const Bytes& d : bots_[i].poll(now)) {
            send(i, d);
        }
    }
}

void Swarm::handle(Inbound item, Instant now) {
    if (item.link >= bots_.size()) {
        return;
    }
    Bot& bot = bots_[item.link];
    switch (item.what) {
        case Inbound::What::Datagram: {
            Bot::Heard heard = bot.on_datagram(item.bytes, now);
            if (!heard.packet) {
                break;
            }
            if (const auto* u = heard.packet->get<PlayerUpdate>()) {
                note_relay(*u, now);
            }
            if (plan_.verbose) {
                lines_.push_back(bot.plan().name + " <- " + describe(*heard.packet));
            }
            break;
        }
        case Inbound::What::Ping:
            links_[item.link].pong(item.bytes);
            break;
        case Inbound::What::Closed:
            lines_.push_back(bot.plan().name + ": the connection to the bridge ended (" +
                             item.reason + ").");
            bot.link_lost(item.reason);
            break;
    }
}

void Swarm::send(std::size_t i, const Bytes& datagram) {
    auto sent = links_[i].send(datagram);
    // A lost UDP datagram is the game's everyday life; a broken WebSocket ends the player.
    if (!sent && links_[i].is_websocket()) {
        lines_.push_back(bots_[i].plan().name + ": could not send to the bridge (" +
                         sent.error().message + ").");
        bots_[i].link_lost(sent.error().message);
    }
}

// Finds the swarm's own bot that sent this State and measures from its sending to `now`: sent at
// 1.000 s and handled at 1.012 s gives 12 ms. Updates about players outside the swarm match no bot
// and add nothing. A State heard by three bots adds three samples.
void Swarm::note_relay(const PlayerUpdate& u, Instant now) {
    for (const Bot& b : bots_) {
        if (b.phase() != Phase::Playing || b.id() != u.player) {
            continue;
        }
        if (const auto sent = b.state_sent_at(u.seq); sent && *sent <= now) {
            relay_.add(now - *sent);
        }
        return;
    }
}

void Swarm::leave_all(Instant now) {
    for (std::size_t i = 0; i < bots_.size(); ++i) {
        // Cancels a join that is still to come, or a later step would start the bot after the
        // swarm has left.
        join_at_[i].reset();
        if (auto d = bots_[i].leave(now)) {
            send(i, *d);
        }
    }
}

std::vector<std::string> Swarm::take_lines() {
    return std::exchange(lines_, {});
}

bool Swarm::all_playing() const {
    // True for a swarm without bots, as all_ended is too.
    return std::all_of(bots_.begin(), bots_.end(),
                       [](const Bot& b) { return b.phase() == Phase::Playing; });
}

bool Swarm::all_ended() const {
    return std::all_of(bots_.begin(), bots_.end(),
                       [](const Bot& b) { return b.phase() == Phase::Ended; });
}

std::optional<Instant> Swarm::next_due() const {
    std::optional<Instant> due;
    auto consider = [&](const std::optional<Instant>& t) {
        // Empty times are skipped, so joins already made don't count; the result is empty when
        // nothing is due at all.
        if (t && (!due || *t < *due)) {
            due = t;
        }
    };
    for (const auto& j : join_at_) {
        consider(j);
    }
    for (const Bot& b : bots_) {
        consider(b.next_due());
    }
    return due;
}

}  // namespace halvard::sim
