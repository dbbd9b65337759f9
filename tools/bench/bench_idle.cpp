// What the real program costs the machine: CPU time of an idle server (no players) over ten
// seconds, from the kernel's account of its threads, and its resident memory with no players
// and with eight playing (States, eight cars each, one traffic owner with 64 cars and 48
// pedestrians shared with seven followers).
//
//   bench_idle --server build/bench/server/halvard-server [--seconds 10] [--clk-tck 100]
//              [--json out.json]
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "live.hpp"
#include "players.hpp"
#include "stats.hpp"

using namespace halvard;
using namespace halvard::bench;

namespace {

struct Cpu {
    std::int64_t at = 0;
    std::optional<std::int64_t> ns, ticks;
};

Cpu cpu_now(std::int64_t pid) {
    return Cpu{now_ns(), cpu_ns(pid), cpu_ticks(pid)};
}

// Share of one core between two readings, in percent, from the scheduler's nanoseconds.
std::optional<double> core_pct(const Cpu& a, const Cpu& b) {
    if (!a.ns || !b.ns || b.at <= a.at) {
        return std::nullopt;
    }
    return 100.0 * static_cast<double>(*b.ns - *a.ns) / static_cast<double>(b.at - a.at);
}

// The same from utime + stime, which counts in clock ticks.
std::optional<double> core_pct_ticks(const Cpu& a, const Cpu& b, long clk_tck) {
    if (!a.ticks || !b.ticks || b.at <= a.at || clk_tck <= 0) {
        return std::nullopt;
    }
    const double cpu_s = static_cast<double>(*b.ticks - *a.ticks) / static_cast<double>(clk_tck);
    return 100.0 * cpu_s / (static_cast<double>(b.at - a.at) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const auto exe = args.get("server");
    if (!exe || exe->empty()) {
        std::cerr << "usage: bench_idle --server PATH [--seconds 10] [--clk-tck N] [--json FILE]\n";
        return 2;
    }
    const auto seconds = std::clamp(args.number("seconds", 10), 1L, 120L);
    const long clk_tck = args.number("clk-tck", 100);

    net::Init init;
    Scratch scratch("idle");
    if (!scratch.ok()) {
        return 1;
    }
    ServerProcess server(*exe, scratch.path(), bench_ini(false));
    if (!server.ok()) {
        std::cerr << "bench_idle: " << server.error() << "\n";
        return 1;
    }
    const std::int64_t pid = server.pid();

    // Start-up is over after a second; then nothing but the clock drives the server.
    std::this_thread::sleep_for(1500ms);
    const auto rss_empty = vm_kib(pid, "VmRSS");
    const Cpu idle_from = cpu_now(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Cpu idle_to = cpu_now(pid);
    const auto idle_pct = core_pct(idle_from, idle_to);
    const auto idle_pct_stat = core_pct_ticks(idle_from, idle_to, clk_tck);

    std::vector<std::unique_ptr<UdpLink>> links;
    std::vector<UdpLink*> raw;
    std::vector<Seat> seats;
    for (std::size_t i = 0; i < 8; ++i) {
        links.push_back(std::make_unique<UdpLink>(
            IpAddr::v4_of(127, 0, 0, static_cast<std::uint8_t>(100 + i)), server.address()));
        raw.push_back(links.back().get());
        auto w = join(*links.back(), "Idle" + std::to_string(i + 1), 0x1D1E0000u + i);
        if (!w) {
            std::cerr << "bench_idle: player " << i + 1 << " could not join\n";
            return 1;
        }
        seats.push_back(Seat{w->session, w->player});
    }
    PlayOptions opts;
    opts.rate_hz = 30;
    opts.warmup = 0ms;
    opts.longest = 8s;
    opts.cars = 8;
    opts.traffic = true;
    const Cpu busy_from = cpu_now(pid);
    const PlayResult played = play(raw, seats, opts);
    const Cpu busy_to = cpu_now(pid);
    const auto rss_full = vm_kib(pid, "VmRSS");
    const auto hwm = vm_kib(pid, "VmHWM");
    const auto busy_pct = core_pct(busy_from, busy_to);
    std::size_t snapshots = 0;
    for (const Event& e : played.events) {
        snapshots += e.kind == EventKind::SnapshotGap;
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        leave(*links[i], seats[i].session);
    }
    const bool clean = server.stop();

    std::printf("Idle and memory\n");
    if (idle_pct) {
        std::printf("  idle CPU over %ld s         %8.3f %% of one core (utime+stime: %.2f %%)\n",
                    seconds, *idle_pct, idle_pct_stat.value_or(-1));
    }
    std::printf("  resident, no players        %8lld KiB\n",
                static_cast<long long>(rss_empty.value_or(0)));
    std::printf("  resident, 8 players         %8lld KiB (peak %lld KiB)\n",
                static_cast<long long>(rss_full.value_or(0)),
                static_cast<long long>(hwm.value_or(0)));
    if (busy_pct) {
        std::printf("  CPU with 8 players          %8.2f %% of one core (%zu snapshots seen)\n",
                    *busy_pct, snapshots);
    }

    if (auto out = args.get("json"); out && !out->empty()) {
        Json j;
        j.str("bench", "idle")
            .num("seconds", static_cast<int>(seconds))
            .str("load_average", load_average())
            .flag("clean_stop", clean)
            .num("rss_empty_kib", rss_empty.value_or(0))
            .num("rss_8_kib", rss_full.value_or(0))
            .num("hwm_kib", hwm.value_or(0))
            .num("snapshots_seen", static_cast<std::uint64_t>(snapshots));
        if (idle_pct) {
            j.num("idle_pct", *idle_pct);
        }
        if (idle_pct_stat) {
            j.num("idle_pct_stat", *idle_pct_stat);
        }
        if (busy_pct) {
            j.num("busy_pct", *busy_pct);
        }
        write_file(*out, j.text() + "\n");
    }
    return idle_pct && rss_empty && rss_full ? 0 : 1;
}
