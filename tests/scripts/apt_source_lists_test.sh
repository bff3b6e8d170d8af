#!/usr/bin/env bash
# scripts/apt-source-lists.sh against made-up apt configurations: both
# formats, options, comments, disabled stanzas and files apt does not read.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/apt-source-lists.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect_same() {   # name, expected file, actual file
  if ! diff -u "$2" "$3"; then
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}

etc=$work/etc
mkdir -p "$etc/sources.list.d"
cat > "$etc/sources.list" <<'LIST'
# a comment line
deb http://archive.example/debian stable main contrib
  deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://archive.example/debian stable-updates main # trailing
deb-src http://archive.example/debian stable main
debian-unrelated words
#deb http://archive.example/commented stable main
LIST
cat > "$etc/sources.list.d/extra.list" <<'LIST'
deb file:/srv/local-repo ./
LIST
cat > "$etc/sources.list.d/ignored.list.disabled" <<'LIST'
deb http://archive.example/ignored stable main
LIST
cat > "$etc/sources.list.d/main.sources" <<'SOURCES'
# leading comment
Types: deb
URIs: http://archive.example/debian
Suites: testing testing-updates
Components: main
Signed-By: /usr/share/keyrings/archive.gpg

Types: deb-src
URIs: http://archive.example/only-source
Suites: stable
Components: main

types: deb deb-src
URIs: http://archive.example/both
Suites: stable
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
Enabled: no
URIs: http://archive.example/disabled
Suites: stable
Components: main
SOURCES

"$script" "$work/out" "$etc/sources.list" "$etc/sources.list.d"

cat > "$work/want.list" <<'LIST'
deb-src http://archive.example/debian stable main contrib
deb-src [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://archive.example/debian stable-updates main
deb-src file:/srv/local-repo ./
LIST
cat > "$work/want.sources" <<'SOURCES'
Types: deb-src
URIs: http://archive.example/debian
Suites: testing testing-updates
Components: main
Signed-By: /usr/share/keyrings/archive.gpg

Types: deb-src
URIs: http://archive.example/both
Suites: stable
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

SOURCES
expect_same "one-line entries" "$work/want.list" "$work/out/sources.list"
expect_same "deb822 stanzas" "$work/want.sources" "$work/out/sources.list.d/source.sources"

# apt itself reads the result (without fetching anything).
if command -v apt-get > /dev/null; then
  mkdir -p "$work/lists/partial"
  if ! apt-get -o "Dir::Etc::SourceList=$work/out/sources.list" \
       -o "Dir::Etc::SourceParts=$work/out/sources.list.d" \
       -o "Dir::State::Lists=$work/lists" -o "Debug::NoLocking=1" \
       --print-uris -qq update > "$work/uris" 2>&1; then
    cat "$work/uris"
    echo "FAIL: apt does not read the lists"
    failures=$((failures + 1))
  fi
fi

# A machine with no deb entry at all is an error, not an empty list.
mkdir -p "$work/empty/parts"
: > "$work/empty/list"
if "$script" "$work/out-empty" "$work/empty/list" "$work/empty/parts" 2> /dev/null; then
  echo "FAIL: no deb entries accepted"
  failures=$((failures + 1))
fi

# Without paths it reads the machine's own configuration, as apt does.
if command -v apt-config > /dev/null; then
  "$script" "$work/out-machine" || { echo "FAIL: machine configuration"; failures=$((failures + 1)); }
fi

[ "$failures" -eq 0 ] && echo "all apt-source-lists cases pass"
exit "$failures"
