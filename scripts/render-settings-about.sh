#!/usr/bin/env bash
# Renders the Settings and About screens, their dialogs, the update and import-link dialogs and the
# tray menu (English and Chinese, light and dark) to PNG files under a virtual X display.
#   scripts/render-settings-about.sh [output directory] [build directory]
# Defaults: build/screens and build/debug (configured and built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/screens}"
build="${2:-build/debug}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target norvane-render-settings-about
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$build/bin/norvane-render-settings-about" "$out"
echo "screens written to $out"
