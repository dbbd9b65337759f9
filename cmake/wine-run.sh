#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest. Wine's helper processes inherit the output
# pipes and would keep CTest waiting, so the program writes to files that are copied out after.
# Under heavy parallel load Wine now and then fails to start a program at all (no output, a few
# milliseconds); the windows test preset therefore runs a failed test again, at most twice.
set -u
build_dir=${HALVARD_WINE_BUILD_DIR:-}
if [ -z "$build_dir" ]; then
  # The program lives somewhere below the Windows build folder; its prefix sits at the top.
  d=$(cd "$(dirname "$1")" && pwd)
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  build_dir=$d
fi
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY
wine=/usr/lib/wine/wine64
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err" </dev/null
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
