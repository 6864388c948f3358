#!/usr/bin/env bash
# Renders the Home, Proxies and Profiles screens inside the main window (empty, typical and stressed
# states; English and Chinese; light and dark; plus their dialogs) to PNG files under a virtual X
# display, where Qt Quick draws Material's shadows and knobs as on a desktop.
#   scripts/render-pages.sh [output directory] [build directory]
# Defaults: build/screens/pages and build/debug (configured and built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/screens/pages}"
build="${2:-build/debug}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target norvane-render-pages
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$build/bin/norvane-render-pages" "$out"
echo "screens written to $out"
