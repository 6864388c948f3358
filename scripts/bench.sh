#!/usr/bin/env bash
# Builds the release preset and runs every benchmark; each prints a table of figures with the
# baseline it measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release
for b in build/release/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
