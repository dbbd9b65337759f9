#!/usr/bin/env bash
# make-dist.sh VERSION LINUX_PROGRAM WINDOWS_PROGRAM
# Writes the operators' packages into dist/: a zip for Windows (README with CR LF line ends)
# and a tar.gz for Linux (with an example systemd unit). Each unpacks into one folder.
set -euo pipefail
version=$1 linux_exe=$2 windows_exe=$3
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
for f in "$linux_exe" "$windows_exe" packaging/README.txt packaging/halvard-server.service; do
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

zip_out=$top/dist/halvard-server-$version-windows-x64.zip
tar_out=$top/dist/halvard-server-$version-linux-x64.tar.gz
rm -f "$zip_out" "$tar_out"
# The zip through Python's standard library, so no zip program is needed.
(cd "$stage/win" && python3 - "$zip_out" "$folder" <<'PY'
import os, sys, zipfile
out, folder = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(folder)):
        z.write(os.path.join(folder, name), f"{folder}/{name}")
PY
)
tar -C "$stage/linux" --owner=0 --group=0 --numeric-owner -czf "$tar_out" "$folder"
echo "dist/$(basename "$zip_out")"
echo "dist/$(basename "$tar_out")"
