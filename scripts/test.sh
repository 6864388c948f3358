#!/usr/bin/env bash
# Sets everything up, builds and runs every test: the whole suite under the address and
# undefined-behaviour sanitizers, then each fuzz target for a short while (the same build).
#   FUZZ_SECONDS   seconds per fuzz target (default 60 in total, shared between the targets)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
./scripts/check-format.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The QML, linted: any warning fails the run.
cmake --build --preset asan --target all_qmllint
# A display for the tests that render or need a window manager; the rest run offscreen.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset asan -j "$jobs" --timeout 300

# The same build carries the fuzz targets.
FUZZ_BUILD_DIR=build/asan ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
