#!/usr/bin/env bash
# dist-check.sh VERSION: checks the packages in dist/ the way an operator uses them. Each
# archive holds exactly its files; the Windows program needs no DLL outside Windows; both
# programs print their version and help, start from a fresh folder, print the banner and stop
# on `stop` with exit code 0 (the Windows one under Wine, with its own prefix).
# The trainer authors' SDK is checked the way they use it: the example trainer, built from the
# SDK's files alone with cc against the Linux library and with mingw-w64 against the DLL, plays
# against the Linux program from its package (the Windows build under Wine).
set -uo pipefail
version=$1
top=$(cd "$(dirname "$0")/.." && pwd)
folder=halvard-server-$version
zip=$top/dist/$folder-windows-x64.zip
tgz=$top/dist/$folder-linux-x64.tar.gz
sdk=halvard-coop-sdk-$version
sdk_zip=$top/dist/$sdk.zip
work=$(mktemp -d)
failures=0 checks=0
wine_prefix=$top/build/windows/wineprefix

cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
  WINEPREFIX=$wine_prefix wineserver -k >/dev/null 2>&1 </dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME CONDITION-COMMAND...
  local name=$1; shift
  checks=$((checks + 1))
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

same_lines() { [ "$1" = "$2" ]; }

# ---- contents ----
zip_list=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
want_zip=$(printf '%s\n' "$folder/README.txt" "$folder/halvard-server.exe" $( [ -f "$top/LICENSE" ] && echo "$folder/LICENSE.txt") | sort)
check "zip holds exactly the program and the README" same_lines "$zip_list" "$want_zip"

tar_list=$(tar -tzf "$tgz" | grep -v '/$' | sort)
want_tar=$(printf '%s\n' "$folder/README.txt" "$folder/halvard-server" "$folder/halvard-server.service" $( [ -f "$top/LICENSE" ] && echo "$folder/LICENSE") | sort)
check "tarball holds exactly the program, the README and the unit" same_lines "$tar_list" "$want_tar"

mkdir -p "$work/win" "$work/linux"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/win"
tar -C "$work/linux" -xzf "$tgz"
win_dir=$work/win/$folder linux_dir=$work/linux/$folder

crlf_only() { python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.exit(0 if d.count(b"\n")>0 and d.count(b"\n")==d.count(b"\r\n") else 1)' "$1"; }
check "the Windows README has CR LF line ends" crlf_only "$win_dir/README.txt"

system_dlls_only() {  # system_dlls_only FILE [ALSO-ALLOWED-DLL]
  local dlls bad
  dlls=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}')
  [ -n "$dlls" ] || return 1
  bad=$(echo "$dlls" | grep -v -x -E 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll|bcrypt\.dll|advapi32\.dll|iphlpapi\.dll|user32\.dll|shell32\.dll|ntdll\.dll|api-ms-win-[a-z0-9-]+\.dll' | grep -v -x -F "${2:-none}")
  [ -z "$bad" ] || { echo "  needs: $bad"; return 1; }
}
check "halvard-server.exe depends only on system DLLs" system_dlls_only "$win_dir/halvard-server.exe"

unit=$linux_dir/halvard-server.service
unit_consistent() {
  local wd exe
  wd=$(sed -n 's/^WorkingDirectory=//p' "$unit")
  exe=$(sed -n 's/^ExecStart=//p' "$unit" | awk '{print $1}')
  [ -n "$wd" ] && [ "$exe" = "$wd/halvard-server" ] && grep -qx 'KillSignal=SIGTERM' "$unit" && grep -qx 'Restart=on-failure' "$unit"
}
check "the unit runs halvard-server from its own folder" unit_consistent

# ---- running the programs ----
# Wine's settings only matter to the Windows program.
export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
wine=/usr/lib/wine/wine64
if [ ! -f "$wine_prefix/system.reg" ]; then "$top/cmake/wine-prefix.sh" up "$top/build/windows"; fi

version_line() {  # version_line RUNNER... : --version prints exactly one line
  local out
  out=$("$@" --version 2>/dev/null </dev/null | tr -d '\r')
  [ "$out" = "halvard-server $version (co-op v2)" ] || { echo "  got: $out"; return 1; }
}
help_text() {
  local out
  out=$("$@" --help 2>/dev/null </dev/null | tr -d '\r')
  [ "$(echo "$out" | head -n 1)" = "halvard-server: dedicated co-op server for Halvard" ] &&
    echo "$out" | grep -q -- '--config FILE'
}

# start_server DIR RUNNER...: a fresh folder with settings that keep the server local; true once
# the banner has come. Its output is in DIR/out.txt; stop_server ends it.
start_server() {
  local dir=$1; shift
  printf '[network]\nport = 0\ntunnel = false\nupnp = false\n' >"$dir/halvard-server.ini"
  local fifo=$dir/stdin out=$dir/out.txt
  rm -f "$fifo"; mkfifo "$fifo"
  (cd "$dir" && exec "$@" <"$fifo" >"$out" 2>"$dir/err.txt") &
  server_pid=$!
  exec 7>"$fifo"
  local i
  for i in $(seq 1 150); do
    grep -q 'Type help for commands' "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'is running\.' "$out" && grep -q 'On this PC: *127\.0\.0\.1:[0-9]' "$out"
}

# The UDP port of the banner's "On this PC" line in DIR/out.txt.
server_port() {
  sed -n 's/.*On this PC: *127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1/out.txt" | head -n 1
}

# stop_server DIR: `stop` must end the program with code 0 and the farewell line.
stop_server() {
  local dir=$1
  echo stop >&7
  exec 7>&-
  local rc=124 i
  for i in $(seq 1 150); do
    if ! kill -0 "$server_pid" 2>/dev/null; then wait "$server_pid"; rc=$?; break; fi
    sleep 0.1
  done
  [ $rc = 124 ] && kill "$server_pid" 2>/dev/null
  server_pid=
  [ $rc = 0 ] && grep -q 'Server stopped\.' "$dir/out.txt" || {
    echo "  exit $rc; output:"; sed 's/^/    /' "$dir/out.txt" "$dir/err.txt"; return 1; }
}

start_and_stop() {  # start_and_stop DIR RUNNER...
  local dir=$1 banner_ok=1
  start_server "$@" || banner_ok=0
  stop_server "$dir" && [ $banner_ok = 1 ] || {
    [ $banner_ok = 1 ] || { echo "  no banner:"; sed 's/^/    /' "$dir/out.txt"; }; return 1; }
}

check "Linux program prints its version" version_line "$linux_dir/halvard-server"
check "Linux program prints its help" help_text "$linux_dir/halvard-server"
check "Linux program starts, shows its banner and stops" start_and_stop "$linux_dir" "$linux_dir/halvard-server"
check "Windows program prints its version" version_line "$wine" "$win_dir/halvard-server.exe"
check "Windows program prints its help" help_text "$wine" "$win_dir/halvard-server.exe"
check "Windows program starts, shows its banner and stops" start_and_stop "$win_dir" "$wine" "$win_dir/halvard-server.exe"

# ---- the SDK ----
sdk_list=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$sdk_zip")
want_sdk=$(printf '%s\n' README.txt include/halvard/coop.h examples/minimal_trainer.c \
  lib/linux-x64/libhalvard-coop.so lib/linux-x64/libhalvard-coop.a \
  lib/windows-x64/halvard-coop.dll lib/windows-x64/libhalvard-coop.dll.a \
  lib/windows-x64/libhalvard-coop.a lib/windows-x64/halvard-coop.def \
  $( [ -f "$top/docs/protocol.md" ] && echo docs/protocol.md) | sed "s|^|$sdk/|" | sort)
check "SDK zip holds the header, both libraries, the example and the README" same_lines "$sdk_list" "$want_sdk"
mkdir -p "$work/sdk"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$sdk_zip" "$work/sdk"
sdk_dir=$work/sdk/$sdk

only_c_exports() {  # the shared library exports the C interface and nothing else
  local other
  other=$(nm -D --defined-only "$sdk_dir/lib/linux-x64/libhalvard-coop.so" | awk '{print $3}' | grep -v '^halvard_coop_')
  [ -z "$other" ] || { echo "  also exports: $other"; return 1; }
  [ "$(grep -c EXPORTS "$sdk_dir/lib/windows-x64/halvard-coop.def")" = 1 ] &&
    ! sed '1,/EXPORTS/d' "$sdk_dir/lib/windows-x64/halvard-coop.def" | grep -v -q '^ *halvard_coop_'
}
check "the libraries export only halvard_coop_ functions" only_c_exports
check "halvard-coop.dll depends only on system DLLs" system_dlls_only "$sdk_dir/lib/windows-x64/halvard-coop.dll"

linux_trainer=$work/minimal_trainer
windows_trainer=$sdk_dir/lib/windows-x64/minimal_trainer.exe
build_linux_trainer() {
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I "$sdk_dir/include" "$sdk_dir/examples/minimal_trainer.c" \
    -L "$sdk_dir/lib/linux-x64" -lhalvard-coop -o "$linux_trainer"
}
build_windows_trainer() {  # beside the DLL, where Windows looks first
  x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Wpedantic -Werror -I "$sdk_dir/include" \
    "$sdk_dir/examples/minimal_trainer.c" -L "$sdk_dir/lib/windows-x64" -lhalvard-coop -lws2_32 \
    -o "$windows_trainer" && system_dlls_only "$windows_trainer" halvard-coop.dll
}
check "the example builds with cc from the SDK alone" build_linux_trainer
check "the example builds with mingw-w64 from the SDK alone" build_windows_trainer

# plays DIR RUNNER...: the trainer against the Linux program started in DIR, within 60 s.
plays() {
  local dir=$1; shift
  local out=$dir/trainer.txt rc=0 started=1
  start_server "$dir" "$linux_dir/halvard-server" || started=0
  if [ $started = 1 ]; then
    timeout 60 "$@" "127.0.0.1:$(server_port "$dir")" "SDK Tester" </dev/null >"$out" 2>&1 || rc=$?
  fi
  stop_server "$dir" || started=0
  [ $started = 1 ] && [ $rc = 0 ] && grep -q '^welcome player' "$out" && grep -q 'SDK Tester left (quit)' "$dir/out.txt" ||
    { echo "  trainer exit $rc:"; sed 's/^/    /' "$out" 2>/dev/null; return 1; }
}
mkdir -p "$work/play-linux" "$work/play-windows"
check "the example trainer (Linux library) plays against the Linux program" \
  plays "$work/play-linux" env LD_LIBRARY_PATH="$sdk_dir/lib/linux-x64" "$linux_trainer"
check "the example trainer (DLL, under Wine) plays against the Linux program" plays "$work/play-windows" "$wine" "$windows_trainer"

echo "dist-check: $((checks - failures)) passed, $failures failed"
[ $failures = 0 ]
