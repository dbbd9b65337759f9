#!/usr/bin/env bash
# The soak run: the real server (the release program of BUILD_DIR) plays for SECONDS with
# simulated trainers over UDP and through the WebSocket bridge, while junk and floods arrive
# (tools/soak/junk.py), and is then stopped from its console.
#
#   tools/soak.sh BUILD_DIR SECONDS        (make soak: build/bench, 600 s; CI runs 60 s)
#
# It checks, and prints the figures of:
#   - no crash: the server runs the whole time and exits 0 after `stop`, with nothing on its
#     standard error;
#   - no player wrongly timed out: every simulated player joined and none was timed out or
#     otherwise sent away;
#   - flat memory: resident memory (VmRSS) at the end is less than 1 MiB above what it was
#     after the warm-up;
#   - nothing left over: once the players and the junk have gone, the server has as many
#     threads and open file handles as before they came, and after `stop` the tunnel program
#     it ran is gone too.
# Linux only (it reads /proc); loopback only; every wait is bounded. Exit code 0 when every
# check passes, 1 otherwise, 2 when it could not run. KEEP=1 keeps the work folder.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || exit 2
seconds=$2
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 30 ]; then
    echo "soak.sh: SECONDS must be a whole number, at least 30" >&2
    exit 2
fi
server="$build/server/halvard-server"
bot="$build/tools/halvard-bot"
python=$(command -v /usr/bin/python3 || command -v python3 || true)
for p in "$server" "$bot"; do
    if [ ! -x "$p" ]; then
        echo "soak.sh: $p is missing; build the bench preset first (make soak does)" >&2
        exit 2
    fi
done
if [ -z "$python" ]; then
    echo "soak.sh: python3 is needed for the junk senders" >&2
    exit 2
fi

work=$(mktemp -d "$build/soak.XXXXXX")
cleanup() {
    # Only what this script started and is still running, by its id.
    local p
    for p in $(jobs -p); do
        kill "$p" 2>/dev/null
    done
    for p in $(jobs -p); do
        wait "$p" 2>/dev/null
    done
    exec 3>&- 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then
        echo "soak.sh: kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

failures=()
fail() { failures+=("$1"); }

# Waits up to $2 tenths of a second for command $1 to succeed.
wait_until() {
    local cond=$1 tenths=$2 i
    for ((i = 0; i < tenths; i++)); do
        if eval "$cond"; then return 0; fi
        sleep 0.1
    done
    eval "$cond"
}

# ---- the server, with a stand-in cloudflared so that the bridge runs ----
mkdir -p "$work/bin"
cat >"$work/bin/cloudflared" <<EOF
#!/bin/sh
# Stand-in: says where the quick tunnel is and stays until the server ends it.
echo \$\$ >"$work/bin/pid"
printf '%s\n' "\$@" >"$work/bin/args"
echo "INF |  https://soak-run.trycloudflare.com  |" >&2
echo "INF Registered tunnel connection connIndex=0 location=soak" >&2
exec sleep $((seconds + 300))
EOF
chmod +x "$work/bin/cloudflared"
cat >"$work/halvard-server.ini" <<EOF
name = Soak
max_players = 8
[network]
tunnel = true
upnp = false
EOF
mkfifo "$work/console"
exec 3<>"$work/console"
PATH="$work/bin:$PATH" "$server" --config "$work/halvard-server.ini" --port 0 \
    <&3 >"$work/out.txt" 2>"$work/err.txt" &
spid=$!

if ! wait_until "grep -q '^  On this PC: ' '$work/out.txt'" 100; then
    echo "soak.sh: the server printed no banner" >&2
    cat "$work/err.txt" >&2
    exit 2
fi
port=$(sed -n 's/^  On this PC: *127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out.txt" | head -n 1)
if ! wait_until "grep -q '^Friends join at https://soak-run' '$work/out.txt' && [ -s '$work/bin/args' ]" 100; then
    echo "soak.sh: the tunnel stand-in was not announced" >&2
    exit 2
fi
bport=$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/bin/args" | head -n 1)
standin=$(cat "$work/bin/pid")

count() { find "/proc/$spid/$1" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$spid/status" 2>/dev/null; }
threads_quiet_start=$(count task)
fds_quiet_start=$(count fd)

# ---- players, then junk ----
players=6
bridge_players=3
"$bot" play "127.0.0.1:$port" --players "$players" --bridge "ws://127.0.0.1:$bport" \
    --bridge-players "$bridge_players" --seconds "$seconds" --name soak >"$work/bots.txt" 2>&1 &
botpid=$!
if ! wait_until "[ \$(grep -c '^soak[0-9]* joined from' '$work/out.txt') -ge $players ]" 150; then
    fail "not every simulated player joined within 15 s"
fi
junk_seconds=$((seconds - 5))
"$python" "$root/tools/soak/junk.py" --udp "127.0.0.1:$port" --ws "127.0.0.1:$bport" \
    --seconds "$junk_seconds" --out "$work/junk.txt" &
junkpid=$!

# ---- watching: one sample a second ----
warm=$((seconds / 4))
[ "$warm" -lt 15 ] && warm=15
[ "$warm" -gt 120 ] && warm=120
echo "second rss_kib threads fds" >"$work/samples.txt"
crashed=0
for ((s = 1; s <= seconds; s++)); do
    sleep 1
    if ! kill -0 "$spid" 2>/dev/null; then
        crashed=1
        break
    fi
    echo "$s $(rss) $(count task) $(count fd)" >>"$work/samples.txt"
done
if [ "$crashed" = 1 ]; then
    fail "the server ended during the run (second $s)"
fi

# The players leave by themselves at the end of their time; the junk ends before them.
for p in "$botpid" "$junkpid"; do
    for ((i = 0; i < 300 && $(kill -0 "$p" 2>/dev/null && echo 1 || echo 0) == 1; i++)); do
        sleep 0.1
    done
done
wait "$botpid"
bot_code=$?
wait "$junkpid"

# A median over the samples of seconds [a, b].
median_rss() {
    awk -v a="$1" -v b="$2" 'NR > 1 && $1 >= a && $1 <= b { print $2 }' "$work/samples.txt" |
        sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}
rss_warm=$(median_rss "$warm" $((warm + 4)))
last=$(tail -n 1 "$work/samples.txt" | cut -d' ' -f1)
rss_end=$(median_rss $((last - 4)) "$last")
rss_peak=$(awk 'NR > 1 && $2 > m { m = $2 } END { print m + 0 }' "$work/samples.txt")
growth=$((rss_end - rss_warm))
if [ "$crashed" = 0 ] && [ "$growth" -ge 1024 ]; then
    fail "resident memory grew by $growth KiB after the warm-up (limit 1024)"
fi

# Quiet again: the peers of the bridge and the flood's sockets are gone.
threads_quiet_end=-1
fds_quiet_end=-1
if [ "$crashed" = 0 ]; then
    wait_until "[ \$(count task) -eq $threads_quiet_start ] && [ \$(count fd) -eq $fds_quiet_start ]" 50
    threads_quiet_end=$(count task)
    fds_quiet_end=$(count fd)
    [ "$threads_quiet_end" -ne "$threads_quiet_start" ] &&
        fail "threads: $threads_quiet_start before the players came, $threads_quiet_end after they left"
    [ "$fds_quiet_end" -ne "$fds_quiet_start" ] &&
        fail "file handles: $fds_quiet_start before the players came, $fds_quiet_end after they left"
    cpu=$(awk '{ printf "%.1f", ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$spid/stat")
fi

# ---- the stop ----
stop_ms=-1
code=-1
if [ "$crashed" = 0 ]; then
    t0=$(date +%s%N)
    echo stop >&3
    for ((i = 0; i < 150 && $(kill -0 "$spid" 2>/dev/null && echo 1 || echo 0) == 1; i++)); do
        sleep 0.1
    done
    if kill -0 "$spid" 2>/dev/null; then
        fail "the server did not end within 15 s of stop"
    else
        stop_ms=$((($(date +%s%N) - t0) / 1000000))
    fi
fi
wait "$spid"
code=$?
[ "$code" -ne 0 ] && fail "the server's exit code was $code"
[ -s "$work/err.txt" ] && fail "the server wrote on standard error: $(head -c 300 "$work/err.txt")"
if kill -0 "$standin" 2>/dev/null; then
    fail "the tunnel stand-in (pid $standin) outlived the server"
fi

# ---- the players' side ----
[ "$bot_code" -ne 0 ] && fail "not every simulated player got a Welcome (halvard-bot exit $bot_code)"
timed_out=$(grep -cE '^soak[0-9]+ left \(timed out\)' "$work/out.txt")
[ "$timed_out" -ne 0 ] && fail "$timed_out simulated players were timed out"
sent_away=$(grep -E '^soak[0-9]+ \(#' "$work/bots.txt" | grep -vc '; no Bye$')
[ "$sent_away" -ne 0 ] && fail "$sent_away simulated players were sent away (see their Bye)"
junk_players=$(grep -cE '^(junk|wsjunk)[0-9]* joined from' "$work/out.txt")
junk_timed_out=$(grep -cE '^(junk|wsjunk)[0-9]* left \(timed out\)' "$work/out.txt")

echo "soak: $seconds s against $server (UDP port $port, bridge port $bport)"
echo "players: $players ($bridge_players through the bridge); timed out: $timed_out; sent away: $sent_away"
grep -E '^soak[0-9]+ \(#' "$work/bots.txt" | sed 's/; traffic.*//; s/^/  /'
echo "junk sent: $(cat "$work/junk.txt" 2>/dev/null || echo none)"
echo "junk that joined: $junk_players (timed out later: $junk_timed_out)"
echo "memory: VmRSS $rss_warm KiB after the ${warm} s warm-up, $rss_end KiB at the end (growth $growth KiB, limit 1024), peak $rss_peak KiB"
echo "threads: $threads_quiet_start before the players, $threads_quiet_end after; file handles: $fds_quiet_start before, $fds_quiet_end after"
echo "server CPU: ${cpu:-?} s over the run; stop: exit $code after $stop_ms ms"
if [ ${#failures[@]} -eq 0 ]; then
    echo "result: pass"
    exit 0
fi
echo "result: FAIL"
for f in "${failures[@]}"; do
    echo "  - $f"
done
KEEP=1
exit 1
