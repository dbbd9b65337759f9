#!/usr/bin/env python3
"""Turns the results that tools/bench/run.sh collected into a table on the console and into
docs/performance.md with its latency plot. The part of the document between the findings
markers is written by hand and kept from one run to the next."""

import argparse
import datetime
import glob
import json
import os
import platform
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import plot  # noqa: E402

# The relay paths as the document lists them; the bare relay first, as the others are measured
# against it.
RELAY_PATHS = ('bare', 'bare_ws', 'handoff', 'udp', 'ws')

FINDINGS_BEGIN = '<!-- findings: kept by tools/bench/report.py, edit freely -->'
FINDINGS_END = '<!-- end of findings -->'
PLOT_NAME = 'performance-latency.png'


def load(path):
    try:
        with open(path, encoding='utf-8') as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def machine():
    model = 'unknown'
    try:
        with open('/proc/cpuinfo', encoding='utf-8') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ''
    try:
        with open('/proc/meminfo', encoding='utf-8') as f:
            for line in f:
                if line.startswith('MemTotal:'):
                    mem = '%.1f GiB' % (int(line.split()[1]) / 1048576)
                    break
    except OSError:
        pass
    return {
        'nproc': len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.cpu_count(),
        'cpu': model,
        'kernel': platform.release(),
        'memory': mem,
    }


def gbench(doc):
    """Median real time (us) and counters of each Google Benchmark, by name."""
    out = {}
    if not doc:
        return out
    for b in doc.get('benchmarks', []):
        name = b.get('run_name', b.get('name', '')).split('/')[0]
        if b.get('error_occurred'):
            out[name] = {'error': b.get('error_message', 'error')}
            continue
        if b.get('run_type') == 'aggregate' and b.get('aggregate_name') != 'median':
            continue
        if name in out and b.get('run_type') != 'aggregate':
            continue
        unit = {'ns': 1e-3, 'us': 1.0, 'ms': 1e3, 's': 1e6}.get(b.get('time_unit', 'us'), 1.0)
        entry = {'us': b['real_time'] * unit}
        for k, v in b.items():
            if k in ('tick_share_pct', 'datagrams', 'bytes', 'relayed', 'parts', 'per_part_us'):
                entry[k] = v
        out[name] = entry
    return out


def fmt(v, pattern='%.1f'):
    return '-' if v is None else pattern % v


class Goal:
    """One goal of the benchmarks: a figure of the last run against its limit, which it must stay
    under (`at_most` False) or not exceed (`at_most` True)."""

    def __init__(self, gid, measured, limit, unit, at_most=False, detail=''):
        self.id = gid
        self.measured = measured
        self.limit = limit
        self.unit = unit
        self.at_most = at_most
        self.detail = detail

    def met(self):
        if self.measured is None:
            return False
        return self.measured <= self.limit if self.at_most else self.measured < self.limit

    def verdict(self):
        return 'pass' if self.met() else 'miss'

    def shown(self):
        """The measured figure with its unit and, where it has one, its reference."""
        if self.measured is None:
            return 'not measured'
        text = '%.2f%s' % (self.measured, self.unit)
        return text + (' (%s)' % self.detail if self.detail else '')

    def limit_shown(self):
        return '%s %g%s' % ('at most' if self.at_most else 'under', self.limit, self.unit)

    def tsv(self):
        measured = '-' if self.measured is None else '%.6g' % self.measured
        return '%s\t%s\t%g\t%s' % (self.id, measured, self.limit, self.verdict())


def ratio_goal(gid, target, key, limit, bare):
    """A latency ratio of one path to the bare relay, measured in the same run."""
    if not target or key + '_ratio' not in target:
        return Goal(gid, None, limit, 'x', True)
    detail = '%.1f us vs %.1f us' % (target[key + '_us'], bare[key + '_us']) if bare else ''
    return Goal(gid, target[key + '_ratio'], limit, 'x', True, detail)


def cpu_goal(udp, bare):
    """The server's CPU time per datagram handled against the bare relay's, same load, same run."""
    if not udp or 'cpu_ratio' not in udp:
        return Goal('cpu_per_datagram', None, 1.5, 'x', True)
    detail = '%.1f us vs %.1f us of CPU per datagram' % (
        udp['cpu_ns_per_datagram'] / 1000.0, bare['cpu_ns_per_datagram'] / 1000.0)
    return Goal('cpu_per_datagram', udp['cpu_ratio'], 1.5, 'x', True, detail)


def busy_threads(ctx):
    """The threads that switched, by name, with their context switches."""
    named = {}
    for t in ctx.get('threads', []):
        if t['switches'] > 0:
            name = t['thread'].split(' (')[0]
            named[name] = named.get(name, 0) + t['switches']
    return ', '.join('%s %d' % (n, c) for n, c in sorted(named.items(), key=lambda x: -x[1]))


def ctx_goal(idle):
    """Context switches of all the server's threads in 10 s with the tunnel on, nobody playing."""
    ctx = idle.get('idle_tunnel_ctx')
    if not ctx:
        return Goal('idle_tunnel_ctx', None, 30, '', True)
    return Goal('idle_tunnel_ctx', ctx['total'], 30, '', True, busy_threads(ctx) or 'no thread')


def goals_of(server, relay, idle, flood):
    t = (relay or {}).get('targets', {})
    udp, bare, ws = t.get('udp'), t.get('bare'), t.get('ws')
    tick = server.get('BM_tick_full', {})
    intake = server.get('BM_on_datagram_traffic_set', {})
    idle = idle or {}
    return [
        ratio_goal('relay_p50', udp, 'p50', 1.15, bare),
        ratio_goal('relay_p99', udp, 'p99', 1.3, bare),
        ratio_goal('ws_p50', ws, 'p50', 1.10, bare),
        ratio_goal('ws_p99', ws, 'p99', 1.3, bare),
        Goal('tick_full', tick.get('us'), 50.0, ' us'),
        Goal('set_intake', intake.get('us'), 30.0, ' us'),
        Goal('idle_cpu', idle.get('idle_pct'), 0.03, ' %'),
        ctx_goal(idle),
        cpu_goal(udp, bare),
        Goal('rss', idle['rss_8_kib'] / 1024.0 if 'rss_8_kib' in idle else None, 8.0, ' MiB'),
        Goal('flood_snapshot_p99', flood['during']['snapshot_p99_ms'] if flood else None, 60.0,
             ' ms'),
    ]


# How each goal is measured, for the document.
GOALS_MEASURED = [
    '`relay_p50`, `relay_p99`, `ws_p50`, `ws_p99`: `bench_relay`; the ratio of the path\'s latency '
    'percentile (State send to PlayerUpdate receipt, over every round) to the bare relay\'s, '
    'with the same players and rounds interleaved in the same run.',
    '`tick_full`, `set_intake`: `bench_server`, median of five repetitions of `BM_tick_full` and '
    'of `BM_on_datagram_traffic_set` (all 7 parts of a set of 64 cars with looks and 48 '
    'pedestrians, from the datagrams through `Server::on_datagram`).',
    '`idle_cpu`: `bench_idle`; the server with no players for 10 s, its CPU time summed over '
    '/proc/PID/task/*/schedstat (the scheduler\'s nanoseconds, not clock ticks), as a share of '
    'one core.',
    '`idle_tunnel_ctx`: `bench_idle`; the server with the tunnel on (a stand-in for the tunnel '
    'program that announces an address and stays) and no players, 2 s after the announcement: '
    'voluntary + involuntary context switches over 10 s, summed over /proc/PID/task/*/status; '
    'the threads that switched are named beside the figure.',
    '`cpu_per_datagram`: `bench_relay`, during its rounds (8 players, each sending 80 States a '
    'second, every State relayed to the other seven): CPU time while the players play divided '
    'by the datagrams handled, which are counted the same way for both from the players\' side: '
    'every datagram they sent to it and every datagram they got back from it (the server\'s '
    'snapshots included). The server\'s CPU time is that of all its threads '
    '(/proc/PID/task/*/schedstat); the bare relay runs as a thread of the benchmark, so its CPU '
    'time is that thread\'s own (/proc/self/task/TID/schedstat), which leaves the simulated '
    'players out. The goal is the ratio of the two.',
    '`rss`: `bench_idle`; VmRSS of /proc/PID/status after 8 players played for 8 s (States, 8 cars '
    'each, one traffic owner).',
    '`flood_snapshot_p99`: `bench_flood`; the p99 of the intervals between snapshots the 8 '
    'players received during the junk flood, in the median run of three.',
]


def floor_line(targets):
    """The bridge against the floor of its own transport, the bare WebSocket relay."""
    ws, floor = targets.get('ws'), targets.get('bare_ws')
    if not ws or not floor:
        return []
    return ['Against the bare WebSocket relay, the floor of its transport, the bridge measures '
            '%.2fx at p50 and %.2fx at p99; the bare WebSocket relay itself measures %.2fx and '
            '%.2fx of the bare relay.' % (ws['p50_us'] / floor['p50_us'],
                                          ws['p99_us'] / floor['p99_us'], floor['p50_ratio'],
                                          floor['p99_ratio']), '']


def wake_section(wakes):
    """The main loop's wake, alone and beside a full bridge of idle connections."""
    rows = [('BM_loop_wake', 'a UDP socket watched alone'),
            ('BM_loop_wake_full_bridge', 'beside 72 idle bridge connections (64 handshakes, 8 peers)')]
    shown = [(label, wakes[key]) for key, label in rows if key in wakes]
    if not shown:
        return []
    out = ['### The loop\'s wake', '',
           '`bench_poller`, median of five repetitions: a datagram sent on loopback to a watched '
           'UDP socket, the poller\'s wait that it ends and the batch read that takes it.', '',
           '| watched | time us |', '|---|---|']
    for label, b in shown:
        out.append('| %s | %s |' % (label, 'failed: ' + b['error'] if 'error' in b
                                    else '%.2f' % b['us']))
    out.append('')
    return out


def round_table(targets):
    """The latency ratios to the bare relay round by round, one row per path and percentile:
    each round plays every path once, close together in time, so a busy spell of the machine
    shows as one odd round rather than in the totals."""
    paths = [targets[k] for k in RELAY_PATHS[1:]
             if k in targets and targets[k].get('round_ratios')]
    if not paths:
        return []
    rounds = max(len(r['round_ratios']) for r in paths)
    out = ['Round by round, against the bare relay of the same round:', '',
           '| path | ratio | ' + ' | '.join('round %d' % (i + 1) for i in range(rounds)) + ' |',
           '|---|---|' + '---|' * rounds]
    for r in paths:
        for column, label in ((0, 'p50 / bare'), (1, 'p99 / bare')):
            cells = ['%.2f' % pair[column] for pair in r['round_ratios']]
            cells += ['-'] * (rounds - len(cells))
            out.append('| %s | %s | %s |' % (r['name'], label, ' | '.join(cells)))
    out.append('')
    return out


def write_goals_tsv(path, goals):
    with open(path, 'w', encoding='utf-8') as f:
        for g in goals:
            f.write(g.tsv() + '\n')


def median_run(runs, key):
    """The run whose `key` (in its during-flood window) is the median of all runs."""
    usable = [r for r in runs if r and r.get('during', {}).get(key) is not None]
    if not usable:
        return None
    usable.sort(key=lambda r: r['during'][key])
    return usable[(len(usable) - 1) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dir', required=True, help='folder with the result files')
    ap.add_argument('--doc', required=True, help='the Markdown file to write')
    ap.add_argument('--nice', default='', help='the nice value the live runs had, if any')
    ap.add_argument('--goals', required=True, help='the goals file to write (goals.tsv)')
    a = ap.parse_args()

    server = gbench(load(os.path.join(a.dir, 'server.json')))
    wakes = gbench(load(os.path.join(a.dir, 'poller.json')))
    relay = load(os.path.join(a.dir, 'relay.json'))
    idle = load(os.path.join(a.dir, 'idle.json'))
    floods = [load(p) for p in sorted(glob.glob(os.path.join(a.dir, 'flood-*.json')))]
    flood = median_run(floods, 'snapshot_p99_ms')
    m = machine()

    t = (relay or {}).get('targets', {})
    goals = goals_of(server, relay, idle, flood)
    write_goals_tsv(a.goals, goals)

    # ---- the console ----
    print()
    print('%-20s %-58s %-16s %s' % ('Goal', 'Measured', 'Limit', 'Verdict'))
    for g in goals:
        print('%-20s %-58s %-16s %s' % (g.id, g.shown(), g.limit_shown(), g.verdict()))
    print()
    print('Wrote %s' % a.goals)

    # ---- the document ----
    kept = None
    if os.path.exists(a.doc):
        with open(a.doc, encoding='utf-8') as f:
            old = f.read()
        if FINDINGS_BEGIN in old and FINDINGS_END in old:
            kept = old[old.index(FINDINGS_BEGIN) + len(FINDINGS_BEGIN):old.index(FINDINGS_END)]
    if kept is None:
        kept = '\n(No findings written yet.)\n'

    loads = sorted({d.get('load_average') for d in [relay, idle] + floods if d})
    when = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    L = []
    L.append('# Performance')
    L.append('')
    L.append('How fast the Halvard server is, measured on this machine with `make bench`. The '
             'figures below come from the last run; the findings at the end explain them.')
    L.append('')
    L.append('## How to reproduce')
    L.append('')
    L.append('```')
    L.append('make bench                      # preset bench (Release, g++), build, then the line below')
    L.append('tools/bench/run.sh build/bench  # run every benchmark again, rewrite this page and its plot')
    L.append('BENCH_NICE=-15 tools/bench/run.sh build/bench  # the same with the live runs at a raised priority (root)')
    L.append('```')
    L.append('')
    L.append('The programs can also be run one by one (all talk to loopback only):')
    L.append('')
    L.append('```')
    L.append('build/bench/tools/bench_server --benchmark_repetitions=5 --benchmark_report_aggregates_only=true')
    L.append('build/bench/tools/bench_poller --benchmark_repetitions=5 --benchmark_report_aggregates_only=true')
    L.append('build/bench/tools/bench_relay --server build/bench/server/halvard-server [--samples 48000] [--rounds 12]')
    L.append('build/bench/tools/bench_flood --server build/bench/server/halvard-server [--seconds 10]')
    L.append('build/bench/tools/bench_idle  --server build/bench/server/halvard-server --clk-tck $(getconf CLK_TCK)')
    L.append('```')
    L.append('')
    L.append('## Machine')
    L.append('')
    L.append('| | |')
    L.append('|---|---|')
    L.append('| CPU | %s |' % m['cpu'])
    L.append('| nproc | %s |' % m['nproc'])
    L.append('| memory | %s |' % m['memory'])
    L.append('| kernel | %s |' % m['kernel'])
    L.append('| run | %s |' % when)
    L.append('| load average during the live runs | %s |' % ('; '.join(loads) if loads else '-'))
    L.append('| priority of the live runs | %s |' % (
        'nice %s (BENCH_NICE)' % a.nice if a.nice else 'as started (BENCH_NICE unset)'))
    L.append('')
    L.append('The machine is shared (other builds and tests run beside the benchmarks), so '
             'latencies and CPU shares vary from run to run; the load average above says how busy '
             'it was.')
    L.append('')
    L.append('## Goals')
    L.append('')
    L.append('| id | measured | limit | verdict |')
    L.append('|---|---|---|---|')
    for g in goals:
        L.append('| %s | %s | %s | %s |' % (
            g.id, g.shown(), g.limit_shown(), 'pass' if g.met() else '**miss**'))
    L.append('')
    L.append('`make bench` also writes them to build/bench/goals.tsv, one line a goal: id, '
             'measured, limit, verdict (pass or miss), tab-separated; a goal not measured is a '
             'miss.')
    L.append('')
    L.append('### How the goals are measured')
    L.append('')
    for line in GOALS_MEASURED:
        L.append('- ' + line)
    L.append('')

    L.append('## Relay latency')
    L.append('')
    if relay:
        L.append('Time from one simulated player\'s `State` send to another\'s receipt of the '
                 '`PlayerUpdate`: %d players on loopback, each sending %g States a second '
                 '(`player_rate = 60`), every State relayed to the seven others, against the '
                 'release program. The bare relay is a single thread that receives each datagram '
                 'and sends it on to the other players: the floor of kernel and thread costs. The '
                 'bare WebSocket relay is the same over a WebSocket connection per player: a '
                 'single thread that unmasks each frame and writes it to the other players\' '
                 'connections, the floor of the bridge\'s transport (TCP and the framing). The '
                 'two-thread relay hands each datagram from a receive thread through one of the '
                 'server\'s channels to a second thread that sends it on: what a hand-over between '
                 'threads costs without any of the server (the server\'s loop reads its own '
                 'sockets, so it makes none). The same client plays against all '
                 'five, in %d interleaved rounds, each round starting one path further on. The '
                 'bridge path is a WebSocket connection per player to the tunnel bridge (tunnel = '
                 'true, with a stand-in for the tunnel program).'
                 % (relay['players'], relay['rate_hz'], relay['rounds']))
        L.append('')
        L.append('| path | samples | p50 us | p90 us | p99 us | p99.9 us | max us | p50 / bare | '
                 'p99 / bare | CPU us per datagram | CPU / bare |')
        L.append('|---|---|---|---|---|---|---|---|---|---|---|')
        for key in RELAY_PATHS:
            r = t.get(key)
            if not r:
                continue
            cpu = r.get('cpu_ns_per_datagram')
            L.append('| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %s | %s |' % (
                r['name'], r['samples'], r['p50_us'], r['p90_us'], r['p99_us'], r['p999_us'],
                r['max_us'], r['p50_ratio'], r['p99_ratio'], fmt(cpu and cpu / 1000.0, '%.1f'),
                fmt(r.get('cpu_ratio'), '%.2f')))
        L.append('')
        L.extend(floor_line(t))
        L.extend(round_table(t))
        L.append('![Relay latency by percentile](%s)' % PLOT_NAME)
        L.append('')
        colours = {'bare': (110, 110, 110), 'bare_ws': (148, 103, 189), 'handoff': (44, 160, 44),
                   'udp': (31, 119, 180), 'ws': (214, 95, 14)}
        series = [(t[k]['name'].replace(',', ''), colours[k], t[k]['curve'])
                  for k in RELAY_PATHS if k in t and t[k].get('curve')]
        if series:
            png = plot.latency_chart(series, 'relay latency, %d players' % relay['players'])
            with open(os.path.join(os.path.dirname(os.path.abspath(a.doc)), PLOT_NAME), 'wb') as f:
                f.write(png)
    else:
        L.append('Not measured in the last run.')
        L.append('')

    L.append('## Tick and handler cost')
    L.append('')
    L.append('Google Benchmark of the `Server` entry points with hand-made time, median of five '
             'repetitions. The full house: 8 players within each other\'s stream radius, 8 cars '
             'each, one traffic owner reporting 64 cars (each with a look) and 48 pedestrians, '
             '7 followers; between two timed ticks the benchmark plays the 50 ms of datagrams '
             'that lead up to them (every player\'s State and car updates, the owner\'s whole set '
             'or update).')
    L.append('')
    L.append('| benchmark | time us | share of the 50 ms tick | datagrams out | bytes out |')
    L.append('|---|---|---|---|---|')
    labels = [
        ('BM_tick_full', '`Server::tick`, the full house'),
        ('BM_tick_no_traffic', '`Server::tick`, 8 players and 64 cars, no traffic'),
        ('BM_tick_empty', '`Server::tick`, no players'),
        ('BM_on_datagram_state', '`on_datagram`: a State relayed to 7 players'),
        ('BM_on_datagram_traffic_set', '`on_datagram`: a whole traffic set (all its parts)'),
        ('BM_on_datagram_traffic_update', '`on_datagram`: a traffic update of 16 cars'),
    ]
    for key, label in labels:
        b = server.get(key)
        if not b:
            continue
        if 'error' in b:
            L.append('| %s | failed: %s | | | |' % (label, b['error']))
            continue
        share = b.get('tick_share_pct')
        if share is None:
            share = 100.0 * b['us'] / 50000.0
        extra_out = fmt(b.get('datagrams'), '%.1f') if 'datagrams' in b else (
            fmt(b.get('relayed'), '%.0f') if 'relayed' in b else '-')
        L.append('| %s | %.2f | %.3f %% | %s | %s |' % (
            label, b['us'], share, extra_out, fmt(b.get('bytes'), '%.0f')))
    if 'BM_on_datagram_traffic_set' in server and 'per_part_us' in server['BM_on_datagram_traffic_set']:
        s = server['BM_on_datagram_traffic_set']
        L.append('')
        L.append('The whole set is %d datagrams, %.1f us each.' % (s['parts'], s['per_part_us']))
    L.append('')
    L.extend(wake_section(wakes))

    L.append('## Under flood')
    L.append('')
    if flood:
        L.append('While 8 simulated players play (30 States a second each, 8 cars each, one '
                 'traffic owner), another process sends junk (wrong magic, malformed packets, '
                 'oversized datagrams, other protocol versions) from %d threads as fast as it can '
                 'for %.0f s. "Taken in" is what the kernel delivered to the server\'s socket: sent '
                 'minus the datagrams the kernel dropped because the socket\'s buffer was full. '
                 'The run shown is the median of %d by snapshot p99.'
                 % (flood['threads'], flood['seconds'], len([f for f in floods if f])))
        L.append('')
        L.append('| | |')
        L.append('|---|---|')
        L.append('| junk sent | %.0f datagrams/s |' % flood['sent_per_s'])
        if 'taken_per_s' in flood:
            L.append('| taken in by the server | %.0f datagrams/s (%d dropped by the kernel) |' % (
                flood['taken_per_s'], flood['kernel_dropped']))
        if 'cpu_cores' in flood:
            L.append('| server CPU during the flood | %.2f cores |' % flood['cpu_cores'])
        L.append('| resident memory | %d KiB before, %d KiB at most |' % (
            flood['rss_before_kib'], flood['rss_most_kib']))
        if 'recovered_ms' in flood:
            L.append('| relays back to normal | %d ms after the flood |' % flood['recovered_ms'])
        L.append('')
        L.append('| window | snapshot p50 ms | snapshot p99 ms | snapshot max ms | relay p50 us | relay p99 us | relays delivered | farewells |')
        L.append('|---|---|---|---|---|---|---|---|')
        for w in ('before', 'during', 'after'):
            x = flood[w]
            L.append('| %s | %.1f | %.1f | %.1f | %.0f | %.0f | %.1f %% | %d |' % (
                w, x['snapshot_p50_ms'], x['snapshot_p99_ms'], x['snapshot_max_ms'],
                x['relay_p50_us'], x['relay_p99_us'], 100.0 * x['relays_delivered'], x['byes']))
        if len([f for f in floods if f]) > 1:
            L.append('')
            L.append('Snapshot p99 during the flood in every run: %s ms.' % ', '.join(
                '%.1f' % f['during']['snapshot_p99_ms'] for f in floods if f))
    else:
        L.append('Not measured in the last run.')
    L.append('')

    L.append('## Idle and memory')
    L.append('')
    if idle:
        L.append('| | |')
        L.append('|---|---|')
        L.append('| idle CPU over %d s, no players | %s %% of one core (scheduler time of all '
                 'threads; utime + stime from /proc/PID/stat: %s %%) |' % (
                     idle['seconds'], fmt(idle.get('idle_pct'), '%.3f'),
                     fmt(idle.get('idle_pct_stat'), '%.2f')))
        L.append('| resident memory (VmRSS), no players | %d KiB |' % idle['rss_empty_kib'])
        L.append('| resident memory (VmRSS), 8 players playing | %d KiB |' % idle['rss_8_kib'])
        if 'busy_pct' in idle:
            L.append('| CPU with 8 players playing (30 States/s, 8 cars each, traffic) | %.2f %% '
                     'of one core |' % idle['busy_pct'])
        for key, label in (('idle_ctx', 'no players'),
                           ('idle_tunnel_ctx', 'tunnel on, no players')):
            if key in idle:
                L.append('| context switches in %d s, %s | %d (%s) |' % (
                    idle['seconds'], label, idle[key]['total'],
                    busy_threads(idle[key]) or 'no thread switched'))
    else:
        L.append('Not measured in the last run.')
    L.append('')

    L.append('## Findings')
    L.append(FINDINGS_BEGIN + kept + FINDINGS_END)
    L.append('')

    with open(a.doc, 'w', encoding='utf-8') as f:
        f.write('\n'.join(L))
    print('Wrote %s' % a.doc)
    return 0


if __name__ == '__main__':
    sys.exit(main())
