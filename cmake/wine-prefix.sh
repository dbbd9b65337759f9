#!/usr/bin/env bash
# up BUILD_DIR: creates the Windows build's own Wine prefix once and keeps a wineserver running,
# so that the test programs start quickly. down BUILD_DIR: stops that wineserver.
set -eu
cmd=$1 build_dir=$(cd "$2" && pwd)
export WINEPREFIX="$build_dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
case "$cmd" in
  up)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 </dev/null || true
    fi
    wineserver -p >/dev/null 2>&1 </dev/null || true
    ;;
  down)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    ;;
esac
