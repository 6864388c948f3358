#!/usr/bin/env bash
# Renders the splash and every screen of the shell (each branch, the About screen and the error page,
# in English and Chinese, light and dark, plus the reconnect and error dialogs) to PNG files under a
# virtual X display, where Qt Quick draws Material's shadows and knobs as on a desktop.
#   scripts/render-screens.sh [output directory] [build directory]
# Defaults: build/screens and build/debug (configured and built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/screens}"
build="${2:-build/debug}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target norvane-render-screens
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$build/bin/norvane-render-screens" "$out"
echo "screens written to $out"
