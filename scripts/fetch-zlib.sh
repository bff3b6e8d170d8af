#!/usr/bin/env bash
# Fetches Debian's zlib source package into an ignored cache, through a private
# apt configuration: the deb-src counterparts of the machine's own package
# sources (scripts/apt-source-lists.sh), without touching the system's lists.
# Usage: scripts/fetch-zlib.sh [CACHE_DIR]   (default: .cache beside this script's repo)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-$top/.cache}
dest=$cache/zlib-src
if [ -f "$dest/inflate.c" ]; then
  echo "zlib source already in $dest"
  exit 0
fi
# The version the decompressor's use of zlib's internal state was made and
# measured with; a newer upload of another suite may change that state.
version=1:1.2.13.dfsg-1
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/download"
# The deb-src counterparts of the machine's own package sources.
"$top/scripts/apt-source-lists.sh" "$apt_dir/sources"
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources/sources.list"
      -o "Dir::Etc::SourceParts=$apt_dir/sources/sources.list.d"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
      -o "Debug::NoLocking=1")
apt-get "${opts[@]}" -qq update
( cd "$apt_dir/download" && apt-get "${opts[@]}" -qq source --download-only "zlib=$version" )
orig=$(ls "$apt_dir"/download/zlib_*.orig.tar.* | head -n 1)
tmp=$(mktemp -d "$cache/zlib-unpack.XXXXXX")
tar -xf "$orig" -C "$tmp"
rm -rf "$dest"
mv "$tmp"/zlib-* "$dest"
rmdir "$tmp"
echo "zlib source in $dest"
