#!/usr/bin/env bash
# make-dist.sh VERSION LINUX_PROGRAM WINDOWS_PROGRAM LINUX_COOP_DIR WINDOWS_COOP_DIR
# Writes the operators' packages into dist/: a zip for Windows (README with CR LF line ends)
# and a tar.gz for Linux (with an example systemd unit). Each unpacks into one folder.
# Also writes the trainer authors' SDK, halvard-coop-sdk-VERSION.zip: the C header, the C
# library for Linux x64 and Windows x64 (from the halvard-coop folders of the two builds),
# docs/protocol.md, the example trainers and a README. The Linux library goes in under its three
# names (libhalvard-coop.so.0.1.0, .so.0 for the loader, .so for the linker) as copies, since
# zip files do not reliably keep links.
# CLOUDFLARED_WINDOWS and CLOUDFLARED_LINUX name the tunnel program for each package; it goes
# next to the server, where the server looks for it first. A package whose tunnel program is
# not given is built without one, and a line says so. DIST_DIR replaces dist/ as the folder the
# packages are written to.
set -euo pipefail
version=$1 linux_exe=$2 windows_exe=$3 linux_coop=$4 windows_coop=$5

# The tunnel program given for one package, as a full path; empty when none was given.
tunnel_program() {  # tunnel_program VARIABLE SYSTEM PACKAGE
  local given=${!1:-}
  if [ -z "$given" ]; then
    echo "make-dist: cloudflared for $2 not given ($1): the $3 has no tunnel program" >&2
    return
  fi
  [ -f "$given" ] || { echo "make-dist: missing $given ($1)" >&2; exit 1; }
  realpath "$given"
}
cloudflared_windows=$(tunnel_program CLOUDFLARED_WINDOWS Windows zip)
cloudflared_linux=$(tunnel_program CLOUDFLARED_LINUX Linux tarball)

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out_dir=${DIST_DIR:-dist}
sdk_files=(
  "$linux_coop/libhalvard-coop.so.$version" "$linux_coop/libhalvard-coop.a"
  "$windows_coop/halvard-coop.dll" "$windows_coop/libhalvard-coop.dll.a"
  "$windows_coop/libhalvard-coop.a" "$windows_coop/halvard-coop.def"
  halvard-coop/include/halvard/coop.h halvard-coop/sdk-README.txt examples/minimal_trainer.c
  examples/tunnel_trainer.c)
for f in "$linux_exe" "$windows_exe" packaging/README.txt packaging/halvard-server.service \
  "${sdk_files[@]}"; do
  [ -f "$f" ] || { echo "make-dist: missing $f" >&2; exit 1; }
done

folder=halvard-server-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out_dir" "$stage/win/$folder" "$stage/linux/$folder"
out=$(cd "$out_dir" && pwd)

# Windows: the program and the README with CR LF line ends.
cp "$windows_exe" "$stage/win/$folder/halvard-server.exe"
sed 's/$/\r/' packaging/README.txt >"$stage/win/$folder/README.txt"
[ -f LICENSE ] && sed 's/$/\r/' LICENSE >"$stage/win/$folder/LICENSE.txt"
[ -n "$cloudflared_windows" ] && cp "$cloudflared_windows" "$stage/win/$folder/cloudflared.exe"

# Linux: the program (stripped), the README and the unit example.
install -m 0755 "$linux_exe" "$stage/linux/$folder/halvard-server"
strip "$stage/linux/$folder/halvard-server"
install -m 0644 packaging/README.txt "$stage/linux/$folder/README.txt"
install -m 0644 packaging/halvard-server.service "$stage/linux/$folder/halvard-server.service"
[ -f LICENSE ] && install -m 0644 LICENSE "$stage/linux/$folder/LICENSE"
[ -n "$cloudflared_linux" ] && install -m 0755 "$cloudflared_linux" "$stage/linux/$folder/cloudflared"

# The SDK: one folder with include/, lib/linux-x64, lib/windows-x64, docs/ and examples/.
sdk=halvard-coop-sdk-$version
sdk_dir=$stage/sdk/$sdk
mkdir -p "$sdk_dir/include/halvard" "$sdk_dir/lib/linux-x64" "$sdk_dir/lib/windows-x64" \
  "$sdk_dir/examples"
install -m 0644 halvard-coop/include/halvard/coop.h "$sdk_dir/include/halvard/coop.h"
install -m 0644 halvard-coop/sdk-README.txt "$sdk_dir/README.txt"
install -m 0644 examples/minimal_trainer.c examples/tunnel_trainer.c "$sdk_dir/examples/"
so=$sdk_dir/lib/linux-x64/libhalvard-coop.so
install -m 0755 "$linux_coop/libhalvard-coop.so.$version" "$so.$version"
strip --strip-unneeded "$so.$version"
cp "$so.$version" "$so.${version%%.*}"
cp "$so.$version" "$so"
install -m 0644 "$linux_coop/libhalvard-coop.a" "$sdk_dir/lib/linux-x64/"
install -m 0755 "$windows_coop/halvard-coop.dll" "$sdk_dir/lib/windows-x64/"
x86_64-w64-mingw32-strip --strip-unneeded "$sdk_dir/lib/windows-x64/halvard-coop.dll"
for f in libhalvard-coop.dll.a libhalvard-coop.a halvard-coop.def; do
  install -m 0644 "$windows_coop/$f" "$sdk_dir/lib/windows-x64/"
done
if [ -f docs/protocol.md ]; then
  install -D -m 0644 docs/protocol.md "$sdk_dir/docs/protocol.md"
else
  echo "make-dist: docs/protocol.md does not exist yet; the SDK is packed without it" >&2
fi

# The zips through Python's standard library, so no zip program is needed.
write_zip() {  # write_zip OUT DIR FOLDER: FOLDER (inside DIR) with everything below it
  (cd "$2" && python3 - "$1" "$3" <<'PY'
import os, sys, zipfile
out, folder = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            z.write(os.path.join(root, name))
PY
  )
}

zip_out=$out/halvard-server-$version-windows-x64.zip
tar_out=$out/halvard-server-$version-linux-x64.tar.gz
sdk_out=$out/$sdk.zip
rm -f "$zip_out" "$tar_out" "$sdk_out"
write_zip "$zip_out" "$stage/win" "$folder"
tar -C "$stage/linux" --owner=0 --group=0 --numeric-owner -czf "$tar_out" "$folder"
write_zip "$sdk_out" "$stage/sdk" "$sdk"
echo "$out_dir/$(basename "$zip_out")"
echo "$out_dir/$(basename "$tar_out")"
echo "$out_dir/$(basename "$sdk_out")"
