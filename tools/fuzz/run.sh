#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while and says what each found.
#
#   tools/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR is a build of the `fuzz` preset (make fuzz builds build/fuzz); each target runs
# for SECONDS on its corpus in BUILD_DIR/fuzz-corpus/<target>, which grows from run to run and
# starts from the seeds the target writes itself (HALVARD_FUZZ_SEEDS) plus
# tools/fuzz/corpus/<target> when that exists. One line per target:
#
#   fuzz_packet        5 s    812345 runs   0 findings   corpus 412
#
# A finding (crash, sanitizer report, broken property, time-out, memory blow-up) is kept in
# BUILD_DIR/fuzz-findings/<target>/ and shown with its input bytes and the top of its stack;
# the script then exits 1. Re-run one input with: BUILD_DIR/tools/<target> <file>.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(find "$build/tools" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build/tools (build the fuzz preset first)" >&2
    exit 2
fi

# Inputs longer than a datagram only matter where a target reads a sequence or a document.
max_len() {
    case $1 in
        fuzz_server|fuzz_ws) echo 4096 ;;
        fuzz_snapshot|fuzz_traffic|fuzz_upnp_http|fuzz_upnp_xml) echo 16384 ;;
        *) echo 2048 ;;
    esac
}

status=0
total_runs=0
for t in "${targets[@]}"; do
    exe="$build/tools/$t"
    if [ ! -x "$exe" ]; then
        printf '%-18s not built\n' "$t"
        status=1
        continue
    fi
    corpus="$build/fuzz-corpus/$t"
    seeds="$build/fuzz-seeds/$t"
    findings="$build/fuzz-findings/$t"
    log="$build/fuzz-logs/$t.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    rm -rf "$seeds"
    if ! HALVARD_FUZZ_SEEDS="$seeds" "$exe" >/dev/null 2>&1; then
        printf '%-18s could not write its seeds\n' "$t"
        status=1
        continue
    fi
    dirs=("$corpus" "$seeds")
    [ -d "$here/corpus/$t" ] && dirs+=("$here/corpus/$t")

    before=$(find "$findings" -type f | wc -l)
    # The wall-clock guard is generous: libFuzzer stops itself at max_total_time.
    timeout --kill-after=10 $((seconds + 60)) "$exe" \
        -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1
    rc=$?
    after=$(find "$findings" -type f | wc -l)
    found=$((after - before))
    if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=${runs:-0}
    total_runs=$((total_runs + runs))
    size=$(find "$corpus" -type f | wc -l)
    printf '%-18s %4s s %10s runs %3s findings   corpus %s\n' "$t" "$seconds" "$runs" "$found" "$size"
    if [ "$found" -ne 0 ]; then
        status=1
        grep -E 'property failed|ERROR: |SUMMARY: ' "$log" | head -n 3 | sed 's/^/    /'
        # The frames of our own code, innermost first.
        grep -E '^ +#[0-9]+ .* in (halvard|LLVMFuzzerTestOneInput)' "$log" | head -n 8 | sed 's/^/    /'
        newest=$(find "$findings" -type f -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
        if [ -n "$newest" ]; then
            echo "    input $newest:"
            head -c 256 "$newest" | od -An -tx1 | sed 's/^/   /'
        fi
        echo "    log: $log"
    fi
done
echo "total: $total_runs runs over ${#targets[@]} targets"
exit $status
