#!/usr/bin/env bash
# Writes the source-package counterparts of the machine's binary package
# sources into OUT_DIR, for a private apt run (scripts/fetch-zlib.sh):
#
#   scripts/apt-source-lists.sh OUT_DIR [SOURCE_LIST SOURCE_PARTS]
#
# SOURCE_LIST and SOURCE_PARTS default to what apt itself reads
# (Dir::Etc::SourceList and Dir::Etc::SourceParts of apt-config). As apt does,
# it reads SOURCE_LIST and, from SOURCE_PARTS, the files ending in ".list"
# (one-line format) and ".sources" (deb822 format); every enabled "deb" entry
# becomes a "deb-src" entry with the same options, address, suites and
# components. Output: OUT_DIR/sources.list (one-line entries) and
# OUT_DIR/sources.list.d/source.sources (deb822 stanzas). Fails when the
# machine names no "deb" entry at all.
set -euo pipefail
out=$1
if [ $# -ge 3 ]; then
  list=$2
  parts=$3
else
  list= parts=
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
fi
mkdir -p "$out/sources.list.d"
one_line=$out/sources.list
deb822=$out/sources.list.d/source.sources
: > "$one_line"
: > "$deb822"

# One-line format: "deb [options] URI SUITE [COMPONENT...]"; "#" starts a comment.
convert_one_line() {
  awk '{ sub(/#.*/, ""); sub(/[ \t]+$/, "") } $1 == "deb" { sub(/^[ \t]*deb/, "deb-src"); print }' "$1" >> "$one_line"
}

# deb822: stanzas separated by blank lines, "Field: value" with continuation
# lines that start with white space, "#" comment lines. A stanza whose Types
# include "deb" and that is not "Enabled: no" is written again with
# "Types: deb-src".
convert_deb822() {
  awk '
    function flush(   i) {
      if (n > 0 && has_deb && !disabled) {
        for (i = 1; i <= n; i++)
          print (i == types_line ? "Types: deb-src" : line[i])
        print ""
      }
      n = 0; has_deb = 0; disabled = 0; types_line = 0
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line[++n] = $0
      field = tolower($0)
      if (field ~ /^types:/) {
        types_line = n
        value = substr($0, index($0, ":") + 1)
        if ((" " value " ") ~ /[ \t]deb[ \t]/)
          has_deb = 1
      } else if (field ~ /^enabled:[ \t]*no[ \t]*$/) {
        disabled = 1
      }
    }
    END { flush() }
  ' "$1" >> "$deb822"
}

if [ -n "$list" ] && [ -f "$list" ]; then
  convert_one_line "$list"
fi
if [ -n "$parts" ] && [ -d "$parts" ]; then
  for f in "$parts"/*.list; do
    [ -f "$f" ] && convert_one_line "$f"
  done
  for f in "$parts"/*.sources; do
    [ -f "$f" ] && convert_deb822 "$f"
  done
fi
if [ ! -s "$one_line" ] && [ ! -s "$deb822" ]; then
  echo "apt-source-lists: no deb entries in ${list:-?} or ${parts:-?}" >&2
  exit 1
fi
