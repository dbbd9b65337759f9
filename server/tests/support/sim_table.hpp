// Simulated trainers wired straight to an in-process Server, with time made by hand: what a
// bot sends goes into Server::on_datagram, what the server answers (and every 50 ms tick)
// goes back to the bot it is addressed to. No sockets, no clock, the same result every run.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "session/server.hpp"
#include "sim_bot.hpp"
#include "trainer_fixture.hpp"

namespace halvard::testing {

struct SimTable {
    static constexpr auto step = std::chrono::milliseconds(5);
    static constexpr auto tick_every = std::chrono::milliseconds(50);

    Server server;
    std::vector<sim::Bot> bots;
    std::vector<SockAddr> addrs;
    // For each bot that rides along: the bot whose car it sits in.
    std::vector<std::optional<std::size_t>> rides;
    // Bots whose datagrams no longer reach the server, and the other way round.
    std::vector<bool> cut;
    // Each PlayerUpdate a bot receives, matched with the State it relays.
    sim::Intervals relay;
    std::uint64_t relay_unmatched = 0;
    Instant now = at(0);
    Instant next_tick = at(0) + tick_every;

    explicit SimTable(Config settings = test_config()) : server(std::move(settings), at(0)) {}

    std::size_t add(sim::BotPlan plan, std::optional<std::size_t> ride_with = std::nullopt) {
        const std::size_t i = bots.size();
        bots.emplace_back(std::move(plan), 0x7000u + static_cast<std::uint32_t>(i));
        addrs.push_back(loop_addr(1, static_cast<std::uint16_t>(41000 + i)));
        rides.push_back(ride_with);
        cut.push_back(false);
        return i;
    }

    std::optional<std::size_t> index_of(const SockAddr& a) const {
        for (std::size_t i = 0; i < addrs.size(); ++i) {
            if (addrs[i] == a) {
                return i;
            }
        }
        return std::nullopt;
    }

    void deliver(const Batch& batch) {
        for (const auto& [to, bytes] : batch) {
            const auto i = index_of(to);
            if (!i || cut[*i]) {
                continue;
            }
            const sim::Bot::Heard heard = bots[*i].on_datagram(bytes, now);
            if (const PlayerUpdate* u =
                    heard.packet ? heard.packet->get<PlayerUpdate>() : nullptr) {
                note_relay(*u);
            }
        }
    }

    void note_relay(const PlayerUpdate& u) {
        for (const sim::Bot& b : bots) {
            if (b.id() != u.player) {
                continue;
            }
            if (const auto sent = b.state_sent_at(u.seq)) {
                relay.add(now - *sent);
            } else {
                ++relay_unmatched;
            }
            return;
        }
        ++relay_unmatched;
    }

    void send(std::size_t i, const Bytes& datagram) {
        if (cut[i]) {
            return;
        }
        deliver(server.on_datagram(addrs[i], datagram, now));
    }

    void start_all(std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
        for (std::size_t i = 0; i < bots.size(); ++i) {
            bots[i].start(now + spacing * static_cast<int>(i));
        }
    }

    // Plays for `seconds` of made-up time, in 5 ms steps.
    void run(double seconds) {
        const Instant end = now + std::chrono::duration_cast<Instant::duration>(
                                      std::chrono::duration<double>(seconds));
        while (now < end) {
            now += step;
            for (std::size_t i = 0; i < bots.size(); ++i) {
                if (rides[i]) {
                    bots[i].ride_with(bots[*rides[i]].id());
                }
                for (const Bytes& d : bots[i].poll(now)) {
                    send(i, d);
                }
            }
            if (now >= next_tick) {
                next_tick += tick_every;
                deliver(server.tick(now));
            }
        }
    }

    // The server's record of a bot's player, once it has joined.
    const Player* player_of(std::size_t i) const {
        for (const Player& p : server.players) {
            if (p.addr == addrs[i]) {
                return &p;
            }
        }
        return nullptr;
    }

    double seconds_playing(std::size_t i) const {
        const auto& w = bots[i].stats().welcomed_at;
        return w ? std::chrono::duration<double>(now - *w).count() : 0.0;
    }
};

}  // namespace halvard::testing
