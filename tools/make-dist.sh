#!/usr/bin/env bash
# make-dist.sh VERSION LINUX_PROGRAM WINDOWS_PROGRAM LINUX_COOP_DIR WINDOWS_COOP_DIR
# Writes the operators' packages into dist/: a zip for Windows (README with CR LF line ends)
# and a tar.gz for Linux (with an example systemd unit). Each unpacks into one folder.
# Also writes the trainer authors' SDK, halvard-coop-sdk-VERSION.zip: the C header, the C
# library for Linux x64 and Windows x64 (from the halvard-coop folders of the two builds),
# docs/protocol.md, the example trainer and a README.
set -euo pipefail
version=$1 linux_exe=$2 windows_exe=$3 linux_coop=$4 windows_coop=$5
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sdk_files=(
  "$linux_coop/libhalvard-coop.so" "$linux_coop/libhalvard-coop.a"
  "$windows_coop/halvard-coop.dll" "$windows_coop/libhalvard-coop.dll.a"
  "$windows_coop/libhalvard-coop.a" "$windows_coop/halvard-coop.def"
  halvard-coop/include/halvard/coop.h halvard-coop/sdk-README.txt examples/minimal_trainer.c)
for f in "$linux_exe" "$windows_exe" packaging/README.txt packaging/halvard-server.service \
  "${sdk_files[@]}"; do
  [ -f "$f" ] || { echo "make-dist: missing $f" >&2; exit 1; }
done

folder=halvard-server-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p dist "$stage/win/$folder" "$stage/linux/$folder"

# Windows: the program and the README with CR LF line ends.
cp "$windows_exe" "$stage/win/$folder/halvard-server.exe"
sed 's/$/\r/' packaging/README.txt >"$stage/win/$folder/README.txt"
[ -f LICENSE ] && sed 's/$/\r/' LICENSE >"$stage/win/$folder/LICENSE.txt"

# Linux: the program (stripped), the README and the unit example.
install -m 0755 "$linux_exe" "$stage/linux/$folder/halvard-server"
strip "$stage/linux/$folder/halvard-server"
install -m 0644 packaging/README.txt "$stage/linux/$folder/README.txt"
install -m 0644 packaging/halvard-server.service "$stage/linux/$folder/halvard-server.service"
[ -f LICENSE ] && install -m 0644 LICENSE "$stage/linux/$folder/LICENSE"

# The SDK: one folder with include/, lib/linux-x64, lib/windows-x64, docs/ and examples/.
sdk=halvard-coop-sdk-$version
sdk_dir=$stage/sdk/$sdk
mkdir -p "$sdk_dir/include/halvard" "$sdk_dir/lib/linux-x64" "$sdk_dir/lib/windows-x64" \
  "$sdk_dir/examples"
install -m 0644 halvard-coop/include/halvard/coop.h "$sdk_dir/include/halvard/coop.h"
install -m 0644 halvard-coop/sdk-README.txt "$sdk_dir/README.txt"
install -m 0644 examples/minimal_trainer.c "$sdk_dir/examples/minimal_trainer.c"
install -m 0755 "$linux_coop/libhalvard-coop.so" "$sdk_dir/lib/linux-x64/"
strip --strip-unneeded "$sdk_dir/lib/linux-x64/libhalvard-coop.so"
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

zip_out=$top/dist/halvard-server-$version-windows-x64.zip
tar_out=$top/dist/halvard-server-$version-linux-x64.tar.gz
sdk_out=$top/dist/$sdk.zip
rm -f "$zip_out" "$tar_out" "$sdk_out"
write_zip "$zip_out" "$stage/win" "$folder"
tar -C "$stage/linux" --owner=0 --group=0 --numeric-owner -czf "$tar_out" "$folder"
write_zip "$sdk_out" "$stage/sdk" "$sdk"
echo "dist/$(basename "$zip_out")"
echo "dist/$(basename "$tar_out")"
echo "dist/$(basename "$sdk_out")"
