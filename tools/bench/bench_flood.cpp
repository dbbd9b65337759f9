// The real program under a flood: eight simulated players play (States, cars, one traffic
// owner) while another process sends junk — wrong magic, malformed packets, Oversized
// datagrams, other protocol versions — as fast as it can for ten seconds. Measured: how many
// datagrams a second the server takes in (sent minus what the kernel dropped at its socket),
// the players' snapshot intervals (ticks must stay on time) and relay latency before, during
// and after the flood, and the server's memory and CPU.
//
//   bench_flood --server build/bench/server/halvard-server [--seconds 10] [--threads 2]
//               [--json out.json] [--events events.txt]
//   bench_flood --junk 127.0.0.1:PORT --seconds S --delay-ms D --out FILE   (the flooder)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "live.hpp"
#include "players.hpp"
#include "stats.hpp"

using namespace halvard;
using namespace halvard::bench;

namespace {

constexpr std::size_t player_count = 8;

// ---- the flooder ----

enum Junk : std::size_t { WrongMagic, Malformed, Oversized, OtherVersion, JunkKinds };
constexpr const char* junk_names[JunkKinds] = {"wrong magic", "malformed", "oversized",
                                               "other versions"};

Bytes header(std::uint32_t m, std::uint8_t version, std::uint8_t kind) {
    return {static_cast<std::uint8_t>(m),
            static_cast<std::uint8_t>(m >> 8),
            static_cast<std::uint8_t>(m >> 16),
            static_cast<std::uint8_t>(m >> 24),
            version,
            kind};
}

// A fixed pool of junk of every sort, the same in every run.
std::vector<std::pair<Junk, Bytes>> junk_pool() {
    std::mt19937 rng(7788);
    auto fill = [&](Bytes& d, std::size_t to) {
        while (d.size() < to) {
            d.push_back(static_cast<std::uint8_t>(rng()));
        }
    };
    std::vector<std::pair<Junk, Bytes>> pool;
    for (int i = 0; i < 64; ++i) {
        Bytes a = header(0x50435958u + static_cast<std::uint32_t>(i), 2, 2);  // not "MYCP"
        fill(a, 6 + rng() % 120);
        pool.emplace_back(WrongMagic, a);

        // Our magic and version: kinds that do not exist, server-to-trainer kinds, and
        // trainer kinds cut short or filled with noise.
        static constexpr std::uint8_t kinds[] = {0, 17, 200, 5, 7, 2, 4, 9, 16};
        Bytes b = header(magic, protocol_version, kinds[i % 9]);
        fill(b, 6 + rng() % 200);
        pool.emplace_back(Malformed, b);

        Bytes c = header(magic, protocol_version, 2);
        fill(c, max_datagram + 1 + rng() % 200);
        pool.emplace_back(Oversized, c);

        Bytes d = header(magic, i % 2 ? legacy_version : static_cast<std::uint8_t>(3 + i % 5),
                         static_cast<std::uint8_t>(1 + i % 4));
        fill(d, 6 + rng() % 60);
        pool.emplace_back(OtherVersion, d);
    }
    return pool;
}

int flood(const Args& args) {
    const auto target = SockAddr::parse(args.get_or("junk", ""));
    if (!target || !target->ip.is_loopback()) {
        std::cerr << "bench_flood: the flood goes to a loopback address only\n";
        return 2;
    }
    const auto seconds = std::clamp(args.number("seconds", 10), 1L, 120L);
    const auto delay = std::clamp(args.number("delay-ms", 0), 0L, 60000L);
    const auto threads = static_cast<std::size_t>(std::clamp(args.number("threads", 2), 1L, 8L));
    net::Init init;
    const auto pool = junk_pool();

    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::int64_t started = now_ns();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::array<std::uint64_t, JunkKinds>> sent(threads);
    std::vector<std::uint64_t> failed(threads, 0);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            sent[t].fill(0);
            auto s = net::udp_bind(
                SockAddr{IpAddr::v4_of(127, 0, 0, static_cast<std::uint8_t>(30 + t)), 0, 0});
            if (!s) {
                return;
            }
            // Far more than loopback can carry in the time; the clock ends the loop first.
            const std::uint64_t most = 50'000'000ull * static_cast<std::uint64_t>(seconds);
            for (std::uint64_t k = t; k < most; ++k) {
                if ((k & 255) == 0 && Clock::now() >= until) {
                    break;
                }
                const auto& [kind, bytes] = pool[(k * 7) % pool.size()];
                if (net::udp_send(*s, *target, bytes)) {
                    ++sent[t][kind];
                } else {
                    ++failed[t];
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    const std::int64_t ended = now_ns();

    Json by_kind;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < JunkKinds; ++k) {
        std::uint64_t n = 0;
        for (const auto& per : sent) {
            n += per[k];
        }
        by_kind.num(junk_names[k], n);
        total += n;
    }
    std::uint64_t failures = 0;
    for (auto f : failed) {
        failures += f;
    }
    Json j;
    j.num("sent", total)
        .num("failed", failures)
        .num("started_ns", started)
        .num("ended_ns", ended)
        .obj("by_kind", by_kind);
    if (auto out = args.get("out")) {
        write_file(*out, j.text() + "\n");
    }
    return 0;
}

// ---- the players' side ----

// Reads one number of a flat JSON object written by `flood`.
std::optional<std::int64_t> json_number(const std::string& text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    const auto at = text.find(quoted);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoll(text.substr(at + quoted.size()));
    } catch (...) {
        return std::nullopt;
    }
}

struct Probe {
    std::int64_t at = 0;
    std::optional<std::int64_t> drops, rss_kib, cpu;
};

struct Window {
    Samples gaps, relay;
    std::size_t byes = 0;
    std::size_t states = 0;  // States the players sent in the window
    // Share of the relays that should have come (every State to the seven others) that did.
    double delivered() const {
        return states ? static_cast<double>(relay.size()) /
                            static_cast<double>(states * (player_count - 1))
                      : 0;
    }
};

Json window_json(Window& w) {
    Json j;
    j.num("snapshot_gaps", static_cast<std::uint64_t>(w.gaps.size()))
        .num("snapshot_p50_ms", to_ms(w.gaps.quantile(0.5)))
        .num("snapshot_p99_ms", to_ms(w.gaps.quantile(0.99)))
        .num("snapshot_max_ms", to_ms(w.gaps.max()))
        .num("relays", static_cast<std::uint64_t>(w.relay.size()))
        .num("relay_p50_us", to_us(w.relay.quantile(0.5)))
        .num("relay_p99_us", to_us(w.relay.quantile(0.99)))
        .num("relay_max_us", to_us(w.relay.max()))
        .num("byes", static_cast<std::uint64_t>(w.byes))
        .num("states_sent", static_cast<std::uint64_t>(w.states))
        .num("relays_delivered", w.delivered());
    return j;
}

std::optional<Probe> probe_at(const std::vector<Probe>& probes, std::int64_t t) {
    std::optional<Probe> best;
    for (const Probe& p : probes) {
        if (p.at <= t) {
            best = p;
        }
    }
    return best;
}

int measure(const Args& args) {
    const auto exe = args.get("server");
    if (!exe || exe->empty()) {
        std::cerr
            << "usage: bench_flood --server PATH [--seconds 10] [--threads 2] [--json FILE]\n";
        return 2;
    }
    const auto seconds = std::clamp(args.number("seconds", 10), 1L, 60L);
    const auto threads = std::clamp(args.number("threads", 2), 1L, 8L);
    const auto self = os::executable_path();
    if (!self) {
        std::cerr << "bench_flood: cannot find this program's path\n";
        return 1;
    }
    net::Init init;
    Scratch scratch("flood");
    if (!scratch.ok()) {
        return 1;
    }
    ServerProcess server(*exe, scratch.path(), bench_ini(false));
    if (!server.ok()) {
        std::cerr << "bench_flood: " << server.error() << "\n";
        return 1;
    }

    std::vector<std::unique_ptr<UdpLink>> links;
    std::vector<UdpLink*> raw;
    std::vector<Seat> seats;
    for (std::size_t i = 0; i < player_count; ++i) {
        links.push_back(std::make_unique<UdpLink>(
            IpAddr::v4_of(127, 0, 0, static_cast<std::uint8_t>(80 + i)), server.address()));
        raw.push_back(links.back().get());
        auto w = join(*links.back(), "Flood" + std::to_string(i + 1), 0xF100D000u + i);
        if (!w) {
            std::cerr << "bench_flood: player " << i + 1 << " could not join\n";
            return 1;
        }
        seats.push_back(Seat{w->session, w->player});
    }

    // The flooder waits while the players settle, floods, and the players keep playing
    // after it so that the server's way back shows.
    constexpr long settle_ms = 3000;
    constexpr long after_ms = 5000;
    const fs::path result_file = scratch.path() / "flood.json";
    process::Command cmd;
    cmd.program = *self;
    cmd.args = {"--junk",     server.address().to_string(), "--seconds", std::to_string(seconds),
                "--delay-ms", std::to_string(settle_ms),    "--threads", std::to_string(threads),
                "--out",      result_file.string()};
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Inherit;
    auto flooder = process::Child::start(cmd);
    if (!flooder) {
        std::cerr << "bench_flood: could not start the flooder: " << flooder.error().message
                  << "\n";
        return 1;
    }

    // What the kernel says about the server, four times a second while the players play.
    std::vector<Probe> probes;
    std::atomic<bool> probing{true};
    std::thread prober([&] {
        for (int i = 0; i < 4000 && probing.load(); ++i) {
            probes.push_back(Probe{now_ns(), udp_drops(server.pid(), server.port()),
                                   vm_kib(server.pid(), "VmRSS"), cpu_ns(server.pid())});
            std::this_thread::sleep_for(250ms);
        }
    });

    PlayOptions opts;
    opts.rate_hz = 30;
    opts.warmup = 1000ms;
    opts.longest = std::chrono::milliseconds(settle_ms + seconds * 1000 + after_ms);
    opts.cars = 8;
    opts.traffic = true;
    const PlayResult played = play(raw, seats, opts);
    probing.store(false);
    prober.join();

    auto waited = flooder->wait_for(10000ms);
    if (!waited || !*waited) {
        (void)flooder->terminate();
        (void)flooder->wait();
    }
    const std::optional<std::int64_t> peak_kib = vm_kib(server.pid(), "VmHWM");
    for (std::size_t i = 0; i < links.size(); ++i) {
        leave(*links[i], seats[i].session);
    }
    const bool clean = server.stop();

    const std::string flood_text = read_file(result_file).value_or("");
    const auto sent = json_number(flood_text, "sent");
    const auto from = json_number(flood_text, "started_ns");
    const auto to = json_number(flood_text, "ended_ns");
    if (!sent || !from || !to || *to <= *from) {
        std::cerr << "bench_flood: the flooder reported nothing\n";
        return 1;
    }

    Window before, during, after;
    for (const Event& e : played.events) {
        // A relay belongs to the window its State was sent in, so that it is counted against
        // the States of that window.
        const std::int64_t at = e.kind == EventKind::Relay ? e.at - e.value : e.at;
        Window& w = at < *from ? before : at < *to ? during : after;
        if (at < played.started + 1'000'000'000) {
            continue;  // warming up
        }
        if (e.kind == EventKind::SnapshotGap) {
            w.gaps.add(e.value);
        }
        if (e.kind == EventKind::Relay) {
            w.relay.add(e.value);
        }
        if (e.kind == EventKind::Bye) {
            ++w.byes;
        }
    }
    for (const std::int64_t at : played.state_times) {
        if (at < played.started + 1'000'000'000) {
            continue;
        }
        ++(at < *from ? before : at < *to ? during : after).states;
    }
    // The backlog is gone once relays are as quick again as before the flood.
    const std::int64_t normal = std::max<std::int64_t>(2 * before.relay.quantile(0.99), 2'000'000);
    std::optional<std::int64_t> recovered_ms;
    for (const Event& e : played.events) {
        if (e.kind != EventKind::Relay || e.at < *to) {
            continue;
        }
        if (e.value <= normal) {
            recovered_ms = (e.at - *to) / 1'000'000;
            break;
        }
    }

    const double flood_s = static_cast<double>(*to - *from) / 1e9;
    const auto p_from = probe_at(probes, *from);
    const auto p_to = probe_at(probes, *to + 250'000'000);
    std::optional<double> taken_rate, cpu_cores;
    std::optional<std::int64_t> dropped;
    if (p_from && p_to && p_from->drops && p_to->drops) {
        dropped = *p_to->drops - *p_from->drops;
        taken_rate = (static_cast<double>(*sent) - static_cast<double>(*dropped)) / flood_s;
    }
    if (p_from && p_to && p_from->cpu && p_to->cpu) {
        cpu_cores = static_cast<double>(*p_to->cpu - *p_from->cpu) /
                    static_cast<double>(p_to->at - p_from->at);
    }
    std::int64_t rss_before = p_from && p_from->rss_kib ? *p_from->rss_kib : 0;
    std::int64_t rss_most = 0;
    for (const Probe& p : probes) {
        if (p.rss_kib) {
            rss_most = std::max(rss_most, *p.rss_kib);
        }
    }

    std::printf("Flood: %ld s of junk from %ld threads while %zu players play\n", seconds, threads,
                player_count);
    std::printf("  junk sent                 %12.0f datagrams/s (%lld in all)\n",
                static_cast<double>(*sent) / flood_s, static_cast<long long>(*sent));
    if (taken_rate) {
        std::printf("  taken in by the server    %12.0f datagrams/s (%lld dropped by the kernel)\n",
                    *taken_rate, static_cast<long long>(*dropped));
    }
    if (cpu_cores) {
        std::printf("  server CPU during flood   %12.2f cores\n", *cpu_cores);
    }
    std::printf("  memory (VmRSS)            %8lld KiB before, %lld KiB at most (VmHWM %lld)\n",
                static_cast<long long>(rss_before), static_cast<long long>(rss_most),
                static_cast<long long>(peak_kib.value_or(0)));
    std::printf("  %-8s %8s %8s %8s %10s %10s %10s %9s %5s\n", "window", "snap p50", "snap p99",
                "snap max", "relay p50", "relay p99", "relay max", "delivered", "byes");
    for (auto [name, w] : {std::pair<const char*, Window*>{"before", &before},
                           {"during", &during},
                           {"after", &after}}) {
        std::printf("  %-8s %6.1fms %6.1fms %6.1fms %8.0fus %8.0fus %8.0fus %8.1f%% %5zu\n", name,
                    to_ms(w->gaps.quantile(0.5)), to_ms(w->gaps.quantile(0.99)),
                    to_ms(w->gaps.max()), to_us(w->relay.quantile(0.5)),
                    to_us(w->relay.quantile(0.99)), to_us(w->relay.max()), 100.0 * w->delivered(),
                    w->byes);
    }
    if (recovered_ms) {
        std::printf("  relays back to normal %lld ms after the flood ended\n",
                    static_cast<long long>(*recovered_ms));
    } else {
        std::printf("  relays did not get back to normal within %ld ms after the flood\n",
                    after_ms);
    }

    // Every event, for a closer look: time since the flood began (ms), kind, value (us), player.
    if (auto out = args.get("events"); out && !out->empty()) {
        std::string text = "at_ms kind value_us player\n";
        char line[96];
        for (const Event& e : played.events) {
            std::snprintf(line, sizeof line, "%.3f %d %.1f %d\n",
                          static_cast<double>(e.at - *from) / 1e6, static_cast<int>(e.kind),
                          to_us(e.value), e.player);
            text += line;
        }
        write_file(*out, text);
    }

    if (auto out = args.get("json"); out && !out->empty()) {
        Json j;
        j.str("bench", "flood")
            .num("players", static_cast<int>(player_count))
            .num("seconds", flood_s)
            .num("threads", static_cast<int>(threads))
            .str("load_average", load_average())
            .num("sent", *sent)
            .num("sent_per_s", static_cast<double>(*sent) / flood_s)
            .flag("clean_stop", clean)
            .num("rss_before_kib", rss_before)
            .num("rss_most_kib", rss_most)
            .num("hwm_kib", peak_kib.value_or(0))
            .obj("before", window_json(before))
            .obj("during", window_json(during))
            .obj("after", window_json(after));
        if (taken_rate) {
            j.num("taken_per_s", *taken_rate).num("kernel_dropped", *dropped);
        }
        if (cpu_cores) {
            j.num("cpu_cores", *cpu_cores);
        }
        if (recovered_ms) {
            j.num("recovered_ms", *recovered_ms);
        }
        write_file(*out, j.text() + "\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    return args.has("junk") ? flood(args) : measure(args);
}
