#!/usr/bin/env bash
# Fetches Debian's zlib source package into an ignored cache, through a private
# apt configuration that adds deb-src lines without touching the system's lists.
# Usage: scripts/fetch-zlib.sh [CACHE_DIR]   (default: .cache beside this script's repo)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-$top/.cache}
dest=$cache/zlib-src
if [ -f "$dest/inflate.c" ]; then
  echo "zlib source already in $dest"
  exit 0
fi
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/download"
cat > "$apt_dir/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
SRC
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
      -o "Debug::NoLocking=1")
apt-get "${opts[@]}" -qq update
( cd "$apt_dir/download" && apt-get "${opts[@]}" -qq source --download-only zlib )
orig=$(ls "$apt_dir"/download/zlib_*.orig.tar.* | head -n 1)
tmp=$(mktemp -d "$cache/zlib-unpack.XXXXXX")
tar -xf "$orig" -C "$tmp"
rm -rf "$dest"
mv "$tmp"/zlib-* "$dest"
rmdir "$tmp"
echo "zlib source in $dest"
