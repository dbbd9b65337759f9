#!/usr/bin/env bash
# dist-check.sh VERSION TUNNEL_STANDIN LINUX_PROGRAM WINDOWS_PROGRAM LINUX_COOP_DIR WINDOWS_COOP_DIR
# Packs the programs with make-dist.sh into a folder of its own twice: without a tunnel program
# (make-dist says so, once for each package) and with stand-ins for it (TUNNEL_STANDIN, a test
# program that acts as cloudflared under that name, for Linux; a plain file for Windows). Then
# checks the packages with the stand-ins the way an operator uses them. Each archive holds
# exactly its files; the Windows program needs no DLL outside Windows; both programs print
# their version and help, start from a fresh folder, print the banner and stop on `stop` with
# exit code 0 (the Windows one under Wine, with its own prefix). The unpacked Linux package
# starts its tunnel program from beside the server, with nothing on PATH, and announces the
# tunnel's address.
# The trainer authors' SDK is checked the way they use it: every build command of its README
# (the lines that start with "$ ") is run as written in the unpacked SDK, with nothing else in
# the environment, and the example trainers built so play against the Linux program from its
# package, started as the README says (the Windows builds under Wine). The libraries export
# exactly the functions of the header.
set -uo pipefail
version=$1 tunnel_standin=$2
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
folder=halvard-server-$version
sdk=halvard-coop-sdk-$version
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

# ---- packing ----
bare=$work/bare packed=$work/packed
windows_standin=$work/cloudflared.exe
printf 'stands in for cloudflared.exe\n' >"$windows_standin"
pack() {  # pack OUT-DIR LOG [VARIABLE=VALUE...]: make-dist.sh into OUT-DIR, its stderr in LOG
  local out=$1 log=$2; shift 2
  env -u CLOUDFLARED_WINDOWS -u CLOUDFLARED_LINUX DIST_DIR="$out" "$@" \
    "$top/tools/make-dist.sh" "$version" "${args[@]}" >/dev/null 2>"$log" ||
    { echo "  make-dist failed:"; sed 's/^/    /' "$log"; return 1; }
}
args=("$@")
# make-dist takes paths from the top of the tree.
cd "$top"
check "make-dist packs without a tunnel program" pack "$bare" "$work/bare.txt"
check "make-dist packs with the tunnel programs" pack "$packed" "$work/packed.txt" \
  CLOUDFLARED_WINDOWS="$windows_standin" CLOUDFLARED_LINUX="$tunnel_standin"
notes() {  # the lines that say a tunnel program is not packed, in LOG
  grep '^make-dist: cloudflared for' "$1"
}
check "make-dist says once for each package that the tunnel program is not packed" same_lines \
  "$(notes "$work/bare.txt")" \
  "$(printf '%s\n' "make-dist: cloudflared for Windows not given (CLOUDFLARED_WINDOWS): the zip has no tunnel program" \
    "make-dist: cloudflared for Linux not given (CLOUDFLARED_LINUX): the tarball has no tunnel program")"
check "make-dist says nothing of the tunnel programs when both are packed" same_lines "$(notes "$work/packed.txt")" ""

# ---- contents ----
zip_names() { python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
tar_names() { tar -tzf "$1" | grep -v '/$' | sort; }
in_folder() { printf "$folder/%s\n" "$@" | sort; }
license_txt=$( [ -f "$top/LICENSE" ] && echo LICENSE.txt)
license=$( [ -f "$top/LICENSE" ] && echo LICENSE)
check "zip without the tunnel program holds exactly the program and the README" same_lines \
  "$(zip_names "$bare/$folder-windows-x64.zip")" "$(in_folder README.txt halvard-server.exe $license_txt)"
check "tarball without the tunnel program holds exactly the program, the README and the unit" same_lines \
  "$(tar_names "$bare/$folder-linux-x64.tar.gz")" "$(in_folder README.txt halvard-server halvard-server.service $license)"

zip=$packed/$folder-windows-x64.zip
tgz=$packed/$folder-linux-x64.tar.gz
sdk_zip=$packed/$sdk.zip
check "zip holds exactly the program, the tunnel program and the README" same_lines \
  "$(zip_names "$zip")" "$(in_folder README.txt halvard-server.exe cloudflared.exe $license_txt)"
check "tarball holds exactly the program, the tunnel program, the README and the unit" same_lines \
  "$(tar_names "$tgz")" "$(in_folder README.txt halvard-server cloudflared halvard-server.service $license)"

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
  bad=$(echo "$dlls" | grep -v -x -E 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll|bcrypt\.dll|winhttp\.dll|advapi32\.dll|iphlpapi\.dll|user32\.dll|shell32\.dll|winmm\.dll|ntdll\.dll|api-ms-win-[a-z0-9-]+\.dll' | grep -v -x -F "${2:-none}")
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
    echo "$out" | grep -q -- '--config FILE' && echo "$out" | grep -q -- '^  halvard-server ctl '
}

# launch DIR SETTINGS RUNNER...: starts the program in DIR with halvard-server.ini holding
# SETTINGS, its console on file descriptor 7 and its output in DIR/out.txt and DIR/err.txt.
launch() {
  local dir=$1 settings=$2; shift 2
  printf '%s' "$settings" >"$dir/halvard-server.ini"
  local fifo=$dir/stdin
  rm -f "$fifo"; mkfifo "$fifo"
  (cd "$dir" && exec "$@" <"$fifo" >"$dir/out.txt" 2>"$dir/err.txt") &
  server_pid=$!
  exec 7>"$fifo"
}

# wait_for_line FILE PATTERN: true once a line of FILE matches PATTERN, within 15 s.
wait_for_line() {
  local i
  for i in $(seq 1 150); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_server DIR RUNNER...: a fresh folder with settings that keep the server local; true once
# the banner has come. Its output is in DIR/out.txt; stop_server ends it.
start_server() {
  local dir=$1; shift
  launch "$dir" $'[network]\nport = 0\ntunnel = false\nupnp = false\n' "$@"
  local out=$dir/out.txt
  wait_for_line "$out" 'Type help for commands'
  grep -q 'is running\.' "$out" && grep -q 'On this PC: *127\.0\.0\.1:[0-9]' "$out"
}

# The UDP port of the banner's "On this PC" line in DIR/out.txt.
server_port() {
  sed -n 's/.*On this PC: *127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1/out.txt" | head -n 1
}

# wait_exit: waits up to 15 s for the server to end and sets exit_rc to its exit code (124 when
# it did not end; it is then ended).
wait_exit() {
  local i
  exit_rc=124
  for i in $(seq 1 150); do
    if ! kill -0 "$server_pid" 2>/dev/null; then wait "$server_pid"; exit_rc=$?; break; fi
    sleep 0.1
  done
  [ $exit_rc = 124 ] && kill "$server_pid" 2>/dev/null
  server_pid=
}

# stop_server DIR: `stop` must end the program with code 0 and the farewell line.
stop_server() {
  local dir=$1
  echo stop >&7
  exec 7>&-
  local rc
  wait_exit; rc=$exit_rc
  [ $rc = 0 ] && grep -q 'Server stopped\.' "$dir/out.txt" || {
    echo "  exit $rc; output:"; sed 's/^/    /' "$dir/out.txt" "$dir/err.txt"; return 1; }
}

start_and_stop() {  # start_and_stop DIR RUNNER...
  local dir=$1 banner_ok=1
  start_server "$@" || banner_ok=0
  stop_server "$dir" && [ $banner_ok = 1 ] || {
    [ $banner_ok = 1 ] || { echo "  no banner:"; sed 's/^/    /' "$dir/out.txt"; }; return 1; }
}

# ctl_and_files DIR RUNNER...: the server started in its package folder with a bans file
# answers `ctl status` and `ctl bans` run from elsewhere, stops on `ctl stop` with code 0, and
# its log beside the settings holds the banner and the commands sent with ctl, each after its
# time; with the server gone, ctl says so and fails.
ctl_and_files() {
  local dir=$1; shift
  launch "$dir" $'[network]\nport = 0\ntunnel = false\nupnp = false\n[files]\nbans_file = bans.txt\n' "$@"
  wait_for_line "$dir/out.txt" 'Type help for commands' || { echo "  no banner"; return 1; }
  local status bans stopped gone gone_rc rc log=$dir/halvard-server.log
  status=$("$@" ctl status 2>&1 </dev/null | tr -d '\r' | head -n 1)
  bans=$("$@" ctl bans 2>&1 </dev/null | tr -d '\r')
  stopped=$("$@" ctl stop 2>&1 </dev/null | tr -d '\r')
  wait_exit; rc=$exit_rc
  exec 7>&-
  gone=$("$@" ctl status 2>&1 </dev/null | tr -d '\r')
  gone_rc=$("$@" ctl status >/dev/null 2>&1 </dev/null; echo $?)
  echo "$status" | grep -q '^Halvard Server: 0/8 players' && [ "$bans" = "No bans." ] &&
    [ "$stopped" = "Server stopped." ] && [ $rc = 0 ] && [ "$gone_rc" = 1 ] &&
    echo "$gone" | grep -q '^No server is running with ' &&
    grep -q '^[0-9-]* [0-9:]* Halvard server "Halvard Server" is running\.$' "$log" &&
    grep -q '^[0-9-]* [0-9:]* ctl> status$' "$log" ||
    { echo "  status '$status', bans '$bans', stop '$stopped', exit $rc, after '$gone' ($gone_rc); log:"
      sed 's/^/    /' "$log" "$dir/err.txt"; return 1; }
}
template_files() {  # the template the program writes on its first run names the new files
  local dir=$work/template
  mkdir -p "$dir"
  "$@" --config "$dir/halvard-server.ini" --port 0 --no-tunnel </dev/null >/dev/null 2>&1 &
  local pid=$!
  wait_for_line "$dir/halvard-server.ini" '^bans_file =$'
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  grep -qx 'log_file = halvard-server.log' "$dir/halvard-server.ini" &&
    grep -qx 'bans_file =' "$dir/halvard-server.ini"
}
docs_name_ctl() {  # the README and the unit tell how to send a command to the service
  grep -q 'sudo -u halvard /opt/halvard-server/halvard-server ctl status' "$linux_dir/README.txt" &&
    grep -q 'halvard-server ctl status' "$unit" && grep -q 'bans_file' "$linux_dir/README.txt"
}

check "Linux program prints its version" version_line "$linux_dir/halvard-server"
check "Linux program prints its help" help_text "$linux_dir/halvard-server"
check "Linux program starts, shows its banner and stops" start_and_stop "$linux_dir" "$linux_dir/halvard-server"
check "Linux program answers ctl, keeps its log and stops on ctl stop" ctl_and_files "$linux_dir" "$linux_dir/halvard-server"
check "Linux program writes a template that names the log and the bans file" template_files "$linux_dir/halvard-server"
check "the README and the unit say how to send a command to the service" docs_name_ctl
# The unpacked Linux package with the tunnel on and nothing on PATH: the server finds the
# stand-in beside itself, which opens a quick tunnel, and announces its address. Ended by its
# process id, it ends the stand-in too.
standin_url=https://pack-check-tunnel.trycloudflare.com
tunnel_from_package() {
  local dir=$linux_dir no_path=$work/empty-path
  mkdir -p "$no_path"
  printf '%s\n' "say INF Requesting new quick Tunnel on trycloudflare.com..." "say INF |  $standin_url  |" \
    "say INF Registered tunnel connection connIndex=0 location=check" stay >"$dir/standin-script.txt"
  launch "$dir" $'[network]\nport = 0\ntunnel = true\nupnp = false\n' env PATH="$no_path" "$dir/halvard-server"
  local announced=1 rc=124 i standin
  wait_for_line "$dir/out.txt" "^Friends join at $standin_url (public IP hidden)\$" || announced=0
  kill -TERM "$server_pid"
  for i in $(seq 1 150); do
    if ! kill -0 "$server_pid" 2>/dev/null; then wait "$server_pid"; rc=$?; break; fi
    sleep 0.1
  done
  [ $rc = 124 ] && kill -KILL "$server_pid" 2>/dev/null
  server_pid=
  exec 7>&-
  standin=$(cat "$dir/standin-pid.txt" 2>/dev/null)
  [ $announced = 1 ] && [ $rc = 0 ] && [ -n "$standin" ] && ! kill -0 "$standin" 2>/dev/null ||
    { echo "  announced $announced, exit $rc, stand-in ${standin:-never started}; output:"
      sed 's/^/    /' "$dir/out.txt" "$dir/err.txt"; return 1; }
}
check "Linux package starts the tunnel program beside it and announces the address" tunnel_from_package
check "Windows program prints its version" version_line "$wine" "$win_dir/halvard-server.exe"
check "Windows program prints its help" help_text "$wine" "$win_dir/halvard-server.exe"
check "Windows program starts, shows its banner and stops" start_and_stop "$win_dir" "$wine" "$win_dir/halvard-server.exe"
check "Windows program answers ctl, keeps its log and stops on ctl stop" ctl_and_files "$win_dir" "$wine" "$win_dir/halvard-server.exe"

# ---- the SDK ----
sdk_list=$(zip_names "$sdk_zip")
want_sdk=$(printf '%s\n' README.txt include/halvard/coop.h examples/minimal_trainer.c \
  examples/tunnel_trainer.c lib/linux-x64/libhalvard-coop.so lib/linux-x64/libhalvard-coop.so.0 \
  lib/linux-x64/libhalvard-coop.so.$version lib/linux-x64/libhalvard-coop.a \
  lib/windows-x64/halvard-coop.dll lib/windows-x64/libhalvard-coop.dll.a \
  lib/windows-x64/libhalvard-coop.a lib/windows-x64/halvard-coop.def \
  $( [ -f "$top/docs/protocol.md" ] && echo docs/protocol.md) | sed "s|^|$sdk/|" | sort)
check "SDK zip holds the header, both libraries, the example and the README" same_lines "$sdk_list" "$want_sdk"
mkdir -p "$work/sdk"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$sdk_zip" "$work/sdk"
sdk_dir=$work/sdk/$sdk

# The functions the header declares, one name a line, sorted.
header_api() {
  tr '\n' ' ' <"$sdk_dir/include/halvard/coop.h" | grep -oE 'HALVARD_COOP_API [^;(]*\(' |
    grep -oE 'halvard_coop_[a-z0-9_]+ *\($' | tr -d ' (' | sort
}
exactly_the_header() {  # the shared libraries export the header's functions and nothing else
  local want so_names def_names
  want=$(header_api)
  so_names=$(nm -D --defined-only "$sdk_dir/lib/linux-x64/libhalvard-coop.so" | awk '{print $3}' | sort)
  def_names=$(awk 'listed && NF {print $1} /^EXPORTS/ {listed = 1}' "$sdk_dir/lib/windows-x64/halvard-coop.def" | sort)
  [ -n "$want" ] && [ "$so_names" = "$want" ] && [ "$def_names" = "$want" ] &&
    [ "$(grep -c EXPORTS "$sdk_dir/lib/windows-x64/halvard-coop.def")" = 1 ] ||
    { echo "  header, .so and .def differ:"; diff <(echo "$want") <(echo "$so_names") | sed 's/^/    so /'
      diff <(echo "$want") <(echo "$def_names") | sed 's/^/    def /'; return 1; }
}
check "the libraries export exactly the functions of the header" exactly_the_header
check "halvard-coop.dll depends only on system DLLs" system_dlls_only "$sdk_dir/lib/windows-x64/halvard-coop.dll"
same_file_thrice() {
  local so=$sdk_dir/lib/linux-x64/libhalvard-coop.so
  cmp -s "$so" "$so.0" && cmp -s "$so" "$so.$version" &&
    [ "$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = libhalvard-coop.so.0 ]
}
check "the Linux library is libhalvard-coop.so.0 under its three names" same_file_thrice

# The README's build commands: each "  $ " line with its continuation lines.
readme_commands() {
  python3 - "$sdk_dir/README.txt" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
out, cmd = [], None
for line in lines:
    if cmd is not None:
        cmd += "\n" + line
    elif line.startswith("  $ "):
        cmd = line[4:]
    else:
        continue
    if not cmd.endswith("\\"):
        out.append(cmd)
        cmd = None
print("\n".join(out))
PY
}
readme_builds() {
  local commands
  commands=$(readme_commands)
  [ "$(echo "$commands" | grep -c -E '^(cc|x86_64-w64-mingw32-gcc) ')" -ge 5 ] ||
    { echo "  the README has too few build commands:"; echo "$commands" | sed 's/^/    /'; return 1; }
  (cd "$sdk_dir" && env -i PATH="$PATH" HOME="$HOME" bash -e -c "$commands") ||
    { echo "  a README command failed"; return 1; }
  system_dlls_only "$sdk_dir/lib/windows-x64/minimal_trainer.exe" halvard-coop.dll &&
    system_dlls_only "$sdk_dir/lib/windows-x64/tunnel_trainer.exe" halvard-coop.dll &&
    system_dlls_only "$sdk_dir/minimal_trainer_static.exe"
}
check "the README's build commands build the examples from the SDK alone" readme_builds

# plays DIR RUNNER...: the trainer against the Linux program started in DIR, within 60 s, run
# from the SDK's folder with nothing in the environment but PATH and Wine's own settings.
plays() {
  local dir=$1; shift
  local out=$dir/trainer.txt rc=0 started=1
  start_server "$dir" "$linux_dir/halvard-server" || started=0
  if [ $started = 1 ]; then
    (cd "$sdk_dir" && env -i PATH="$PATH" HOME="$HOME" WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
      WINEDLLOVERRIDES="$WINEDLLOVERRIDES" WINEARCH=win64 \
      timeout 60 "$@" "127.0.0.1:$(server_port "$dir")" "SDK Tester") </dev/null >"$out" 2>&1 || rc=$?
  fi
  stop_server "$dir" || started=0
  [ $started = 1 ] && [ $rc = 0 ] && grep -q '^welcome player' "$out" && grep -q 'SDK Tester left (quit)' "$dir/out.txt" ||
    { echo "  trainer exit $rc:"; sed 's/^/    /' "$out" 2>/dev/null; return 1; }
}
mkdir -p "$work/play-linux" "$work/play-static" "$work/play-windows" "$work/play-windows-static"
check "the example trainer (Linux library, found by its rpath) plays against the Linux program" \
  plays "$work/play-linux" ./minimal_trainer
check "the example trainer (Linux static library) plays against the Linux program" \
  plays "$work/play-static" ./minimal_trainer_static
check "the example trainer (DLL, under Wine) plays against the Linux program" \
  plays "$work/play-windows" "$wine" lib/windows-x64/minimal_trainer.exe
check "the example trainer (mingw static library, under Wine) plays against the Linux program" \
  plays "$work/play-windows-static" "$wine" minimal_trainer_static.exe

echo "dist-check: $((checks - failures)) passed, $failures failed"
[ $failures = 0 ]
