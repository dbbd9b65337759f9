// What the real program costs the machine: CPU time of an idle server (no players) over ten
// seconds, from the kernel's account of its threads, and its resident memory with no players
// and with eight playing (States, eight cars each, one traffic owner with 64 cars and 48
// pedestrians shared with seven followers). Then how often an idle server's threads wake: the
// context switches of every thread over ten seconds with nobody playing, without the tunnel and
// with it (a stand-in for the tunnel program, which is this program under that name).
//
//   bench_idle --server build/bench/server/halvard-server [--seconds 10] [--clk-tck 100]
//              [--json out.json]
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "cloudflared_standin.hpp"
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

// ---- context switches ----

// One thread's name and its voluntary and involuntary context switches so far.
struct ThreadSwitches {
    std::string name;
    std::int64_t switches = 0;
};

// Every thread of `pid`, by thread id, from /proc/PID/task/*/status and comm.
std::map<std::int64_t, ThreadSwitches> switches_of(std::int64_t pid) {
    std::map<std::int64_t, ThreadSwitches> out;
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        const auto comm = read_file(entry.path() / "comm");
        if (!comm) {
            continue;
        }
        const auto voluntary = status_number(entry.path() / "status", "voluntary_ctxt_switches");
        const auto involuntary =
            status_number(entry.path() / "status", "nonvoluntary_ctxt_switches");
        if (!voluntary || !involuntary) {
            continue;
        }
        std::string name = *comm;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        out[std::atoll(entry.path().filename().string().c_str())] =
            ThreadSwitches{name, *voluntary + *involuntary};
    }
    return out;
}

// Context switches per thread between two readings; a thread born in between counts whole.
struct Switches {
    std::int64_t total = 0;
    std::vector<std::pair<std::string, std::int64_t>> threads;  // "name (tid)", switches
};

Switches switches_between(const std::map<std::int64_t, ThreadSwitches>& from,
                          const std::map<std::int64_t, ThreadSwitches>& to) {
    Switches out;
    for (const auto& [tid, now] : to) {
        const auto before = from.find(tid);
        const std::int64_t made =
            now.switches - (before == from.end() ? 0 : before->second.switches);
        out.total += made;
        out.threads.emplace_back(now.name + " (" + std::to_string(tid) + ")", made);
    }
    return out;
}

Switches count_switches(std::int64_t pid, std::chrono::seconds window) {
    const auto from = switches_of(pid);
    std::this_thread::sleep_for(window);
    return switches_between(from, switches_of(pid));
}

void print_switches(const char* what, const Switches& s, long seconds) {
    std::printf("  context switches, %-22s %5lld in %ld s\n", what, static_cast<long long>(s.total),
                seconds);
    for (const auto& [thread, made] : s.threads) {
        std::printf("      %-32s %5lld\n", thread.c_str(), static_cast<long long>(made));
    }
}

Json switches_json(const Switches& s) {
    std::vector<Json> threads;
    for (const auto& [thread, made] : s.threads) {
        Json t;
        t.str("thread", thread).num("switches", made);
        threads.push_back(std::move(t));
    }
    Json j;
    j.num("total", s.total).list("threads", threads);
    return j;
}

// The server with the tunnel on and nobody playing, after it has announced the tunnel and
// settled: its context switches over `window`. None when the tunnel did not come up.
std::optional<Switches> tunnel_idle_switches(const fs::path& exe, std::chrono::seconds window) {
    Scratch scratch("idle-tunnel");
    if (!scratch.ok()) {
        return std::nullopt;
    }
    const fs::path bin = scratch.path() / "bin";
    std::error_code ec;
    fs::create_directory(bin, ec);
    const auto standin = test::StandIn::create(
        bin, test::quick_tunnel_script("https://halvard-bench.trycloudflare.com"));
    if (!standin) {
        std::cerr << "bench_idle: no stand-in for the tunnel program\n";
        return std::nullopt;
    }
    ServerProcess server(exe, scratch.path(), bench_ini(true),
                         {{"PATH", test::path_with(*standin)}});
    if (!server.ok()) {
        std::cerr << "bench_idle: " << server.error() << "\n";
        return std::nullopt;
    }
    bool announced = false;
    for (int i = 0; i < 500 && !announced; ++i) {
        announced = server.output().find("Friends join at") != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    if (!announced) {
        std::cerr << "bench_idle: the tunnel was not announced: " << server.output() << "\n";
        return std::nullopt;
    }
    std::this_thread::sleep_for(2s);  // start-up is over
    const Switches made = count_switches(server.pid(), window);
    server.stop();
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the server as its tunnel program: play that part instead.
    if (auto code = test::run_if_standin(argc, argv)) {
        return *code;
    }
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
    const Switches idle_switches = count_switches(pid, std::chrono::seconds(seconds));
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
    const auto tunnel_switches = tunnel_idle_switches(*exe, std::chrono::seconds(seconds));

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
    print_switches("no players:", idle_switches, seconds);
    if (tunnel_switches) {
        print_switches("tunnel on, no players:", *tunnel_switches, seconds);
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
        j.obj("idle_ctx", switches_json(idle_switches));
        if (tunnel_switches) {
            j.obj("idle_tunnel_ctx", switches_json(*tunnel_switches));
        }
        write_file(*out, j.text() + "\n");
    }
    return idle_pct && rss_empty && rss_full ? 0 : 1;
}
