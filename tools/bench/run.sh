#!/usr/bin/env bash
# Runs every benchmark against the programs in BUILD_DIR (a build of the `bench` preset),
# prints their figures and the goals, writes the goals to BUILD_DIR/goals.tsv (id, measured,
# limit, verdict; tab-separated) and rewrites docs/performance.md and its latency plot.
#
#   tools/bench/run.sh BUILD_DIR
#
#   FLOOD_RUNS=N    flood runs (3); the report shows the median one
#   BENCH_NICE=N    run the live benchmarks (and so the server) under `nice -n N`; on a shared
#                   machine a raised priority (negative N, as root) keeps other work from
#                   deciding the latency tail. Off by default: figures as the machine gives them.
#
# Everything talks to loopback only, and every program runs under a time limit.
set -euo pipefail

build=${1:?usage: tools/bench/run.sh BUILD_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$build" && pwd)
server="$build/server/halvard-server"
tools="$build/tools"
flood_runs=${FLOOD_RUNS:-3}
live=()
if [[ -n ${BENCH_NICE:-} ]]; then
  live=(nice -n "$BENCH_NICE")
fi

for p in "$server" "$tools/bench_server" "$tools/bench_poller" "$tools/bench_relay" "$tools/bench_flood" "$tools/bench_idle"; do
  if [[ ! -x $p ]]; then
    echo "run.sh: $p is missing; build the bench preset first (make bench)" >&2
    exit 1
  fi
done
if ! command -v python3 >/dev/null; then
  echo "run.sh: python3 is needed for the report" >&2
  exit 1
fi

mkdir -p "$root/docs"
results=$(mktemp -d "${TMPDIR:-/tmp}/halvard-bench-results.XXXXXX")
trap 'rm -rf "$results"' EXIT

# A benchmark that fails or runs over its time is reported and the others still run.
step() {
  local limit=$1 name=$2
  shift 2
  echo
  echo "== $name"
  if ! timeout --kill-after=10 "$limit" "$@"; then
    echo "run.sh: $name failed or ran out of time" >&2
  fi
}

step 900 "Server entry points (Google Benchmark)" \
  "$tools/bench_server" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/server.json" --benchmark_out_format=json
step 300 "The loop's wake (Google Benchmark)" \
  "$tools/bench_poller" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/poller.json" --benchmark_out_format=json
step 600 "Relay latency" "${live[@]}" "$tools/bench_relay" --server "$server" --json "$results/relay.json"
for ((i = 1; i <= flood_runs; i++)); do
  step 300 "Flood, run $i of $flood_runs" \
    "${live[@]}" "$tools/bench_flood" --server "$server" --json "$results/flood-$i.json"
done
step 300 "Idle and memory" \
  "${live[@]}" "$tools/bench_idle" --server "$server" --clk-tck "$(getconf CLK_TCK)" --json "$results/idle.json"

python3 "$root/tools/bench/report.py" --dir "$results" --doc "$root/docs/performance.md" \
  --nice "${BENCH_NICE:-}" --goals "$build/goals.tsv"
