#!/usr/bin/env bash
# Runs every test: host unit tests, checks of the built image and QEMU boots.
# Does all set-up on a fresh Debian machine first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
