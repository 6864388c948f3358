#!/usr/bin/env bash
# Sets everything up, builds Norvane with its bundled core and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec ./build/release/bin/norvane "$@"
